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
#include <cstring>
#include <memory>
#include <string_view>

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
    unreadable,  // the file is there but cannot be read or is not a dictionary of ours
    linked,      // the file is a symbolic link: neither read through nor replaced
    failed,      // this process could not look (out of descriptors or memory, or the file busy)
  };
  State state = State::missing;
  PlistPtr keys;
};

// The big-endian unsigned number of `size` bytes at `at`. REQUIRES: size <= 8.
std::uint64_t bigEndian(const unsigned char* at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i)
    value = value << 8 | at[i];
  return value;
}

// Whether the binary property list `text` (it begins with "bplist00") holds no container
// below its top object, as libplist would read it: the trailer, the offset table, the top
// object's references and the type of each object they name are all checked, and anything
// libplist would not read, or reads in a way not foreseen here, counts as nested.
bool binaryNestsOnce(std::string_view text) {
  constexpr std::size_t kHeader = 8, kTrailer = 32;
  if (text.size() < kHeader + kTrailer) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* trailer = bytes + text.size() - kTrailer;
  const std::size_t offsetSize = trailer[6];
  const std::size_t refSize = trailer[7];
  const std::uint64_t objects = bigEndian(trailer + 8, 8);
  const std::uint64_t top = bigEndian(trailer + 16, 8);
  const std::uint64_t tableStart = bigEndian(trailer + 24, 8);
  const std::size_t tableEnd = text.size() - kTrailer;
  if (offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8 || objects == 0 ||
      top >= objects || tableStart < kHeader || tableStart >= tableEnd ||
      objects > (tableEnd - tableStart) / offsetSize) {
    return false;
  }
  // Where object `index` begins; absent when that lies outside the objects.
  auto objectAt = [&](std::uint64_t index) -> std::optional<std::size_t> {
    if (index >= objects) return std::nullopt;
    const std::uint64_t offset = bigEndian(bytes + tableStart + index * offsetSize, offsetSize);
    if (offset >= tableStart) return std::nullopt;
    return static_cast<std::size_t>(offset);
  };
  auto isContainer = [](unsigned char marker) {
    const unsigned type = marker & 0xF0;
    return type == 0xA0 || type == 0xB0 || type == 0xC0 || type == 0xD0;
  };
  const auto topAt = objectAt(top);
  if (!topAt) return false;
  const unsigned char marker = bytes[*topAt];
  if (!isContainer(marker)) return true;
  // The count of entries: the marker's low half, or when that is 0xF the integer after it.
  std::size_t at = *topAt + 1;
  std::uint64_t count = marker & 0x0F;
  if (count == 0x0F) {
    if (at >= tableStart || (bytes[at] & 0xF0) != 0x10) return false;
    const std::size_t size = std::size_t{1} << (bytes[at] & 0x0F);
    if (size > 8 || at + 1 + size > tableStart) return false;
    count = bigEndian(bytes + at + 1, size);
    at += 1 + size;
  }
  // A dictionary holds its keys' references and then its values'.
  const std::uint64_t references = (marker & 0xF0) == 0xD0 ? 2 * count : count;
  if (count > tableStart || references > (tableStart - at) / refSize) return false;
  for (std::uint64_t i = 0; i < references; ++i) {
    const auto child = objectAt(bigEndian(bytes + at + i * refSize, refSize));
    if (!child || isContainer(bytes[*child])) return false;
  }
  return true;
}

// Whether the property list `text` nests no container inside its top one, as every file this
// store writes (a dictionary of data values): checked on the bytes, before libplist, which
// recurses without bound, reads it. An XML list counts as nested when it opens a dictionary or
// an array more than once (every one libplist reads opens with "<dict" or "<array"); a binary
// one as binaryNestsOnce says.
bool nestsOnce(std::string_view text) {
  if (text.starts_with("bplist00")) return binaryNestsOnce(text);
  std::size_t opened = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const std::string_view rest = text.substr(at + 1);
    if (rest.starts_with("dict") || rest.starts_with("array")) {
      if (++opened > 1) return false;
    }
  }
  return true;
}

// The dictionary of keys in the property list `text`; null when `text` holds none, or nests.
PlistPtr parseDictionary(std::string_view text) {
  if (text.empty() || !nestsOnce(text)) return nullptr;
  plist_t parsed = nullptr;
  plist_from_memory(text.data(), static_cast<std::uint32_t>(text.size()), &parsed);
  PlistPtr keys(parsed);
  if (!keys || plist_get_node_type(keys.get()) != PLIST_DICT) return nullptr;
  return keys;
}

// `keys` as they read back from the XML list a write puts in their place; null when that list
// would not read. A binary list is read this way so that a write changes no value but its own:
// libplist gives a binary dictionary's repeated key its first value and an XML one's its last,
// and writes a value only a binary list can hold (a UID) as a nested dictionary.
PlistPtr asWritten(plist_t keys) {
  char* text = nullptr;
  std::uint32_t size = 0;
  plist_to_xml(keys, &text, &size);
  if (text == nullptr) return nullptr;
  PlistPtr again = parseDictionary(std::string_view(text, size));
  plist_to_xml_free(text);
  return again;
}

Contents readContents(const std::string& file) {
  // Without waiting (a FIFO would wait for a writer), and never through a link.
  UniqueFd fd(retryOnEintr(
      [&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW); }));
  if (!fd) {
    if (errno == ENOENT) return {Contents::State::missing, nullptr};
    if (errno == ELOOP) return {Contents::State::linked, nullptr};
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == EWOULDBLOCK) {
      return {Contents::State::failed, nullptr};
    }
    return {Contents::State::unreadable, nullptr};
  }
  struct stat facts {};
  if (::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_size > kMaxFileSize) {
    return {Contents::State::unreadable, nullptr};
  }
  // A file that has grown beyond kMaxFileSize since is unreadable too.
  const auto text =
      DescriptorReads::readToEnd<std::string>(fd.get(), static_cast<std::size_t>(kMaxFileSize));
  if (!text) return {Contents::State::unreadable, nullptr};
  PlistPtr keys = parseDictionary(*text);
  if (keys && text->starts_with("bplist00")) keys = asWritten(keys.get());
  if (!keys) return {Contents::State::unreadable, nullptr};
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
  // would let two writers lock two different files). A link in its place, dangling or not, is
  // never followed nor replaced (no writer could tell it was the only one replacing it): every
  // write fails until it is removed.
  const std::string lockName = name + ".lock";
  UniqueFd lock(retryOnEintr([&] {
    return ::openat(folder.get(), lockName.c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  }));
  if (!lock || retryOnEintr([&] { return ::flock(lock.get(), LOCK_EX); }) != 0) return false;

  // Under the lock no other writer is between its first write and its rename, so any temporary
  // file is one a killed writer left behind.
  const std::string temporaryPrefix = name + ".tmp-";
  removeBeginningWith(folder.get(), temporaryPrefix);

  Contents contents = readContents(file_);
  switch (contents.state) {
    case Contents::State::failed:
    case Contents::State::linked:  // someone's own arrangement: left as it is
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
