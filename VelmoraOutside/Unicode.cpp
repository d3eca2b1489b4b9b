/*
 * Brings UTF-8 text into normalized forms that can be compared byte by byte. ASCII text skips
 * utf8proc, since composing leaves it unchanged; other text goes through one shared call whose
 * options choose the form. Text that utf8proc rejects comes back as it was, with no error
 * reported.
 */
#include "VelmoraOutside/Unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace Unicode {
namespace {

bool isAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string mapped(std::string_view text, int options) {
  utf8proc_uint8_t* result = nullptr;
  const utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
      static_cast<utf8proc_ssize_t>(text.size()), &result, static_cast<utf8proc_option_t>(options));
  // utf8proc allocates the result with malloc, hence free.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(result, &std::free);
  if (length < 0) return std::string(text);
  return std::string(reinterpret_cast<const char*>(result), static_cast<std::size_t>(length));
}

}  // namespace

std::string canonical(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  return mapped(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}

std::string canonicalCaseless(std::string_view text) {
  if (isAscii(text)) {
    std::string lower(text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }
  return mapped(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Mixed pairs must go on: the Kelvin sign U+212A composes to plain "K".
  if (isAscii(a) && isAscii(b)) return false;
  return canonical(a) == canonical(b);
}

}  // namespace Unicode
