#include "VelmoraOutside/platform/UserDefaults.h"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "VelmoraOutside/platform/DescriptorReads.h"
#include "VelmoraOutside/platform/Eintr.h"
#include "VelmoraOutside/platform/UniqueFd.h"
#include "VelmoraOutside/platform/UserDatabase.h"
#include "VelmoraOutside/platform/Uuid.h"

namespace velmora {

namespace {

// A defaults file larger than this is not one of ours.
constexpr off_t kMaxFileSize = 64 << 20;

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// What reading the defaults file found.
struct Contents {
  enum class State {
    missing,     // no file: the defaults are empty
    parsed,      // `keys` holds the file's dictionary
    unreadable,  // the file is there but cannot be read or is not a dictionary
    failed,      // this process could not look (out of descriptors or memory)
  };
  State state = State::missing;
  PlistPtr keys;
};

Contents readContents(const std::string& file) {
  UniqueFd fd(retryOnEintr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) {
    if (errno == ENOENT) return {Contents::State::missing, nullptr};
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) return {Contents::State::failed};
    return {Contents::State::unreadable, nullptr};
  }
  struct stat facts {};
  if (::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_size > kMaxFileSize) {
    return {Contents::State::unreadable, nullptr};
  }
  // A file that has grown beyond kMaxFileSize since is unreadable too.
  const auto text =
      DescriptorReads::readToEnd<std::string>(fd.get(), static_cast<std::size_t>(kMaxFileSize));
  if (!text || text->empty()) return {Contents::State::unreadable, nullptr};
  plist_t parsed = nullptr;
  plist_from_memory(text->data(), static_cast<std::uint32_t>(text->size()), &parsed);
  PlistPtr keys(parsed);
  if (!keys || plist_get_node_type(keys.get()) != PLIST_DICT) {
    return {Contents::State::unreadable, nullptr};
  }
  return {Contents::State::parsed, std::move(keys)};
}

// Splits `file` into its folder and its name. REQUIRES: `file` is absolute.
std::pair<std::string, std::string> split(const std::string& file) {
  const auto slash = file.rfind('/');
  return {slash == 0 ? "/" : file.substr(0, slash), file.substr(slash + 1)};
}

// Makes `folder` and the folders above it that are missing, each with mode 0700. True when
// `folder` is a folder afterwards.
bool makeFolders(const std::string& folder) {
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string step = folder.substr(0, slash);
    if (!step.empty() && ::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat facts {};
  return ::stat(folder.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode);
}

// Removes the entries of `folder` whose names begin with `prefix`.
void removeBeginningWith(int folder, const std::string& prefix) {
  const int copy = retryOnEintr([&] { return ::openat(folder, ".", O_RDONLY | O_CLOEXEC); });
  if (copy < 0) return;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (std::string_view(entry->d_name).starts_with(prefix)) ::unlinkat(folder, entry->d_name, 0);
  }
  ::closedir(listing);
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = retryOnEintr([&] { return ::write(fd, data, size); });
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes `text` to a new private file in `folder` and renames it to `name`, each step synced to
// disk. On failure the new file is removed and `name` is untouched.
bool replace(int folder, const std::string& folderPath, const std::string& name,
             const std::string& temporaryPrefix, const char* text, std::size_t size) {
  std::string temporary = folderPath + "/" + temporaryPrefix + "XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return false;
  const std::string temporaryName = temporary.substr(temporary.rfind('/') + 1);
  const bool written = writeAll(fd.get(), text, size) && ::fsync(fd.get()) == 0 &&
                       ::close(fd.release()) == 0 &&
                       ::renameat(folder, temporaryName.c_str(), folder, name.c_str()) == 0;
  if (!written) {
    ::unlinkat(folder, temporaryName.c_str(), 0);
    return false;
  }
  return ::fsync(folder) == 0;
}

}  // namespace

std::string UserDefaults::fileFor(std::string_view applicationID) {
  const char* configured = std::getenv("XDG_CONFIG_HOME");
  std::string config = configured != nullptr && configured[0] == '/'
                           ? std::string(configured)
                           : UserDatabase::processHome() + "/.config";
  while (config.size() > 1 && config.back() == '/')
    config.pop_back();
  if (config == "/") config.clear();
  return config + "/" + std::string(applicationID) + "/defaults.plist";
}

std::optional<Bytes> UserDefaults::data(const std::string& key) const {
  const Contents contents = readContents(file_);
  if (contents.state != Contents::State::parsed) return std::nullopt;
  plist_t value = plist_dict_get_item(contents.keys.get(), key.c_str());
  if (value == nullptr || plist_get_node_type(value) != PLIST_DATA) return std::nullopt;
  char* bytes = nullptr;
  std::uint64_t size = 0;
  plist_get_data_val(value, &bytes, &size);
  if (bytes == nullptr && size > 0) return std::nullopt;
  Bytes result(bytes, bytes + size);
  std::free(bytes);
  return result;
}

bool UserDefaults::setData(const std::string& key, const Bytes& value) {
  // Named copies, not a structured binding: lambdas below use them (clang 14 cannot capture one).
  const auto parts = split(file_);
  const std::string& folderPath = parts.first;
  const std::string& name = parts.second;
  if (!makeFolders(folderPath)) return false;
  UniqueFd folder(
      retryOnEintr([&] { return ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!folder) return false;

  // Writers take turns on a lock file that stays beside the defaults for good (removing it
  // would let two writers lock two different files).
  const std::string lockName = name + ".lock";
  UniqueFd lock(retryOnEintr([&] {
    return ::openat(folder.get(), lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                    0600);
  }));
  if (!lock || retryOnEintr([&] { return ::flock(lock.get(), LOCK_EX); }) != 0) return false;

  // Under the lock no other writer is between its first write and its rename, so any temporary
  // file is one a killed writer left behind.
  const std::string temporaryPrefix = name + ".tmp-";
  removeBeginningWith(folder.get(), temporaryPrefix);

  Contents contents = readContents(file_);
  switch (contents.state) {
    case Contents::State::failed:
      return false;
    case Contents::State::unreadable: {
      const auto uuid = Uuid::random();
      if (!uuid) return false;
      const std::string aside = name + ".unreadable-" + *uuid;
      if (::renameat(folder.get(), name.c_str(), folder.get(), aside.c_str()) != 0) return false;
      contents.keys.reset(plist_new_dict());
      break;
    }
    case Contents::State::missing:
      contents.keys.reset(plist_new_dict());
      break;
    case Contents::State::parsed:
      break;
  }
  plist_dict_set_item(contents.keys.get(), key.c_str(),
                      plist_new_data(reinterpret_cast<const char*>(value.data()), value.size()));

  char* text = nullptr;
  std::uint32_t size = 0;
  plist_to_xml(contents.keys.get(), &text, &size);
  if (text == nullptr) return false;
  const bool replaced = replace(folder.get(), folderPath, name, temporaryPrefix, text, size);
  plist_to_xml_free(text);
  return replaced;
}

}  // namespace velmora
