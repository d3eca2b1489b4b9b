// Bytes: the one byte-sequence type of the library (payloads, file contents, tool output).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora {

using Bytes = std::vector<std::uint8_t>;

// The bytes of `text`, unchanged.
inline Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The bytes as text, unchanged (no validation).
inline std::string_view textOf(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace velmora
