// Process: a child process started from a program file, leading a process group of its own, and
// held so that a later process that reuses its number can never be mistaken for it.
//
//   Process::Options options;
//   options.executable = "/usr/bin/yt-dlp";
//   options.arguments = {"--version"};
//   options.output = file.descriptor();
//   auto child = Process::spawn(options);
//   if (!child) return std::nullopt;   // not started
//   ... wait until child->watchEnd() is readable (without holding a thread) ...
//   std::optional<int> status = child->reap();
//
// The child starts clean: every signal at its default disposition (but for the C library's own
// two internal signals, which it leaves ignored and a program that uses them sets up itself),
// none blocked, no open descriptor but its standard input, output and error, and in a new
// process group whose number is its own. Its group is "the child and everything it started that
// has not left the group"; a process that moves to another group or session (setpgid, setsid)
// is beyond reach.
//
// The group is signalled only while the child is unreaped: until then its number, and so the
// group's, cannot pass to another process, so a signal never reaches a stranger.
//
// Move-only; one owner. An owner that lets go of a child it has not reaped kills its group
// (SIGKILL) and reaps it, so no child outlives its owner unreaped. terminate() and kill() may be
// called from any thread, also while another thread reaps.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

class Process {
 public:
  struct Options {
    // The program file. A relative path is taken from this process's working folder, never
    // from `directory`.
    std::string executable;
    std::vector<std::string> arguments;  // not counting the program itself
    // The child's working folder; absent: this process's own.
    std::optional<std::string> directory;
    // The child's whole environment; absent: this process's own.
    std::optional<std::map<std::string, std::string>> environment;
    // Descriptors that become the child's standard input, output and error (this process keeps
    // its own); -1 for the null device.
    int input = -1;
    int output = -1;
    int errors = -1;
    // True: the child leads a session of its own (and so its group), without a controlling
    // terminal, so that a shell started interactively never waits for a terminal's foreground.
    bool ownSession = false;
    // True: the child leads a new session whose controlling terminal is its standard input (a
    // terminal), with its process group in the terminal's foreground. REQUIRES: `input` is a
    // terminal.
    bool terminal = false;
  };

  // Starts the child; absent when it cannot be started (the program is missing or cannot be
  // executed, the working folder is missing, the system is out of resources, or, for
  // `terminal`, the terminal cannot become the child's: it is another session's controlling
  // terminal), in which case no child is left behind.
  static std::optional<Process> spawn(const Options& options);

  // A connected pair of descriptors, both close-on-exec, for feeding a child's standard input:
  // `child` goes to Options::input, `feed` stays here. Writing to `feed` with send(2) and
  // MSG_NOSIGNAL after the child has closed its end fails with EPIPE and raises no SIGPIPE.
  struct InputChannel {
    UniqueFd child;
    UniqueFd feed;
  };
  static std::optional<InputChannel> inputChannel();

  // A pipe for a child's standard output or error, both ends close-on-exec: `child` goes to
  // Options::output or Options::errors, `reader` stays here and is non-blocking. A child that
  // writes while the pipe is full waits until `reader` is read; once `reader` is closed its
  // writes fail (and raise SIGPIPE in it, at the default disposition it starts with).
  struct OutputChannel {
    UniqueFd child;
    UniqueFd reader;
  };
  static std::optional<OutputChannel> outputChannel();

  // REQUIRES: `other` is not in use by another thread.
  Process(Process&& other) noexcept
      : handle_(std::move(other.handle_)),
        pid_(std::exchange(other.pid_, -1)),
        reaped_(other.reaped_),
        endedBySignal_(other.endedBySignal_) {}
  Process& operator=(Process&&) = delete;
  ~Process();

  // A new descriptor, close-on-exec and owned by the caller, that becomes readable once the
  // child has ended: for waiting on with an event loop (it is never read). It is an opening of
  // its own, so whatever the event loop sets on it (such as non-blocking mode) leaves reap()
  // unchanged. Empty on failure or once the child has been reaped.
  UniqueFd watchEnd() const;

  // Waits for the child's end if it has not ended yet, kills (SIGKILL) whatever is left of its
  // group, then reaps the child and gives its status: its exit code, or the number of the signal
  // that ended it. Once it returns, nothing of the group remains to outlive the child (the
  // signal is on its way to every member). Closes the child's handle once reaped, so that an
  // object kept afterwards (by a late signaller) holds no descriptor. Absent when the child
  // cannot be reaped. REQUIRES: called once.
  std::optional<int> reap();

  // Whether the status reap() gave is the number of the signal that ended the child (rather
  // than its exit code). REQUIRES: reap() has given a status, on this thread.
  bool endedBySignal() const { return endedBySignal_; }

  // Sends SIGTERM to the child's group (and to the child, should it have left the group),
  // followed by SIGCONT so that a stopped member can act on it. Does nothing once the child has
  // been reaped.
  void terminate();

  // Sends SIGKILL to the child's group (and to the child, should it have left the group). Does
  // nothing once the child has been reaped.
  void kill();

  // Sends `signal` to the child's group (and to the child, should it have left the group). Does
  // nothing once the child has been reaped.
  void signal(int signal);

 private:
  Process(UniqueFd handle, pid_t pid) : handle_(std::move(handle)), pid_(pid) {}

  // Sends `signal` to the group and the child while the child is unreaped. REQUIRES: `lock_`.
  void signalGroup(int signal);

  UniqueFd handle_;  // the child's pidfd; empty once reaped or moved from; never non-blocking
  pid_t pid_ = -1;   // the child's number and its group's; ours until reaped
  mutable std::mutex lock_;  // guards `reaped_`, and `pid_` and `handle_` for all but reap()
  bool reaped_ = false;
  bool endedBySignal_ = false;  // set by reap(), which runs once
};

}  // namespace velmora
