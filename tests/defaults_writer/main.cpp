// velmora_defaults_writer: writes user defaults in a loop, for tests that kill it or run two at
// once.
//
//   velmora_defaults_writer FILE PREFIX COUNT SIZE
//       COUNT > 0: stores generation i under the key PREFIX<i>, for i from 0 to COUNT - 1.
//       COUNT = 0: stores generations 1, 2, 3, ... under the key PREFIX, until killed.
//       Generation g is SIZE bytes (SIZE >= 8): g as 8 bytes, most significant first, then
//       g % 251 in every other byte. Exit 0 when done, 1 when a write fails, 2 on bad arguments.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "VelmoraOutside/platform/UserDefaults.h"

namespace velmora {

namespace {

Bytes generation(std::uint64_t number, std::size_t size) {
  Bytes value(size, static_cast<std::uint8_t>(number % 251));
  for (int i = 0; i < 8; ++i)
    value[i] = static_cast<std::uint8_t>(number >> (56 - 8 * i));
  return value;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc != 5) return 2;
  UserDefaults defaults(argv[1]);
  const std::string prefix = argv[2];
  const std::uint64_t count = std::strtoull(argv[3], nullptr, 10);
  const std::size_t size = std::strtoull(argv[4], nullptr, 10);
  if (size < 8) return 2;
  if (count == 0) {
    for (std::uint64_t g = 1;; ++g) {
      if (!defaults.setData(prefix, generation(g, size))) return 1;
    }
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!defaults.setData(prefix + std::to_string(i), generation(i, size))) return 1;
  }
  return 0;
}

}  // namespace velmora

int main(int argc, char** argv) {
  return velmora::run(argc, argv);
}
