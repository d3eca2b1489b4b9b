// HelperConnection: serves one accepted connection of the helper's socket: checks the peer,
// reads one request frame, answers it, writes one reply frame, closes the connection. A peer
// that is refused, or whose frame or request cannot be read, gets no reply of any kind.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "VelmoraOutside/helperside/HelperLifetime.h"

#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

namespace HelperConnection {

// Serves the connection on `fd` (a connected, non-blocking, close-on-exec Unix socket) and
// closes it. With `checksPeers`, a peer that fails PeerCheck::isTrustedNow is closed before
// any byte is read from it (PeerCheck). Waiting for the peer holds no thread.
//
// The peer has `timeLimit` from the start of serving to deliver its whole request frame, and
// again from when the reply is ready to take it; a peer that is idle, slow or stalled past that
// is closed. The request frame's buffer grows as its bytes arrive, within the process's
// FrameBudget; the answer itself (a tool run) has no limit here.
//
// A streaming run (HelperRequest::Run::more) is answered frame by frame as its tool writes
// (HelperWork::runStreaming), each frame within `timeLimit` of being ready, then with its final
// reply. Closing the connection before the final frame, or leaving a frame untaken past
// `timeLimit`, stops the run as `cancel` does: SIGTERM to the tool's process group, SIGKILL
// HelperWork::stopGrace later if it has not ended. So does writing anything more, or shutting
// down the writing half of the connection: a streaming peer keeps its end open and silent until
// the final frame. serve() returns only once the final frame is written, or the run has been
// stopped and has ended: while a stream is open, its connection is one being served.
//
// An attached run (HelperRequest::Run::attaches) is answered as a streaming run whose tool gets
// the descriptors the peer passed with the request's frame (received close-on-exec, only ever
// from a peer that passed the check, and given up once the tool has started), its first frame
// saying `attached`. Passed descriptors that do not make one (of a kind the run refuses, more
// than three, cut short, a count other than `attaches` names, a run without `more`) get the
// reply HelperReply::kNotRun; passed with any other request, the connection is closed without a
// reply. Either way every passed descriptor is closed at once.
//
// A `hello` from a checked peer (with `checksPeers`) that says its version is newer than
// `version` makes `lifetime`, if there is one, give way: the helper then ends at its first idle
// moment, and the next request starts the newer helper.
asio::awaitable<void> serve(UniqueFd fd, bool checksPeers, std::string version,
                            std::chrono::steady_clock::duration timeLimit,
                            std::shared_ptr<HelperLifetime> lifetime = nullptr);

}  // namespace HelperConnection

}  // namespace velmora
