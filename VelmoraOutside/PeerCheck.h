// PeerCheck: the helper's check of each connection's peer, made so that waiting for it holds
// none of the threads that serve other connections.
//
//   if (checksPeers && !(co_await PeerCheck::isTrusted(fd.get()))) co_return;
#pragma once

#include <asio/awaitable.hpp>

namespace PeerCheck {

// At most this many connections wait for a fresh verification of their peer's program at
// once; a connection beyond them is refused at once rather than held.
inline constexpr int maxWaiting = 32;

// The judgement of HelperWire::peerIsTrusted(socketFd). The usual case is answered at once on
// the calling task's thread; a program file that must be verified afresh is verified on a
// thread of its own, one file at a time in the process, while the task waits holding no
// thread.
asio::awaitable<bool> isTrusted(int socketFd);

}  // namespace PeerCheck
