// BigEndian: unsigned 32-bit numbers as the 4 bytes that carry them, most significant first (a
// frame's payload length, a signed file's signature length).
//
//   const std::array<std::uint8_t, 4> bytes = BigEndian::encode32(258);  // 00 00 01 02
//   std::uint32_t n = BigEndian::decode32(bytes.data());                 // 258
#pragma once

#include <array>
#include <cstdint>

namespace velmora {

namespace BigEndian {

inline std::array<std::uint8_t, 4> encode32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// The number the 4 bytes at `bytes` carry. REQUIRES: 4 bytes may be read at `bytes`.
inline std::uint32_t decode32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

}  // namespace BigEndian

}  // namespace velmora
