#include "VelmoraOutside/platform/Bundle.h"

#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace velmora {

namespace Bundle {
namespace {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

}  // namespace

std::optional<std::string> mainInfoString(std::string_view key) {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const auto macos = program.parent_path();
  const auto contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;

  std::ifstream file(contents / "Info.plist", std::ios::binary);
  if (!file) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (text.empty() || text.size() > (16u << 20)) return std::nullopt;

  plist_t parsed = nullptr;
  plist_from_memory(text.data(), static_cast<std::uint32_t>(text.size()), &parsed);
  PlistPtr root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  plist_t value = plist_dict_get_item(root.get(), std::string(key).c_str());
  if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
  char* chars = nullptr;
  plist_get_string_val(value, &chars);
  if (chars == nullptr) return std::nullopt;
  std::string result(chars);
  std::free(chars);
  return result;
}

}  // namespace Bundle

}  // namespace velmora
