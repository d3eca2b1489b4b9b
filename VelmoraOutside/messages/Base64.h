// Base64 in the standard alphabet of RFC 4648 with "=" padding and no line breaks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "VelmoraOutside/platform/Bytes.h"

namespace velmora {

namespace Base64 {

// The Base64 text of `bytes`; empty bytes give the empty text.
std::string encode(const std::uint8_t* bytes, std::size_t size);
inline std::string encode(const Bytes& bytes) {
  return encode(bytes.data(), bytes.size());
}

// Appends the Base64 text of `bytes` to `out`, writing "\/" for every "/" (the JSON writer's
// form of a solidus).
void appendJsonEscaped(const std::uint8_t* bytes, std::size_t size, Bytes& out);

// The number of characters appendJsonEscaped writes for `bytes`.
std::size_t jsonEscapedLength(const std::uint8_t* bytes, std::size_t size);

// The largest n such that the first n bytes of `bytes` (with `fromEnd`, the last n) take at
// most `budget` characters as appendJsonEscaped writes them. With `fromEnd` a shortened run
// keeps a multiple of three bytes, so n may fall up to two short of the largest.
std::size_t longestJsonEscapedFit(const std::uint8_t* bytes, std::size_t size, std::size_t budget,
                                  bool fromEnd);

// The bytes of strict Base64 `text` (length a multiple of four, alphabet characters only,
// padding only at the end, unused bits zero), or absent.
std::optional<Bytes> decode(std::string_view text);

}  // namespace Base64

}  // namespace velmora
