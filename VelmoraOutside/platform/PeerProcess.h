// PeerProcess: the process at the other end of a connected Unix socket, held so that it cannot
// be confused with a later process that reuses its number.
//
//   auto peer = PeerProcess::ofSocket(fd);
//   UniqueFd program = peer ? peer->openProgram() : UniqueFd();
//   struct stat facts;  // fstat(program.get(), &facts)
//   ... judge the program and the process ...
//   bool clean = peer->startedWithLoaderVariables(facts) == false &&
//                peer->mapsOnlyTrustedCode(facts);
//   bool stillThere = peer->isAlive();  // last, so that nothing judged belongs to another
//
// Every answer is about the process that connected (or its program at the time of the call),
// never about another that took its number: the process is held by a handle and everything
// read about it is read through that handle's view of it.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "VelmoraOutside/platform/UniqueFd.h"

struct stat;

namespace velmora {

class PeerProcess {
 public:
  // The process that made the connection on `socketFd`, or absent when `socketFd` is not a
  // connected Unix socket, the process has ended, or its details are not open to this one.
  static std::optional<PeerProcess> ofSocket(int socketFd);

  // The file of the program the process runs now, opened read-only and close-on-exec; empty on
  // failure. The bytes read through it are the file's, whatever path it has since been given.
  UniqueFd openProgram() const;

  // The same for the program this process runs (so that it can judge itself as a peer would
  // be judged).
  static UniqueFd openOwnProgram();

  // True when a debugger or another tracer is attached to the process; absent when that
  // cannot be told.
  std::optional<bool> isTraced() const;

  // The variables that make the dynamic loader, or the C library it loads, take other code or
  // take code from elsewhere than the program asks for: the loader's variables the C library
  // drops for set-user-ID programs, with GCONV_PATH and GETCONF_DIR (where it loads conversion
  // modules and runs programs from) and GLIBC_TUNABLES (which selects the code variants run).
  static constexpr std::array<std::string_view, 15> loaderVariables = {
      "LD_PRELOAD",     "LD_AUDIT",        "LD_LIBRARY_PATH",  "LD_ORIGIN_PATH",
      "LD_HWCAP_MASK",  "LD_DYNAMIC_WEAK", "LD_USE_LOAD_BIAS", "LD_PROFILE",
      "LD_DEBUG",       "LD_DEBUG_OUTPUT", "LD_SHOW_AUXV",     "LD_PREFER_MAP_32BIT_EXEC",
      "GLIBC_TUNABLES", "GCONV_PATH",      "GETCONF_DIR"};

  // True when a process started with the environment variable `name` set to `value` is
  // refused for it: `name` is one of loaderVariables, whatever its value, but for the two
  // values of LD_LIBRARY_PATH flatpak starts every application with: empty (which the loader
  // ignores) and "/app/lib" (the application's own libraries, whose code is judged as any other
  // by mapsOnlyTrustedCode). The one rule for the helper's judgement of a peer and for an
  // application telling why it was refused.
  static bool refusesStartVariable(std::string_view name, std::string_view value);

  // True when the process was started with a variable refusesStartVariable refuses. Absent
  // when its start
  // environment cannot be read. `program` is the status (fstat) of the program file the process
  // runs (openProgram): the verdict is remembered for this process running that program, and
  // its next connections are answered from memory.
  std::optional<bool> startedWithLoaderVariables(const struct stat& program) const;

  // True when every part of the process's memory that may run as code is the kernel's own
  // (vdso), or is mapped from the program file whose status (fstat) is `program` (the same
  // file, whatever path it has now), or from a file owned by root that nobody else may write,
  // on a file system that no user mounts (not FUSE). False when anything else may run: a
  // deleted file, one not root's or that others may write, memory no file backs; and when that
  // cannot be told.
  bool mapsOnlyTrustedCode(const struct stat& program) const;

  // True while the process has not ended.
  bool isAlive() const;

 private:
  // startedWithLoaderVariables, read from the process's environment now; `empty` tells whether
  // that environment had nothing in it.
  std::optional<bool> readStartEnvironment(bool& empty) const;
  // True when the process runs the program file `program` (its status) now.
  bool runs(const struct stat& program) const;

  PeerProcess(UniqueFd handle, UniqueFd details)
      : handle_(std::move(handle)), details_(std::move(details)) {}

  UniqueFd handle_;   // the process itself
  UniqueFd details_;  // the folder of its details, bound to the process
};

}  // namespace velmora
