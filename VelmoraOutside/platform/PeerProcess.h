// PeerProcess: the process at the other end of a connected Unix socket, held so that it cannot
// be confused with a later process that reuses its number.
//
//   auto peer = PeerProcess::ofSocket(fd);
//   UniqueFd program = peer ? peer->openProgram() : UniqueFd();
//   ... judge the program and the process ...
//   bool stillThere = peer->isAlive();  // last, so that nothing judged belongs to another
//
// Every answer is about the process that connected (or its program at the time of the call),
// never about another that took its number: the process is held by a handle and everything
// read about it is read through that handle's view of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "VelmoraOutside/platform/UniqueFd.h"

class PeerProcess {
 public:
  // The process that made the connection on `socketFd`, or absent when `socketFd` is not a
  // connected Unix socket, the process has ended, or its details are not open to this one.
  static std::optional<PeerProcess> ofSocket(int socketFd);

  // The file of the program the process runs now, opened read-only and close-on-exec; empty on
  // failure. The bytes read through it are the file's, whatever path it has since been given.
  UniqueFd openProgram() const;

  // True when a debugger or another tracer is attached to the process; absent when that
  // cannot be told.
  std::optional<bool> isTraced() const;

  // The names of the environment variables the process was started with; absent when they
  // cannot be read.
  std::optional<std::vector<std::string>> startEnvironmentNames() const;

  // True while the process has not ended.
  bool isAlive() const;

 private:
  PeerProcess(UniqueFd handle, UniqueFd details)
      : handle_(std::move(handle)), details_(std::move(details)) {}

  UniqueFd handle_;   // the process itself
  UniqueFd details_;  // the folder of its details, bound to the process
};
