/*
 * Resolves, opens, examines and reads files, by path or through an open descriptor.
 * `resolvingLinks` follows symbolic links by hand and always gives some path, while `openNoLinks`
 * and the openers built on it refuse a path with a link in any component. They use openat2 where
 * the kernel has it, else a walk folder by folder. The calls that take a descriptor work on what
 * is already open, so a later rename of its path does not mislead them.
 */
#include "VelmoraOutside/platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

#include "VelmoraOutside/platform/Eintr.h"
#include "VelmoraOutside/platform/LargeBuffers.h"
#include "VelmoraOutside/platform/Path.h"

namespace velmora {

namespace FileSystem {
namespace {

// How many links one resolution follows before it leaves the rest of the path as it stands.
constexpr int kMaxLinks = 40;

// How much is read at a time when the size of what is left is not known.
constexpr std::size_t kChunk = 64 * 1024;

// `readlinkat` cuts a long target without an error and adds no terminator. A full buffer may
// therefore hold a cut target and is doubled: a target of exactly 256 bytes is read again with
// room for 512.
std::optional<std::string> linkTarget(int folder, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(folder, name, target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Facts factsFrom(const struct stat& info) {
  Facts facts;
  facts.isDirectory = S_ISDIR(info.st_mode);
  facts.isLink = S_ISLNK(info.st_mode);
  // True for every folder, whatever its mode bits.
  facts.hasExecuteBit = facts.isDirectory || (info.st_mode & 0111) != 0;
  facts.size = static_cast<std::int64_t>(info.st_size);
  // A double holds present-day times only to a fraction of a microsecond; `identityOf` keeps
  // seconds and nanoseconds apart and exact.
  facts.modified =
      static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) * 1e-9;
  return facts;
}

struct ClosesFolder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

// RESOLVE_NO_SYMLINKS refuses a link in any component, where O_NOFOLLOW looks at the last one
// only.
int openat2(const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

}  // namespace

// `done` holds the resolved components, `pending` those still to come. For /a/link/x with link ->
// ../b, `done` is [a, link] when the link is found; the link is dropped and `pending` becomes [..,
// b, x], which ends as /b/x.
std::string resolvingLinks(std::string_view path) {
  std::vector<std::string> done;
  const auto start = Path::components(path);
  std::deque<std::string> pending(start.begin(), start.end());
  // Index in `done` of the first component that could not be examined (kNone: none); from
  // there on, components are taken as they stand.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t standingFrom = kNone;
  int linksLeft = kMaxLinks;

  while (!pending.empty()) {
    std::string component = std::move(pending.front());
    pending.pop_front();
    if (component == ".") continue;
    if (component == "..") {
      if (!done.empty()) done.pop_back();
      // Once ".." has removed the component that could not be examined, examining starts again. In
      // /a/missing/../b, `standingFrom` is 1 and ".." leaves one component, so b is looked at.
      if (standingFrom != kNone && done.size() <= standingFrom) standingFrom = kNone;
      continue;
    }
    if (standingFrom != kNone) {
      done.push_back(std::move(component));
      continue;
    }
    done.push_back(std::move(component));
    const std::string candidate = Path::fromComponents(done);
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) != 0) {
      standingFrom = done.size() - 1;
      continue;
    }
    if (!S_ISLNK(info.st_mode)) continue;
    std::optional<std::string> target;
    // After 40 links the next one stays in the path as it stands, which also ends a loop of links.
    if (linksLeft > 0) target = linkTarget(AT_FDCWD, candidate.c_str());
    --linksLeft;
    if (!target || target->empty()) {
      standingFrom = done.size() - 1;
      continue;
    }
    // The link's own name goes, so a relative target starts from the link's folder; an absolute
    // one starts from the root. The target's parts go before the rest of the path, since they may
    // hold links themselves.
    done.pop_back();
    if (target->front() == '/') done.clear();
    const auto parts = Path::components(*target);
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  return Path::fromComponents(done);
}

UniqueFd openNoLinks(const std::string& path, int flags) {
  static std::atomic<bool> lacksOpenat2{false};
  if (!lacksOpenat2.load(std::memory_order_relaxed)) {
    UniqueFd fd(retryOnEintr([&] { return openat2(path.c_str(), flags); }));
    // Only ENOSYS leads to the walk by steps; any other failure, a refused link included, is the
    // answer. The flag guards no other data, so relaxed order is enough, and threads that meet
    // ENOSYS together just store the same value.
    if (fd || errno != ENOSYS) return fd;
    lacksOpenat2.store(true, std::memory_order_relaxed);
  }
  return openNoLinksByStep(path, flags);
}

UniqueFd openRegularFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer and opening a leased file waits for
  // the lease to be broken.
  UniqueFd file = openNoLinks(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat info {};
  // The type is checked on the open descriptor, so the file checked is the file returned.
  // O_NONBLOCK served only the opening and is cleared next, so that the caller gets a blocking
  // descriptor.
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd();
  return file;
}

UniqueFd openFolderNoLinks(const std::string& path) {
  return openNoLinks(path, O_RDONLY | O_DIRECTORY);
}

// O_PATH needs no read permission on the item; the descriptor serves to examine it or to start
// from it, not to read it.
UniqueFd openItemNoLinks(const std::string& path) {
  return openNoLinks(path, O_PATH);
}

// Walks down from "/", opening each component relative to the folder before it, so a folder
// already passed cannot be swapped for a link. For /a/b/c, a and b are opened as folders and c
// with the caller's `flags`. A relative path, "." or ".." gives an empty result.
UniqueFd openNoLinksByStep(const std::string& path, int flags) {
  if (path.empty() || path.front() != '/') return UniqueFd();
  const auto components = Path::components(path);
  if (components.empty()) {
    return UniqueFd(retryOnEintr([&] { return ::open("/", flags | O_CLOEXEC); }));
  }
  UniqueFd folder(retryOnEintr([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  for (std::size_t i = 0; folder && i + 1 < components.size(); ++i) {
    const std::string& component = components[i];
    if (component == "." || component == "..") return UniqueFd();
    folder = UniqueFd(retryOnEintr([&] {
      return ::openat(folder.get(), component.c_str(),
                      O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    // O_PATH with O_NOFOLLOW gives the link itself rather than failing on it.
    struct stat info {};
    if (folder && (::fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode))) return UniqueFd();
  }
  if (!folder) return UniqueFd();
  const std::string& last = components.back();
  if (last == "." || last == "..") return UniqueFd();
  UniqueFd item(retryOnEintr(
      [&] { return ::openat(folder.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC); }));
  struct stat info {};
  // Without O_PATH the open itself fails on a link; with it the link would be opened, so it is
  // refused here.
  if (item && (flags & O_PATH) != 0 && (::fstat(item.get(), &info) != 0 || S_ISLNK(info.st_mode))) {
    return UniqueFd();
  }
  return item;
}

// An empty `name` means the item `folder` itself is open on. A link is described itself, not its
// target.
std::optional<Facts> factsOf(int folder, const std::string& name) {
  struct stat info {};
  const int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::fstatat(folder, name.c_str(), &info, flags) != 0) return std::nullopt;
  return factsFrom(info);
}

// The link is opened once, and both its facts and its target are read from that descriptor. They
// belong to the same link even if the name is replaced meanwhile.
std::optional<Link> linkAt(int folder, const std::string& name) {
  if (name.empty()) return std::nullopt;
  UniqueFd link(retryOnEintr(
      [&] { return ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
  if (!link) return std::nullopt;
  struct stat info {};
  if (::fstat(link.get(), &info) != 0 || !S_ISLNK(info.st_mode)) return std::nullopt;
  // The empty name makes `readlinkat` read the link the descriptor is open on.
  auto target = linkTarget(link.get(), "");
  if (!target) return std::nullopt;
  return Link{factsFrom(info), std::move(*target)};
}

std::optional<std::string> workingFolder() {
  std::string buffer(4096, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE means the buffer is too small; it is doubled and the call repeated.
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(buffer.find('\0'));
  return buffer;
}

// `access` asks for the real user and group ids, not the effective ones.
bool isExecutable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

// Folders are excluded because for them execute permission means the right to search.
bool isExecutableFile(const std::string& path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) == 0 && !S_ISDIR(facts.st_mode) && isExecutable(path);
}

bool isExecutable(int folder, const std::string& name, bool followLink) {
  int flags = followLink ? 0 : AT_SYMLINK_NOFOLLOW;
  if (name.empty()) flags |= AT_EMPTY_PATH;
  if (::faccessat(folder, name.c_str(), X_OK, flags) == 0) return true;
  // Only for an empty name, and only when the flag was not understood, is there a second way to
  // ask; a plain refusal such as EACCES is final.
  if (!name.empty() || (errno != EINVAL && errno != ENOSYS)) return false;
  // A kernel without faccessat2 cannot take AT_EMPTY_PATH: ask through the descriptor's own
  // entry instead.
  const std::string self = "/proc/self/fd/" + std::to_string(folder);
  return ::access(self.c_str(), X_OK) == 0;
}

std::optional<std::vector<std::string>> namesIn(int folder) {
  // A descriptor of its own, so that reading the entries leaves `folder`'s position alone.
  UniqueFd own(
      retryOnEintr([&] { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!own) return std::nullopt;
  // `fdopendir` takes the descriptor over only when it succeeds. Until `release`, `own` still
  // closes it on the failure path; without `release` it would be closed twice.
  std::unique_ptr<DIR, ClosesFolder> entries(::fdopendir(own.get()));
  if (!entries) return std::nullopt;
  own.release();  // now closed by closedir
  std::vector<std::string> names;
  for (;;) {
    // Cleared before each call, since null means the end as well as an error. On an error the
    // names gathered so far are dropped, so a partial list is never taken for a whole one.
    errno = 0;
    const dirent* entry = ::readdir(entries.get());
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      return names;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    names.emplace_back(name);
  }
}

// Regular files only. The change time is kept beside the modification time because a program can
// set the latter back, but not the former directly.
std::optional<FileIdentity> identityOf(int file) {
  struct stat status {};
  if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
    return std::nullopt;
  }
  return FileIdentity{.device = static_cast<std::uint64_t>(status.st_dev),
                      .number = static_cast<std::uint64_t>(status.st_ino),
                      .size = static_cast<std::int64_t>(status.st_size),
                      .modifiedSeconds = status.st_mtim.tv_sec,
                      .modifiedNanoseconds = status.st_mtim.tv_nsec,
                      .changedSeconds = status.st_ctim.tv_sec,
                      .changedNanoseconds = status.st_ctim.tv_nsec};
}

// Moves the position, which duplicates of the descriptor share.
std::optional<std::int64_t> seekToEnd(int file) {
  const off_t end = ::lseek(file, 0, SEEK_END);
  if (end < 0) return std::nullopt;
  return static_cast<std::int64_t>(end);
}

bool seekTo(int file, std::int64_t offset) {
  return ::lseek(file, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

// Reads from the current position. With 100 bytes, position 40 and limit 1000, the first loop
// fills 60 bytes and the second finds the end; with limit 50 the first loop does it all. A limit
// of 0 or less gives empty bytes, not a failure, while a read error drops what was read.
std::optional<Bytes> readUpTo(int file, std::int64_t limit) {
  Bytes bytes;
  if (limit <= 0) return bytes;
  const auto wanted = static_cast<std::uint64_t>(limit);

  // For a regular file, what is left is known: hold exactly that (or `limit`) and read it.
  struct stat info {};
  const off_t position = ::lseek(file, 0, SEEK_CUR);
  // A pipe has no position and a /proc file reports size 0; for these `bytes` stays empty and the
  // chunk loop does all the reading.
  if (::fstat(file, &info) == 0 && S_ISREG(info.st_mode) && position >= 0 &&
      info.st_size > position) {
    const auto left = static_cast<std::uint64_t>(info.st_size - position);
    bytes = LargeBuffers::sized<Bytes>(static_cast<std::size_t>(std::min(wanted, left)));
  }
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t count =
        retryOnEintr([&] { return ::read(file, bytes.data() + filled, bytes.size() - filled); });
    if (count < 0) return std::nullopt;
    // The file ended before its reported size, for instance because it was cut meanwhile; the
    // unfilled tail is removed.
    if (count == 0) {
      bytes.resize(filled);
      return bytes;
    }
    filled += static_cast<std::size_t>(count);
  }

  // The file may hold more than it said (it grew, or it reports no size): read on in chunks,
  // holding only what has arrived.
  std::uint8_t chunk[kChunk];
  while (filled < wanted) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, wanted - filled));
    const ssize_t count = retryOnEintr([&] { return ::read(file, chunk, size); });
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + count);
    filled += static_cast<std::size_t>(count);
  }
  return bytes;
}

}  // namespace FileSystem

}  // namespace velmora
