// DescriptorKind: what an open descriptor is, as far as handing it to a tool as one of its
// standard streams is concerned.
//
//   if (DescriptorKind::of(fd) == DescriptorKind::Kind::other) return std::nullopt;
#pragma once

namespace velmora {

namespace DescriptorKind {

enum class Kind {
  pipe,        // either end of a pipe (or a FIFO)
  unixSocket,  // a Unix-domain socket
  terminal,    // the terminal side of a pseudo-terminal (not its controlling side)
  other,       // anything else: a file, a folder, another socket or device, a closed descriptor
};

// The kind of the open descriptor `fd`.
Kind of(int fd);

}  // namespace DescriptorKind

}  // namespace velmora
