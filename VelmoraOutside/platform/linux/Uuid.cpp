/*
 * Makes a random version 4 UUID, 36 characters with uppercase hexadecimal digits, from the
 * kernel's random source; a failed read gives nothing.
 */
#include "VelmoraOutside/platform/Uuid.h"

#include <sys/random.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "VelmoraOutside/platform/Eintr.h"

namespace velmora {

namespace Uuid {

std::optional<std::string> random() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n =
        retryOnEintr([&] { return ::getrandom(bytes.data() + have, bytes.size() - have, 0); });
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  // Only the high bits are replaced: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant

  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace Uuid

}  // namespace velmora
