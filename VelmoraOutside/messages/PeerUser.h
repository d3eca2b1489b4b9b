// PeerUser: whom the peer of a connection runs as. The application's client asks it of the
// helper's socket before it sends anything, so that a socket another user made in its place
// gets no request.
//
//   UniqueFd fd = LocalSocket::connect(path, 30);
//   if (!fd || !PeerUser::isSameUser(fd.get())) return std::nullopt;
#pragma once

namespace velmora {

namespace PeerUser {

// True when the peer on the connected Unix socket `fd` runs under this process's real user
// (as the kernel recorded it when the connection was made). Any failure (not a socket, closed,
// not connected, a listening socket) gives false.
bool isSameUser(int fd);

}  // namespace PeerUser

}  // namespace velmora
