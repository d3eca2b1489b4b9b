#include "VelmoraOutside/messages/Base64.h"

#include <algorithm>
#include <array>

#include "VelmoraOutside/platform/LargeBuffers.h"

namespace velmora {

namespace Base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table)
    entry = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = makeDecodeTable();

// Writes the four characters of one group, with a solidus escaped when `escapeSolidus` is set.
template <bool escapeSolidus>
inline char* putChar(char* out, char c) {
  if constexpr (escapeSolidus) {
    if (c == '/') *out++ = '\\';
  }
  *out++ = c;
  return out;
}

template <bool escapeSolidus>
char* encodeTo(const std::uint8_t* in, std::size_t size, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out = putChar<escapeSolidus>(out, kAlphabet[(v >> 18) & 63]);
    out = putChar<escapeSolidus>(out, kAlphabet[(v >> 12) & 63]);
    out = putChar<escapeSolidus>(out, kAlphabet[(v >> 6) & 63]);
    out = putChar<escapeSolidus>(out, kAlphabet[v & 63]);
  }
  const std::size_t rest = size - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out = putChar<escapeSolidus>(out, kAlphabet[(v >> 18) & 63]);
    out = putChar<escapeSolidus>(out, kAlphabet[(v >> 12) & 63]);
    out = rest == 2 ? putChar<escapeSolidus>(out, kAlphabet[(v >> 6) & 63])
                    : putChar<false>(out, '=');
    out = putChar<false>(out, '=');
  }
  return out;
}

// The characters one group of up to three bytes takes, escaped: four, plus one per solidus.
std::size_t groupCost(const std::uint8_t* in, std::size_t count) {
  std::uint32_t v = std::uint32_t{in[0]} << 16;
  if (count > 1) v |= std::uint32_t{in[1]} << 8;
  if (count > 2) v |= in[2];
  const int sextets = count == 3 ? 4 : static_cast<int>(count) + 1;
  std::size_t cost = 4;
  for (int k = 0; k < sextets; ++k)
    cost += ((v >> (18 - 6 * k)) & 63) == 63 ? 1 : 0;
  return cost;
}

// The solidi among the four characters of a whole group of three bytes.
inline std::size_t solidiInGroup(const std::uint8_t* in) {
  const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
  return static_cast<std::size_t>((((v >> 18) & 63) == 63) + (((v >> 12) & 63) == 63) +
                                  (((v >> 6) & 63) == 63) + ((v & 63) == 63));
}

}  // namespace

std::size_t jsonEscapedLength(const std::uint8_t* bytes, std::size_t size) {
  const std::size_t whole = size / 3 * 3;
  std::size_t solidi = 0;
  for (std::size_t i = 0; i < whole; i += 3)
    solidi += solidiInGroup(bytes + i);
  std::size_t length = whole / 3 * 4 + solidi;
  if (whole < size) length += groupCost(bytes + whole, size - whole);
  return length;
}

std::size_t longestJsonEscapedFit(const std::uint8_t* bytes, std::size_t size, std::size_t budget,
                                  bool fromEnd) {
  // Most often all of it fits: a quick count settles that.
  if (jsonEscapedLength(bytes, size) <= budget) return size;
  std::size_t used = 0;
  std::size_t n = 0;
  if (!fromEnd) {
    while (n < size) {
      const std::size_t count = std::min<std::size_t>(3, size - n);
      const std::size_t cost = groupCost(bytes + n, count);
      if (used + cost <= budget) {
        used += cost;
        n += count;
        continue;
      }
      // The whole group does not fit: one or two of its bytes may, padded.
      for (std::size_t part = count - 1; part > 0; --part) {
        if (used + groupCost(bytes + n, part) <= budget) return n + part;
      }
      return n;
    }
    return n;
  }
  while (n + 3 <= size) {
    const std::size_t cost = groupCost(bytes + size - n - 3, 3);
    if (used + cost > budget) break;
    used += cost;
    n += 3;
  }
  return n;
}

std::string encode(const std::uint8_t* bytes, std::size_t size) {
  std::string out((size + 2) / 3 * 4, '\0');
  encodeTo<false>(bytes, size, out.data());
  return out;
}

void appendJsonEscaped(const std::uint8_t* bytes, std::size_t size, Bytes& out) {
  // One in 64 characters is a solidus on average: reserve for that and let the rare rest grow.
  const std::size_t plain = (size + 2) / 3 * 4;
  const std::size_t had = out.size();
  out.reserve(had + plain + plain / 32 + 16);
  LargeBuffers::prepareToFill(out.data() + had, out.capacity() - had);
  constexpr std::size_t kChunk = 3 * 1024;  // a multiple of 3, so only the last chunk pads
  char buffer[kChunk / 3 * 8];
  for (std::size_t done = 0; done < size; done += kChunk) {
    const std::size_t n = std::min(kChunk, size - done);
    char* end = encodeTo<true>(bytes + done, n, buffer);
    out.insert(out.end(), buffer, end);
  }
}

namespace {

// Decodes `text`, which holds `escapes` backslashes, each escaping a solidus when `jsonEscaped`,
// into `out`, which has room for what it decodes to. `out` may be where `text` is: each byte is
// written after the characters it comes from have been read. The number of bytes, or absent.
template <bool jsonEscaped>
std::optional<std::size_t> decodeTo(std::string_view text, std::size_t escapes, std::uint8_t* out) {
  const std::size_t length = text.size() - escapes;  // the characters once unescaped
  if (length % 4 != 0) return std::nullopt;
  // A padding sign is never escaped, nor is what a backslash escapes ever one.
  std::size_t padding = 0;
  if (length > 0 && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = in + text.size();
  // The next character, unescaped; -1 for an escape other than a solidus's.
  const auto next = [&]() -> int {
    if constexpr (jsonEscaped) {
      if (*in == '\\') {
        if (end - in < 2 || in[1] != '/') return -1;
        in += 2;
        return kDecode['/'];
      }
    }
    return kDecode[*in++];
  };
  const std::size_t fullGroups = padding == 0 ? length / 4 : length / 4 - 1;
  std::uint8_t* o = out;
  for (std::size_t g = 0; g < fullGroups; ++g) {
    const int a = next(), b = next(), c = next(), d = next();
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) |
                            (std::uint32_t(c) << 6) | std::uint32_t(d);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
  }
  if (padding > 0) {
    const int a = next(), b = next();
    const int c = padding == 1 ? next() : 0;
    if ((a | b | c) < 0) return std::nullopt;
    const std::uint32_t v =
        (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
    // Unused bits must be zero so that every byte sequence has exactly one text.
    if ((padding == 2 && (v & 0xFFFF) != 0) || (padding == 1 && (v & 0xFF) != 0))
      return std::nullopt;
    *o++ = static_cast<std::uint8_t>(v >> 16);
    if (padding == 1) *o++ = static_cast<std::uint8_t>(v >> 8);
  }
  // Only the padding signs are left, unless escapes other than a solidus's were there.
  if (in + padding != end) return std::nullopt;
  return static_cast<std::size_t>(o - out);
}

// The bytes a text of `length` characters once unescaped decodes to at most.
std::size_t mostBytesOf(std::size_t length) {
  return length / 4 * 3;
}

std::size_t escapesIn(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\\'));
}

}  // namespace

std::optional<Bytes> decode(std::string_view text) {
  auto out = LargeBuffers::sized<Bytes>(mostBytesOf(text.size()));
  const auto size = decodeTo<false>(text, 0, out.data());
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

std::optional<Bytes> decodeJsonEscaped(std::string_view text) {
  const std::size_t escapes = escapesIn(text);
  auto out = LargeBuffers::sized<Bytes>(mostBytesOf(text.size() - escapes));
  const auto size = escapes == 0 ? decodeTo<false>(text, 0, out.data())
                                 : decodeTo<true>(text, escapes, out.data());
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

std::optional<std::size_t> decodeJsonEscapedTo(std::string_view text, std::uint8_t* out) {
  const std::size_t escapes = escapesIn(text);
  return escapes == 0 ? decodeTo<false>(text, 0, out) : decodeTo<true>(text, escapes, out);
}

}  // namespace Base64

}  // namespace velmora
