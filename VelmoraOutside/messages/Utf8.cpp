/*
 * Finds where UTF-8 sequences end: the replacing loop advances by the lengths wellFormedLength
 * reports, while unfinishedLength judges a tail by its lead byte alone, without validating it.
 */
#include "VelmoraOutside/messages/Utf8.h"

#include <cstdint>

namespace velmora {

namespace Utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::size_t wellFormedLength(std::string_view s, std::size_t i, std::size_t* subpart) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = byte(i);
  *subpart = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only begin overlong forms, so they are rejected like a stray continuation
  // byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed second byte rules out overlong forms (E0 80 80), surrogates (ED A0 80) and
    // values above U+10FFFF (F4 90 80 80).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) return 0;
    const std::uint8_t b = byte(i + k);
    const bool inRange = (k == 1) ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!inRange) return 0;
    *subpart = k + 1;
  }
  return length;
}

std::string replacingIllFormed(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t subpart = 0;
    const std::size_t length = wellFormedLength(bytes, i, &subpart);
    if (length > 0) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      text.append(kReplacement);
      // The byte that broke the sequence is not skipped: E2 82 41 yields one U+FFFD, then "A".
      i += subpart;
    }
  }
  return text;
}

std::size_t unfinishedLength(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto c = static_cast<std::uint8_t>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // E2 82 gives 2, since 3 > 2; the complete E2 82 AC gives 0.
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace Utf8

}  // namespace velmora
