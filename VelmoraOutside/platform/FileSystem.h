// FileSystem: what the file queries need of the file system: resolving the symbolic links along
// a path, opening a path without following any link, the facts of an item inside an open
// folder, the names in a folder and reading a bounded number of bytes.
//
//   const std::string resolved = FileSystem::resolvingLinks("/home/me/notes/today.txt");
//   // ... decide on `resolved`, then act on exactly that path:
//   UniqueFd file = FileSystem::openRegularFile(resolved);
//   auto bytes = file ? FileSystem::readUpTo(file.get(), 4096) : std::nullopt;
//
// Every descriptor opened here is close-on-exec. Failures are reported only as absent results,
// an empty UniqueFd or false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VelmoraOutside/platform/Bytes.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

namespace FileSystem {

// The facts of one item itself (a symbolic link is not followed).
struct Facts {
  bool isDirectory = false;
  bool isLink = false;
  // Some execute permission bit is set, or the item is a folder. When false, nobody may
  // execute the item.
  bool hasExecuteBit = false;
  std::int64_t size = 0;
  // Modification time in seconds since 1970-01-01 00:00:00 UTC, with its fraction.
  double modified = 0;
};

// What tells one state of a regular file's bytes from another: the file itself (its device and
// number there), its size, and its modification and change times to the nanosecond. Any write
// to the file, or any change of its status, gives another identity.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t number = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanoseconds = 0;

  auto operator<=>(const FileIdentity&) const = default;
};

// A symbolic link's own facts and its target text, both taken from the same link.
struct Link {
  Facts facts;
  std::string target;
};

// This process's working folder, absent when it cannot be told (for example when it was
// removed).
std::optional<std::string> workingFolder();

// Whether this process's real user may execute the item at `path` (a folder: search it),
// symbolic links followed; false when it is missing.
bool isExecutable(const std::string& path);

// Whether the item at `path`, symbolic links followed, is a file (not a folder) that this
// process's real user may execute: what a shell's search of PATH takes for a program.
bool isExecutableFile(const std::string& path);

// `path` with every symbolic link along its existing part replaced by its target, repeatedly,
// and ".", ".." and empty components removed (".." taken lexically). Components from the first
// one that cannot be examined (missing, not reachable, or a link that cannot be followed, such
// as one of a loop) are left as they stand. Never fails. REQUIRES: `path` is absolute. The
// result is absolute and ends in "/" only when it is the root.
std::string resolvingLinks(std::string_view path);

// Opens `path` with `flags` (as for open(2); O_CLOEXEC is added) without following a symbolic
// link at any component, the last included: the descriptor refers to the item that is at
// exactly that path at the moment of the call. Empty when a component is a link, is missing or
// cannot be opened. REQUIRES: `path` is absolute and has no "." or ".." component.
UniqueFd openNoLinks(const std::string& path, int flags);

// Opens the regular file at `path` for reading, as openNoLinks does, without waiting: empty
// when the item there is not a regular file (a FIFO, a device, a socket, a folder), when
// opening it would wait (another process holds a lease on it) or when it cannot be opened.
// Reads from the descriptor wait as usual. REQUIRES: as openNoLinks.
UniqueFd openRegularFile(const std::string& path);

// The folder at `path`, opened as openNoLinks does, so that its names can be read (namesIn) and
// its entries examined. Empty when the item there is not a folder or cannot be opened for
// reading. REQUIRES: as openNoLinks.
UniqueFd openFolderNoLinks(const std::string& path);

// The item at `path` itself, whatever it is, opened as openNoLinks does, only to examine it
// (factsOf and isExecutable with an empty name) and, when it is a folder, its entries; nothing
// can be read or written through it, and opening it needs no permission on the item. Empty
// when it cannot be opened. REQUIRES: as openNoLinks.
UniqueFd openItemNoLinks(const std::string& path);

// The same as openNoLinks, one component at a time from the root, without openat2: what
// openNoLinks falls back to on a kernel that lacks openat2.
UniqueFd openNoLinksByStep(const std::string& path, int flags);

// The facts of the entry `name` of the open folder `folder`, not following a link at `name`;
// with an empty `name`, the facts of what `folder` itself refers to. Absent when there is no
// such entry or it cannot be examined.
std::optional<Facts> factsOf(int folder, const std::string& name);

// The facts and target text of the symbolic link `name` of the open folder `folder`, read from
// one opening of the link. Absent when `name` is not (or no longer) a link.
std::optional<Link> linkAt(int folder, const std::string& name);

// Whether this process's real user may execute the entry `name` of the open folder `folder`
// (a folder: search it), following a link at `name` when `followLink` is true; with an empty
// `name`, what `folder` itself refers to.
bool isExecutable(int folder, const std::string& name, bool followLink);

// The names in the open folder `folder`, "." and ".." left out, in the order the file system
// gives them. Absent when the folder cannot be read. Does not move `folder`'s own position.
std::optional<std::vector<std::string>> namesIn(int folder);

// The identity of the regular file open at `file`, as it is now; absent when `file` is not a
// regular file or cannot be examined.
std::optional<FileIdentity> identityOf(int file);

// Moves `file` to its end and gives the offset there (its size); absent when it cannot.
std::optional<std::int64_t> seekToEnd(int file);

// Moves `file` to `offset` from its start; false when it cannot.
bool seekTo(int file, std::int64_t offset);

// At most `limit` bytes read from the current position of `file`, fewer at its end; empty at
// the end. The memory held grows with the bytes actually read, never with `limit` (for a
// regular file, exactly the bytes there are). Absent when a read fails. REQUIRES: `limit` >= 0.
std::optional<Bytes> readUpTo(int file, std::int64_t limit);

}  // namespace FileSystem

}  // namespace velmora
