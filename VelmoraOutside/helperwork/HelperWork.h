// HelperWork: the helper's work. `answer` turns one request into one reply; the other
// operations do the work of each kind of request under the helper's fixed policy and give an
// absent result when it is refused or fails. The application also calls them in-process when
// it is not sandboxed.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VelmoraOutside/helperwork/RunResult.h"
#include "VelmoraOutside/messages/HelperMessages.h"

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
// its standard error, up to what one reply can carry (HelperReply::maxDataBytes, then
// HelperReply::dataThatFits): the FIRST bytes, as `head` keeps them. Anything beyond is
// dropped without a mark, and never read into memory. The helper's reply and a run in this
// process answer alike.
asio::awaitable<std::optional<RunResult>> run(HelperRun run);

// Asks the run filed under `id` (the latest one launched under it that has not ended) to stop,
// as its time limit does: SIGTERM to its group, SIGKILL stopGrace later if it still runs.
// Returns at once, true when a run had the id; does nothing and gives false for an unknown id.
bool cancel(const std::string& id);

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
