#include "VelmoraOutside/messages/Unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "VelmoraOutside/messages/Utf8.h"

namespace velmora {

namespace Unicode {
namespace {

bool isAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

void appendAsciiLowered(std::string_view text, std::string& out) {
  for (char c : text)
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Appends the well-formed UTF-8 `run` mapped by utf8proc under `options` to `out`.
void appendMapped(std::string_view run, int options, std::string& out) {
  utf8proc_uint8_t* result = nullptr;
  const utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(run.data()),
      static_cast<utf8proc_ssize_t>(run.size()), &result, static_cast<utf8proc_option_t>(options));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(result, &std::free);
  // The run is well formed, so only a lack of memory makes the mapping fail.
  if (length < 0) throw std::bad_alloc();
  out.append(reinterpret_cast<const char*>(result), static_cast<std::size_t>(length));
}

// `text` with each maximal well-formed part mapped under `options` on its own, and every
// ill-formed sequence between them kept byte for byte. Nothing is given up: a path that names
// a folder in any of its well-formed parts still names it after mapping.
std::string mapped(std::string_view text, int options) {
  const bool folds = (options & UTF8PROC_CASEFOLD) != 0;
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    std::size_t illFormed = 0;
    while (end < text.size()) {
      const std::size_t length = Utf8::wellFormedLength(text, end, &illFormed);
      if (length == 0) break;
      end += length;
    }
    const std::string_view run = text.substr(start, end - start);
    if (!isAscii(run)) {
      appendMapped(run, options, out);
    } else if (folds) {
      appendAsciiLowered(run, out);
    } else {
      out.append(run);
    }
    if (end == text.size()) break;
    out.append(text.substr(end, illFormed));
    start = end + illFormed;
  }
  return out;
}

}  // namespace

std::string canonical(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  return mapped(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}

std::string canonicalCaseless(std::string_view text) {
  if (isAscii(text)) {
    std::string lower;
    lower.reserve(text.size());
    appendAsciiLowered(text, lower);
    return lower;
  }
  return mapped(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (isAscii(a) && isAscii(b)) return false;
  return canonical(a) == canonical(b);
}

}  // namespace Unicode

}  // namespace velmora
