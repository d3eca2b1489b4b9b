// HelperExchange: one request and its reply over a new connection to the helper's socket:
// connect, check that the peer runs as this user, write one frame, read one frame, close. The
// one way every client of the socket talks to it: HelperClient, the `velmora` command, and the
// tests' and benchmarks' plain clients.
//
//   auto outcome = HelperExchange::exchange(path, bytesOf(R"({"hello":{}})"), 30);
//   if (outcome.reply) ...  // the reply frame's payload, not decoded
//
// Blocks the calling thread. Nothing is repeated, decoded, logged or kept: the socket is closed
// before it returns, on every path (open, the first half of a streaming exchange, hands its
// connected socket to the caller instead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/Bytes.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

namespace HelperExchange {

// How far an exchange came: the step that failed, in the order they are taken, or `replied`.
enum class Step {
  noAddress,     // the path does not fit a socket address
  notConnected,  // nobody listens there, or no socket could be made
  otherUser,     // the peer runs under another user; nothing was written
  notWritten,    // the request frame was not written whole
  noReply,       // the request was written, but no whole reply frame came
  replied,
};

struct Outcome {
  Step reached = Step::noAddress;
  std::optional<Bytes> reply;  // present exactly when `reached` is replied

  // Whether the whole request frame reached the socket (the helper may have acted on it).
  bool wroteRequest() const { return reached == Step::noReply || reached == Step::replied; }
};

// Exchanges `request` (one frame's payload) with the helper at `socketPath` within
// `timeLimitSeconds` as a whole: connecting (a listener that never accepts, its queue full),
// writing (a peer that never reads) and reading (a peer that sends nothing, or one byte now and
// then) all end by the one deadline the limit sets. With `checksSameUser` false the peer's user
// is not looked at (for clients of a test helper only). REQUIRES: timeLimitSeconds >= 1.
Outcome exchange(std::string_view socketPath, const Bytes& request, std::int64_t timeLimitSeconds,
                 bool checksSameUser = true);

// The first half of a streaming exchange: connects, checks the peer and writes `request` as one
// frame, within `timeLimitSeconds` as a whole. When `reached` is noReply, `connection` holds the
// connected socket, from which the caller reads the reply frames, each within a deadline of its
// own (HelperWire::read with a deadline); otherwise it is empty. REQUIRES: timeLimitSeconds >= 1.
struct Opened {
  Step reached = Step::noAddress;
  UniqueFd connection;
};
Opened open(std::string_view socketPath, const Bytes& request, std::int64_t timeLimitSeconds,
            bool checksSameUser = true);

// open() for an attached run's `request`, by `deadline`: `descriptors` (at most
// LocalSocket::maxPassed) are passed with the request's frame; the caller keeps its own.
Opened openPassing(std::string_view socketPath, const Bytes& request,
                   std::span<const int> descriptors, HelperWire::Deadline deadline,
                   bool checksSameUser = true);

// The first half of an exchange as far as it goes without waiting, for a caller whose thread
// must not block: connects, checks the peer and sends what the socket takes of `request`'s
// frame, the socket's receive time limit set for `deadline` as open() sets it. `reached` is
// noReply once the whole frame is written; when connecting or writing had to wait, `mustWait` is
// set and finishOpen takes the exchange on from where it stopped.
struct Started {
  Step reached = Step::noAddress;
  UniqueFd connection;  // a non-blocking socket, once connected
  bool mustWait = false;
  std::size_t sent = 0;  // bytes of the request's frame written so far
};
Started startOpen(std::string_view socketPath, const Bytes& request, HelperWire::Deadline deadline,
                  bool checksSameUser = true);

// open() for an exchange that startOpen left waiting, given the same `socketPath`, `request` and
// `checksSameUser`: waits as open() does, by `deadline`. REQUIRES: started.mustWait.
Opened finishOpen(Started started, std::string_view socketPath, const Bytes& request,
                  HelperWire::Deadline deadline, bool checksSameUser = true);

}  // namespace HelperExchange

}  // namespace velmora
