// HelperExchange: one request and its reply over a new connection to the helper's socket:
// connect, check that the peer runs as this user, write one frame, read one frame, close. The
// one way every client of the socket talks to it: HelperClient, the `velmora` command, and the
// tests' and benchmarks' plain clients.
//
//   auto outcome = HelperExchange::exchange(path, bytesOf(R"({"hello":{}})"), 30);
//   if (outcome.reply) ...  // the reply frame's payload, not decoded
//
// Blocks the calling thread. Nothing is repeated, decoded, logged or kept: the socket is closed
// before it returns, on every path.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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

// The first half of an exchange: connects, checks the peer and writes `request` as one frame.
// When `reached` is noReply, `connection` holds the connected socket (blocking, each receive
// waiting at most `receiveTimeoutSeconds`), from which the caller reads the reply frames
// (HelperWire::read); otherwise it is empty. REQUIRES: receiveTimeoutSeconds >= 1.
struct Opened {
  Step reached = Step::noAddress;
  UniqueFd connection;
};
Opened open(std::string_view socketPath, const Bytes& request, std::int64_t receiveTimeoutSeconds,
            bool checksSameUser = true);

// Exchanges `request` (one frame's payload) with the helper at `socketPath`; each receive waits
// at most `receiveTimeoutSeconds`. With `checksSameUser` false the peer's user is not looked at
// (for clients of a test helper only). REQUIRES: receiveTimeoutSeconds >= 1.
Outcome exchange(std::string_view socketPath, const Bytes& request,
                 std::int64_t receiveTimeoutSeconds, bool checksSameUser = true);

}  // namespace HelperExchange

}  // namespace velmora
