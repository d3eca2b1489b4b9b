/*
 * Appends JSON tokens directly to the caller's buffer, with one flag, needsComma_, as the only
 * memory of the document's structure. Values and keys write a pending comma first; completed
 * values and closing brackets set the flag, while opening brackets and keys clear it. Nesting is
 * not tracked, so the caller must pair begin with end and follow each key with exactly one value.
 */
#include "VelmoraOutside/messages/JsonWriter.h"

#include <charconv>
#include <cmath>

#include "VelmoraOutside/messages/Base64.h"
#include "VelmoraOutside/messages/Utf8.h"

namespace velmora {

void JsonWriter::separate() {
  if (needsComma_) put(',');
}

void JsonWriter::beginObject() {
  separate();
  put('{');
  needsComma_ = false;
}

void JsonWriter::endObject() {
  put('}');
  // The closed object is itself a finished value in whatever encloses it, so a sibling after it
  // needs a comma.
  needsComma_ = true;
}

void JsonWriter::beginArray() {
  separate();
  put('[');
  needsComma_ = false;
}

void JsonWriter::endArray() {
  put(']');
  needsComma_ = true;
}

void JsonWriter::key(std::string_view name) {
  string(name);
  put(':');
  // string() has just set the flag as if the name were a value; clearing it keeps a comma from
  // landing between the colon and the value.
  needsComma_ = false;
}

void JsonWriter::string(std::string_view text) {
  separate();
  put('"');
  // Start of the run not yet copied. Bytes that need no change are only stepped over, then copied
  // together by flush when an escape, a replacement or the end is reached.
  std::size_t plainStart = 0;
  auto flush = [&](std::size_t end) { put(text.substr(plainStart, end - plainStart)); };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '/') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t subpart = 0;
      // A well-formed sequence stays in the pending run. Otherwise the length is 0 and `subpart`
      // tells how many bytes the one replacement character stands for.
      if (const std::size_t length = Utf8::wellFormedLength(text, i, &subpart)) {
        i += length;
        continue;
      }
      flush(i);
      put("\xEF\xBF\xBD");
      replacedIllFormed_ = true;
      i += subpart;
      plainStart = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        put("\\\"");
        break;
      case '\\':
        put("\\\\");
        break;
      case '/':
        put("\\/");
        break;
      case '\b':
        put("\\b");
        break;
      case '\f':
        put("\\f");
        break;
      case '\n':
        put("\\n");
        break;
      case '\r':
        put("\\r");
        break;
      case '\t':
        put("\\t");
        break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        put(std::string_view(escaped, sizeof escaped));
      }
    }
    ++i;
    plainStart = i;
  }
  flush(text.size());
  put('"');
  needsComma_ = true;
}

void JsonWriter::null() {
  separate();
  put("null");
  needsComma_ = true;
}

void JsonWriter::boolean(bool value) {
  separate();
  put(value ? "true" : "false");
  needsComma_ = true;
}

void JsonWriter::integer(std::int64_t value) {
  separate();
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  put(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
  needsComma_ = true;
}

bool JsonWriter::number(double value) {
  // Tested before separate(), so a refused value leaves the comma state intact and the caller can
  // write another value, such as null(), in its place.
  if (!std::isfinite(value)) return false;
  separate();
  // Negative zero keeps a fraction: without one, readers take it for the integer 0.
  if (value == 0 && std::signbit(value)) {
    put("-0.0");
    needsComma_ = true;
    return true;
  }
  char buffer[32];
  // The shortest text that reads back as the same double; integral values get no fraction.
  // Beyond the 64-bit integers, an exponent: readers refuse integers they cannot hold.
  constexpr double kTwoToThe63 = 9223372036854775808.0;
  // Plain to_chars picks the shorter notation, which for 2^63 is 9223372036854775808, one above
  // the largest 64-bit integer. Forcing scientific gives 9.223372036854776e+18 instead.
  auto result =
      std::fabs(value) >= kTwoToThe63
          ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific)
          : std::to_chars(buffer, buffer + sizeof buffer, value);
  put(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
  needsComma_ = true;
  return true;
}

void JsonWriter::base64(const Bytes& bytes) {
  separate();
  put('"');
  // Goes straight into the buffer without the scan in string(), so the appended text must already
  // be valid inside the quotes.
  Base64::appendJsonEscaped(bytes.data(), bytes.size(), out_);
  put('"');
  needsComma_ = true;
}

}  // namespace velmora
