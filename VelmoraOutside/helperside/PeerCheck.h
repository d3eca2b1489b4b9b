// PeerCheck: the helper's check of each connection's peer, made so that waiting for it holds
// none of the threads that serve other connections.
//
//   if (checksPeers && !(co_await PeerCheck::isTrusted(fd.get()))) co_return;
//
// A peer is trusted when the process that connected, at the time of the check, runs a program
// file whose appended signature matches its bytes, whose signer's chain leads to the anchors
// built into this program, and which satisfies the team's signing requirement; and when
// nothing foreign was forced into that process: no tracer is attached, it was not started with
// the dynamic loader told to load other code, and no code but its program's and the system's
// is mapped into it (PeerJudgement).
#pragma once

#include <asio/awaitable.hpp>

namespace velmora {

namespace PeerCheck {

// At most this many connections wait for a fresh verification of their peer's program at
// once; a connection beyond them is refused at once rather than held.
inline constexpr int maxWaiting = 32;

// Starts making ready, on the thread that verifies program files, what the first check of a
// peer would otherwise make on its way: the built-in anchors, the team's requirement, the
// cryptographic library's configuration and code paths (by verifying this program's own file).
// Returns at once. A check made meanwhile waits only for the part it needs, so a helper that
// its first connection started answers that connection sooner.
void prepare();

// True when the process at the other end of the connected Unix socket `socketFd` is trusted,
// judged on the calling thread (hashing its program file when that must be verified afresh).
// Any failure gives false.
bool isTrustedNow(int socketFd);

// The judgement of isTrustedNow(socketFd). The usual case is answered at once on
// the calling task's thread; a program file that must be verified afresh is verified on a
// thread of its own, one file at a time in the process, while the task waits holding no
// thread.
asio::awaitable<bool> isTrusted(int socketFd);

}  // namespace PeerCheck

}  // namespace velmora
