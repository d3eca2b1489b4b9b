// The process is held as a pidfd: the kernel's SO_PEERPIDFD for the connection, or, on kernels
// before 6.5, pidfd_open of the SO_PEERCRED process id. Its details are its /proc/<pid> folder,
// opened once; once the pidfd shows the process still running after that open, the folder is
// known to be this process's, and everything read through it afterwards is this process's.
//
// What may run as code is read from the folder's "maps": every mapping that may execute (asked of
// the kernel one executable mapping at a time where it can be, else read from the whole text). A
// mapping of a file names its device, inode and path (as the process sees it); the file is
// looked up by that path inside the process's own root ("root" of the folder, so a process in
// another mount namespace is judged by its own files) and must be the very file mapped
// (device and inode), else it fails. ("map_files" would give the mapped files themselves, but
// opening them needs a capability the helper does not have.)
#include "VelmoraOutside/platform/PeerProcess.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VelmoraOutside/platform/DescriptorReads.h"
#include "VelmoraOutside/platform/Eintr.h"
#include "VelmoraOutside/platform/Locked.h"
#include "VelmoraOutside/platform/NeverDestroyed.h"
#include "VelmoraOutside/platform/ProcessHandle.h"

namespace velmora {

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older C library headers lack the name
#endif

namespace {

// The whole text of the file `name` of the details folder `folder`. Such a file is made whole
// when it is first read, and a read given more room than the text needs gives all of it: one
// read is enough unless the text fills the room.
std::optional<std::string> readAll(int folder, const char* name) {
  UniqueFd file(retryOnEintr([&] { return ::openat(folder, name, O_RDONLY | O_CLOEXEC); }));
  if (!file) return std::nullopt;
  std::string text(4096, '\0');
  const ssize_t got = retryOnEintr([&] { return ::read(file.get(), text.data(), text.size()); });
  if (got < 0) return std::nullopt;
  if (static_cast<std::size_t>(got) < text.size()) {
    text.resize(static_cast<std::size_t>(got));
    return text;
  }
  auto rest = DescriptorReads::readToEnd<std::string>(file.get());
  if (!rest) return std::nullopt;
  return text + *rest;
}

#ifndef FUSE_SUPER_MAGIC
#define FUSE_SUPER_MAGIC 0x65735546
#endif
#ifndef PIDFS_MAGIC
#define PIDFS_MAGIC 0x50494446
#endif
#ifndef BTRFS_SUPER_MAGIC
#define BTRFS_SUPER_MAGIC 0x9123683E
#endif

// The kernel's own code in every process: no file behind it, nothing a user put there.
constexpr std::string_view kKernelCode[] = {"[vdso]", "[vsyscall]", "[uprobes]"};

// One line of /proc/<pid>/maps: "start-end perms offset major:minor inode   path".
struct Mapping {
  bool executable = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string_view path;  // empty for memory that no file backs and that has no name
};

// Parses an unsigned number in `base` from the front of `text`, dropping it; false when none.
template <typename Number>
bool take(std::string_view& text, Number& value, int base) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

bool skip(std::string_view& text, char separator) {
  if (text.empty() || text.front() != separator) return false;
  text.remove_prefix(1);
  return true;
}

// The mapping of `line`; only an executable one is read in full.
std::optional<Mapping> parseMapping(std::string_view line) {
  Mapping mapping;
  const std::size_t perms = line.find(' ');
  if (perms == std::string_view::npos || line.size() < perms + 5) return std::nullopt;
  mapping.executable = line[perms + 3] == 'x';
  if (!mapping.executable) return mapping;
  line.remove_prefix(perms + 5);
  unsigned long offset = 0;
  unsigned int major = 0;
  unsigned int minor = 0;
  unsigned long inode = 0;
  if (!skip(line, ' ') || !take(line, offset, 16) || !skip(line, ' ') || !take(line, major, 16) ||
      !skip(line, ':') || !take(line, minor, 16) || !skip(line, ' ') || !take(line, inode, 10)) {
    return std::nullopt;
  }
  while (!line.empty() && line.front() == ' ')
    line.remove_prefix(1);
  mapping.device = makedev(major, minor);
  mapping.inode = static_cast<ino_t>(inode);
  mapping.path = line;
  return mapping;
}

// True when a file that stat reports on `device` may be the one a mapping shows on `mapped`
// with the same inode. Btrfs shows in maps the device of the whole file system, but reports
// for each file the device of its subvolume: there only the inode and the kind of file
// system can be compared.
bool isSameDevice(dev_t device, dev_t mapped, std::optional<long> fileSystemType) {
  return device == mapped ||
         (major(mapped) == 0 && fileSystemType == static_cast<long>(BTRFS_SUPER_MAGIC));
}

// Files found to be system code, remembered for a while so that the libraries of a peer need
// not be looked up on each of its connections. Each remembered file is kept mapped (one page,
// never accessed): while it is, its inode lives, so its device and inode numbers cannot come
// to name another file. Only files that stat reports on the device their mapping shows are
// remembered (on btrfs the numbers do not name one file). A change root makes to a remembered
// file's owner or mode is seen once it is judged again, within kDuration. A remembered file is
// accepted by its numbers alone, without its path being asked for: also once it has been
// removed, until then (what was judged is the very file, kept alive).
class SystemCodeMemory {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::chrono::seconds kDuration{10};

  using Identity = std::pair<dev_t, ino_t>;

  bool contains(const Identity& identity) {
    return files_.with([&](Files& files) {
      auto found = files.find(identity);
      if (found == files.end()) return false;
      if (Clock::now() < found->second.until) return true;
      files.erase(found);
      return false;
    });
  }

  // Remembers the file open for reading at `fd` as system code of `identity`.
  void remember(const Identity& identity, int fd) {
    Entry entry{::mmap(nullptr, 1, PROT_NONE, MAP_PRIVATE, fd, 0), Clock::now() + kDuration};
    if (entry.page == MAP_FAILED) return;
    files_.with([&](Files& files) {
      if (files.size() >= kCapacity) {
        const auto now = Clock::now();
        std::erase_if(files, [&](const auto& file) { return file.second.until <= now; });
      }
      if (files.size() < kCapacity) files.insert_or_assign(identity, std::move(entry));
    });
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    Entry(void* mapped, Clock::time_point end) : page(mapped), until(end) {}
    Entry(Entry&& other) noexcept
        : page(std::exchange(other.page, MAP_FAILED)), until(other.until) {}
    Entry& operator=(Entry&& other) noexcept {
      std::swap(page, other.page);
      until = other.until;
      return *this;
    }
    ~Entry() {
      if (page != MAP_FAILED) ::munmap(page, 1);
    }

    void* page;
    Clock::time_point until;
  };

  using Files = std::map<Identity, Entry>;
  Locked<Files> files_{Files{}};
};

SystemCodeMemory& systemCodeMemory() {
  // Never destroyed: connection tasks may still be checking peers while the process exits.
  static NeverDestroyed<SystemCodeMemory> memory;
  return *memory;
}

// Remembers the file open (O_PATH) at `file` as system code of `identity`, opening it afresh
// for reading through the descriptor itself (never by a path that could lead elsewhere).
void remember(const SystemCodeMemory::Identity& identity, int file) {
  const std::string self = "/proc/self/fd/" + std::to_string(file);
  UniqueFd readable(
      retryOnEintr([&] { return ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
  struct stat status {};
  if (readable && ::fstat(readable.get(), &status) == 0 && status.st_dev == identity.first &&
      status.st_ino == identity.second) {
    systemCodeMemory().remember(identity, readable.get());
  }
}

// The number that names the process held by `pidfd` for as long as the system runs, never
// given to another process: the inode of the handle where handles live on a file system of
// their own (pidfs, Linux 6.9) with 64-bit inodes. Absent before, where all handles share one.
std::optional<ino_t> lastingNumber(int pidfd) {
  static const bool handlesHaveTheirOwn = [pidfd] {
    struct statfs system {};
    return sizeof(ino_t) >= 8 && ::fstatfs(pidfd, &system) == 0 &&
           system.f_type == static_cast<decltype(system.f_type)>(PIDFS_MAGIC);
  }();
  struct stat status {};
  if (!handlesHaveTheirOwn || ::fstat(pidfd, &status) != 0) return std::nullopt;
  return status.st_ino;
}

// Verdicts on the environments processes started with, so that a process's next connections
// need not read its environment again. What a process started with does not change while it
// runs the program it started: a verdict is kept for the process (by its lasting number) and
// the program file it ran then, so a process that has since started another program file is
// read again. Holds at most kCapacity verdicts; the oldest goes first.
class StartEnvironments {
 public:
  static constexpr std::size_t kCapacity = 256;

  struct Key {
    ino_t process;
    dev_t programDevice;
    ino_t programInode;
    auto operator<=>(const Key&) const = default;
  };

  std::optional<bool> recall(const Key& key) {
    return memory_.with([&](Memory& memory) -> std::optional<bool> {
      auto found = memory.verdicts.find(key);
      if (found == memory.verdicts.end()) return std::nullopt;
      return found->second;
    });
  }

  void remember(const Key& key, bool startedWithLoaderVariables) {
    memory_.with([&](Memory& memory) {
      if (!memory.verdicts.emplace(key, startedWithLoaderVariables).second) return;
      memory.order.push_back(key);
      if (memory.order.size() > kCapacity) {
        memory.verdicts.erase(memory.order.front());
        memory.order.pop_front();
      }
    });
  }

 private:
  struct Memory {
    std::map<Key, bool> verdicts;
    std::deque<Key> order;  // the keys of `verdicts`, oldest first
  };
  Locked<Memory> memory_{Memory{}};
};

StartEnvironments& startEnvironments() {
  // Never destroyed: connection tasks may still be checking peers while the process exits.
  static NeverDestroyed<StartEnvironments> environments;
  return *environments;
}

// The kernel's answer to one PROCMAP_QUERY on a "maps" file (Linux 6.11): the mapping at or
// after an address that has the asked permissions. Older C library headers lack it.
struct MapQuery {
  std::uint64_t size;
  std::uint64_t queryFlags;
  std::uint64_t queryAddress;
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t flags;
  std::uint64_t pageSize;
  std::uint64_t offset;
  std::uint64_t inode;
  std::uint32_t deviceMajor;
  std::uint32_t deviceMinor;
  std::uint32_t nameSize;
  std::uint32_t buildIdSize;
  std::uint64_t nameAddress;
  std::uint64_t buildIdAddress;
};
static_assert(sizeof(MapQuery) == 104);
constexpr unsigned long kMapQuery = _IOWR('f', 17, MapQuery);
constexpr std::uint64_t kQueryExecutable = 0x04;
constexpr std::uint64_t kQueryCoveringOrNext = 0x10;

// Asks the kernel, mapping by mapping, for the executable mappings of the process whose "maps"
// is open at `maps`. A mapping `isKnown` accepts by its device and inode alone is passed over;
// every other one is asked for again with its path and given to `mayRun`, until it refuses one.
// True when it refused none; false when it refused one or the kernel failed to answer; absent
// when this kernel cannot be asked so (before 6.11): then nothing was given to `mayRun`. Only
// the executable mappings are made into text, and only those not known, which makes it much
// cheaper than reading the whole "maps".
template <typename IsKnown, typename MayRun>
std::optional<bool> everyExecutableMapping(int maps, IsKnown&& isKnown, MayRun&& mayRun) {
  std::array<char, PATH_MAX + 64> name;  // a path, and " (deleted)" after it
  bool named = false;                    // whether this query asks for the path
  for (std::uint64_t from = 0;;) {
    MapQuery query{};
    query.size = sizeof query;
    query.queryFlags = kQueryExecutable | kQueryCoveringOrNext;
    query.queryAddress = from;
    if (named) {
      query.nameSize = static_cast<std::uint32_t>(name.size());
      query.nameAddress = reinterpret_cast<std::uintptr_t>(name.data());
    }
    if (retryOnEintr([&] { return ::ioctl(maps, kMapQuery, &query); }) != 0) {
      if (errno == ENOENT) return true;  // no mapping after the last one
      if (from == 0 && (errno == ENOTTY || errno == EINVAL)) return std::nullopt;
      return false;
    }
    Mapping mapping;
    mapping.executable = true;
    mapping.device = makedev(query.deviceMajor, query.deviceMinor);
    mapping.inode = static_cast<ino_t>(query.inode);
    if (!named) {
      if (!isKnown(mapping)) {
        // The same question again, with the path; whatever is mapped there by then is judged.
        named = true;
        continue;
      }
    } else {
      // The size counts the name's terminating zero; none is given for a mapping without one.
      if (query.nameSize > 0) mapping.path = std::string_view(name.data(), query.nameSize - 1);
      if (!mayRun(mapping)) return false;
      named = false;
    }
    if (query.end <= from) return false;  // never asks about the same place twice
    from = query.end;
  }
}

bool ended(int pidfd) {
  pollfd ready{pidfd, POLLIN, 0};
  const int n = retryOnEintr([&] { return ::poll(&ready, 1, 0); });
  return n != 0;  // readable once the process has ended; an error counts as ended
}

}  // namespace

std::optional<PeerProcess> PeerProcess::ofSocket(int socketFd) {
  // The kernel reports credentials also for a listening socket: its own.
  sockaddr_storage address{};
  socklen_t addressLength = sizeof address;
  if (::getpeername(socketFd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) {
    return std::nullopt;
  }
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials || credentials.pid <= 0) {
    return std::nullopt;
  }
  int pidfd = -1;
  length = sizeof pidfd;
  UniqueFd handle;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0) {
    handle.reset(pidfd);
  } else if (errno == ENOPROTOOPT) {
    handle = ProcessHandle::open(credentials.pid);
  }
  if (!handle) return std::nullopt;

  // Both name the connection's process; while it runs, its number is the one SO_PEERCRED gave.
  const std::string folder = "/proc/" + std::to_string(credentials.pid);
  UniqueFd details(
      retryOnEintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!details || ended(handle.get())) return std::nullopt;
  return PeerProcess(std::move(handle), std::move(details));
}

UniqueFd PeerProcess::openProgram() const {
  return UniqueFd(
      retryOnEintr([&] { return ::openat(details_.get(), "exe", O_RDONLY | O_CLOEXEC); }));
}

UniqueFd PeerProcess::openOwnProgram() {
  return UniqueFd(retryOnEintr([] { return ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC); }));
}

std::optional<bool> PeerProcess::isTraced() const {
  auto status = readAll(details_.get(), "status");
  if (!status) return std::nullopt;
  constexpr std::string_view key = "\nTracerPid:";
  const std::size_t at = status->find(key);
  if (at == std::string::npos) return std::nullopt;
  std::size_t begin = at + key.size();
  while (begin < status->size() && ((*status)[begin] == '\t' || (*status)[begin] == ' '))
    ++begin;
  long tracer = -1;
  const char* first = status->data() + begin;
  const char* last = status->data() + status->size();
  auto [end, error] = std::from_chars(first, last, tracer);
  if (error != std::errc() || end == first || (end != last && *end != '\n')) return std::nullopt;
  return tracer != 0;
}

bool PeerProcess::refusesStartVariable(std::string_view name, std::string_view value) {
  if (std::find(loaderVariables.begin(), loaderVariables.end(), name) == loaderVariables.end()) {
    return false;
  }
  // The values flatpak gives LD_LIBRARY_PATH in every application it starts: empty (the loader
  // ignores it) where the runtime keeps a library cache, "/app/lib" (the application's own
  // libraries, a folder that exists only in a Flatpak's root) where it does not.
  return !(name == "LD_LIBRARY_PATH" && (value.empty() || value == "/app/lib"));
}

std::optional<bool> PeerProcess::startedWithLoaderVariables(const struct stat& program) const {
  std::optional<StartEnvironments::Key> key;
  if (auto number = lastingNumber(handle_.get())) {
    key = StartEnvironments::Key{*number, program.st_dev, program.st_ino};
    if (auto known = startEnvironments().recall(*key)) return known;
  }
  bool empty = true;
  auto started = readStartEnvironment(empty);
  // Remembered only while the process still runs that program, and once its environment is in
  // place: a process in the midst of starting a program shows an empty one for a moment.
  if (key && started && !empty && runs(program) && isAlive()) {
    startEnvironments().remember(*key, *started);
  }
  return started;
}

bool PeerProcess::runs(const struct stat& program) const {
  const UniqueFd file = openProgram();
  struct stat now {};
  return file && ::fstat(file.get(), &now) == 0 && now.st_dev == program.st_dev &&
         now.st_ino == program.st_ino;
}

std::optional<bool> PeerProcess::readStartEnvironment(bool& empty) const {
  auto environment = readAll(details_.get(), "environ");
  if (!environment) return std::nullopt;
  empty = environment->empty();
  std::size_t begin = 0;
  while (begin < environment->size()) {
    std::size_t end = environment->find('\0', begin);
    if (end == std::string::npos) end = environment->size();
    const std::string_view entry(environment->data() + begin, end - begin);
    const std::size_t equals = entry.find('=');
    const std::string_view name = entry.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : entry.substr(equals + 1);
    if (refusesStartVariable(name, value)) return true;
    begin = end + 1;
  }
  return false;
}

bool PeerProcess::mapsOnlyTrustedCode(const struct stat& program) const {
  UniqueFd maps(
      retryOnEintr([&] { return ::openat(details_.get(), "maps", O_RDONLY | O_CLOEXEC); }));
  if (!maps) return false;
  UniqueFd root;                                // the process's root, opened when needed
  std::vector<std::pair<dev_t, ino_t>> judged;  // mapped files already found acceptable
  // True when the executable `mapping` is of a file already found acceptable: the program, or
  // one judged before. Its path is not needed for that.
  const auto isKnown = [&](const Mapping& mapping) {
    if (mapping.inode == 0) return false;
    const std::pair identity{mapping.device, mapping.inode};
    if (identity == std::pair{program.st_dev, program.st_ino}) return true;
    if (std::find(judged.begin(), judged.end(), identity) != judged.end()) return true;
    if (!systemCodeMemory().contains(identity)) return false;
    judged.push_back(identity);
    return true;
  };
  // True when the executable `mapping` may run.
  const auto mayRun = [&](const Mapping& mapping) {
    if (mapping.inode == 0) {
      // Memory no file backs: only the kernel's own code is accepted.
      return std::find(std::begin(kKernelCode), std::end(kKernelCode), mapping.path) !=
             std::end(kKernelCode);
    }
    if (isKnown(mapping)) return true;
    constexpr std::string_view deleted = " (deleted)";
    if (mapping.path.empty() || mapping.path.front() != '/' || mapping.path.ends_with(deleted)) {
      return false;
    }
    const std::pair identity{mapping.device, mapping.inode};
    // The path as the process sees it, inside its own root. Whatever the path leads to now
    // must be the very file mapped, so a path changed since leads only to a refusal.
    if (!root) {
      root.reset(retryOnEintr(
          [&] { return ::openat(details_.get(), "root", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
      if (!root) return false;
    }
    const std::string relative(mapping.path.substr(1));
    UniqueFd file(retryOnEintr(
        [&] { return ::openat(root.get(), relative.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || status.st_ino != mapping.inode) {
      return false;
    }
    // A file system on no block device may be one a user mounted (FUSE), whose files claim
    // any owner.
    std::optional<long> fileSystem;
    if (major(mapping.device) == 0) {
      struct statfs system {};
      if (::fstatfs(file.get(), &system) != 0 ||
          system.f_type == static_cast<decltype(system.f_type)>(FUSE_SUPER_MAGIC)) {
        return false;
      }
      fileSystem = static_cast<long>(system.f_type);
    }
    if (!isSameDevice(status.st_dev, mapping.device, fileSystem)) return false;
    // The program itself where the devices shown differ (btrfs), or a system file.
    if (status.st_dev == program.st_dev && status.st_ino == program.st_ino) return true;
    if (!S_ISREG(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return false;
    }
    if (status.st_dev == mapping.device) remember(identity, file.get());
    judged.push_back(identity);
    return true;
  };
  if (auto outcome = everyExecutableMapping(maps.get(), isKnown, mayRun)) return *outcome;

  // A kernel that cannot be asked: the whole text, every mapping in it.
  auto text = DescriptorReads::readToEnd<std::string>(maps.get());
  if (!text) return false;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const auto mapping = parseMapping(line);
    if (!mapping) return false;
    if (mapping->executable && !mayRun(*mapping)) return false;
  }
  return true;
}

bool PeerProcess::isAlive() const {
  return !ended(handle_.get());
}

}  // namespace velmora
