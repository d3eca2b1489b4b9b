/*
 * Looks up one string in the Info.plist of the bundle the running program lies in. The program's
 * own path leads there: X/Contents/MacOS/tool gives X/Contents/Info.plist. The list is read and
 * parsed anew at every call, and a step that fails gives no value.
 */
#include "VelmoraOutside/platform/Bundle.h"

#include <plist/plist.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "VelmoraOutside/platform/DescriptorReads.h"
#include "VelmoraOutside/platform/Eintr.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

namespace Bundle {
namespace {

// The largest property list read: larger ones give no value.
constexpr std::size_t kLongestList = 16u << 20;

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

  // Read with a descriptor: a stream would throw on a read error (a folder in the list's place).
  const UniqueFd file(retryOnEintr(
      [&] { return ::open((contents / "Info.plist").c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!file) return std::nullopt;
  // The limit of 16 MiB also keeps the size within the 32 bits that the parser's length parameter
  // takes.
  const auto text = DescriptorReads::readToEnd<std::string>(file.get(), kLongestList);
  if (!text || text->empty()) return std::nullopt;

  plist_t parsed = nullptr;
  plist_from_memory(text->data(), static_cast<std::uint32_t>(text->size()), &parsed);
  // Owns the whole tree. `value` below is a node inside it, so it is not freed by itself and must
  // not outlive `root`.
  PlistPtr root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  plist_t value = plist_dict_get_item(root.get(), std::string(key).c_str());
  if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
  char* chars = nullptr;
  plist_get_string_val(value, &chars);
  if (chars == nullptr) return std::nullopt;
  std::string result(chars);
  // The library hands out a copy of the string that the caller must free.
  std::free(chars);
  return result;
}

}  // namespace Bundle

}  // namespace velmora
