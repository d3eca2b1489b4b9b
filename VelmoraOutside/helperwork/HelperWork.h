// HelperWork: the helper's work. `answer` turns one request into one reply; the other
// operations do the work of each kind of request under the helper's fixed policy and give an
// absent result when it is refused or fails. The application also calls them in-process when
// it is not sandboxed.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VelmoraOutside/helperwork/RunResult.h"
#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

namespace HelperWork {

// The reply to `request`. Never fails: a refusal or failure is a reply whose `error` holds the
// request's failure text (HelperReply::kNotRun, kNotRead, kNotListed or kMissing). File queries are
// worked on by a few threads of their own, so that however long they take in the file system, other
// requests are answered meanwhile; the reply comes back on the caller's executor.
asio::awaitable<HelperReply> answer(HelperRequest request, std::string version);

// How long a tool asked to stop, by its time limit or by cancel, has before it is killed.
inline constexpr std::chrono::seconds stopGrace{3};

// Runs the tool `run` names and gives its status and output once it has ended; absent when it
// was not run (refused, or it could not be set up or started).
//
// The tool leads a process group of its own. Once its time limit (counted from the end of the
// writing of its input) has passed, its group is asked to stop (SIGTERM) and, if the tool has
// not ended stopGrace later, killed (SIGKILL); the status then is the number of the signal that
// ended it. When the tool has ended, whatever is left of its group is killed (SIGKILL) at once,
// before the result is given, so nothing the tool started outlives the run but what has left
// its group.
//
// The output is what the tool wrote to its standard output and, unless errors are discarded,
// its standard error (one pipe for both, copied to a temporary file as it comes), up to what
// one reply can carry (HelperReply::maxDataBytes, then HelperReply::dataThatFits): the FIRST
// bytes, as `head` keeps them. A tool that writes more than HelperReply::maxDataBytes is stopped
// there, as its time limit stops it (SIGTERM to its group, SIGKILL after stopGrace), with
// RunResult::Stop::outputLimit; what it writes from then on is read and dropped, so the
// temporary file never holds more than one reply carries. The helper's reply and a run in this
// process answer alike.
asio::awaitable<std::optional<RunResult>> run(HelperRun run);

// The reply to a run that came to `result`: its status, output, endedBySignal and stoppedBy, or
// the error HelperReply::kNotRun when it is absent.
HelperReply runReply(std::optional<RunResult> result);

// Where a streaming run hands the output of its tool while the tool runs.
class RunListener {
 public:
  virtual ~RunListener() = default;
  // Takes the next `bytes` the tool wrote to `stream` (never empty); false when the listener
  // has gone and takes nothing more. Until it completes the run hands on no further output,
  // while the tool writes on into the run's files, up to streamSpoolAhead bytes ahead.
  virtual asio::awaitable<bool> take(RunStream stream, std::span<const std::uint8_t> bytes) = 0;
  // Told once an attached run's tool has started with the handed descriptors, before any of its
  // output is handed on; false when the listener has gone (which stops the run).
  virtual asio::awaitable<bool> started() { co_return true; }
};

// Stops one streaming run from outside it, whoever asks and whatever its id: the tool's group is
// asked to stop and killed after stopGrace, as cancel does. Thread-safe; stopping before the
// tool is launched stops it as soon as it is.
class RunStopper {
 public:
  void stop();
  // Used by the run: how to stop the tool it launched, called at once when stop() came first.
  void attach(std::function<void()> stopTool);

 private:
  std::mutex lock_;
  bool stopped_ = false;
  std::function<void()> stopTool_;
};

// Runs the tool `run` names as run() does (policy, input, time limit, cancel by id, the end of
// its group), but hands what it writes to `listener` while it runs, in pieces of at most
// streamPiece bytes, in order within each stream: standard output as RunStream::output, and
// standard error with it there, or with `separatesErrors` apart as RunStream::errors (unless
// errors are discarded). Nothing bounds how much in all, and nothing of it is stopped or
// dropped for its size: what the listener has not taken yet waits in a temporary file for each
// stream (emptied whenever the listener has taken all it holds), up to streamSpoolAhead bytes
// and at most one piece more. Once a stream's file holds that much that the listener
// has not taken, the run stops reading that stream's pipe until the listener takes more: the
// tool then waits on its next write to it, as it would on any full pipe (its time limit and
// cancel still stop it). The run holds no more than one piece of each stream in memory. When
// the tool has ended, what is left in its pipes and files is handed on, then the result is
// given, its `output` empty, the rest as run() gives it; absent when the tool was not run.
//
// A listener that has gone (take gives false) stops the run as `stopper` does; so does
// `stopper`; either counts as a cancel (RunResult::stoppedBy). Output written after that is
// dropped.
//
// REQUIRES: the calling coroutine's executor runs one handler at a time (a strand, or a loop
// run by one thread); `listener` and `stopper` outlive the call.
inline constexpr std::size_t streamPiece = 64 * 1024;
inline constexpr std::size_t streamSpoolAhead = 4 * 1024 * 1024;
asio::awaitable<std::optional<RunResult>> runStreaming(HelperRun run, bool separatesErrors,
                                                       RunListener& listener,
                                                       std::shared_ptr<RunStopper> stopper);

// The application's descriptors an attached run hands its tool as its standard input, output
// and error; an empty one is not handed (captured as in any streaming run, or the null device
// for input).
struct AttachedStreams {
  UniqueFd input;
  UniqueFd output;
  UniqueFd errors;
};

// Runs the tool `run` names as runStreaming() does, with the handed `streams` as its standard
// streams: it reads from and writes into them itself, nothing passing through this process. What
// is not handed is captured and handed to `listener` as runStreaming() does, standard error
// with standard output unless `separatesErrors` (or standard output is handed, which leaves
// standard error a stream of its own, still told as RunStream::output without
// `separatesErrors`); a handed standard error is used even when the run discards errors.
// When the handed standard input is the terminal side of a pseudo-terminal, the tool runs in a
// session of its own with that terminal as its controlling terminal, in its foreground.
//
// Once the tool has started, `listener.started()` is told, and this process holds none of the
// handed descriptors any more: they are closed on every path, the tool's start or a refusal. The
// time limit counts as for any run (from the launch unless the run has input bytes). Absent, with
// nothing started, when the run is refused: a handed descriptor is not a pipe, a Unix socket or the
// terminal side of a pseudo-terminal; the run has `input` while standard input is handed; or as
// runStreaming() is refused.
//
// REQUIRES: as runStreaming().
asio::awaitable<std::optional<RunResult>> runAttached(HelperRun run, AttachedStreams streams,
                                                      bool separatesErrors, RunListener& listener,
                                                      std::shared_ptr<RunStopper> stopper);

// Asks the run filed under `id` (the latest one launched under it that has not ended) to stop,
// as its time limit does: SIGTERM to its group, SIGKILL stopGrace later if it still runs.
// Returns at once, true when a run had the id; does nothing and gives false for an unknown id.
bool cancel(const std::string& id);

// Sends the signal named `signal` (one of HelperRequest::Signal::allowed) to the process group of
// the run filed under `id` (as cancel finds it), whatever kind of run it is: true when a run had
// the id, false when none had. Absent, with nothing sent, for a name not allowed. A run stopped
// this way ends as any other; nothing is noted in its RunResult::stoppedBy.
std::optional<bool> signal(const std::string& id, std::string_view signal);

// Where each allowed tool (HelperPolicy::tools()) is on the host, by name: the first folder of
// the user's login PATH (LoginPath::folders()) that holds an executable file under the tool's
// name gives the path, as found (a symbolic link is not resolved: the policy judges its name).
// A tool found in no folder is left out. May block while the login PATH is learnt.
std::map<std::string, std::string> toolPaths();

// How many runs are in progress in this process: filed under their ids, as cancel finds them,
// from their start until they have answered.
std::size_t runsInProgress();

// At most `limit` bytes of the regular file at `path`: the first ones, or with `tail` the last
// ones; never more than one reply carries (HelperReply::maxDataBytes, fewer when their Base64
// text holds many "/"). Absent for a negative `limit`, and for anything but a regular file
// (a folder, a FIFO, a device), even with `limit` 0; never waits for a FIFO's writer or a
// lease another process holds.
std::optional<Bytes> read(const std::string& path, std::int64_t limit, bool tail);

// The facts of each entry of the folder at `path` that may be inspected.
std::optional<std::vector<HelperFileInfo>> list(const std::string& path);

// The facts of the item at `path`, not following a final symbolic link.
std::optional<HelperFileInfo> stat(const std::string& path);

}  // namespace HelperWork

}  // namespace velmora
