// LargeBuffers: buffers of many megabytes made ready before they are first filled. Fresh memory
// costs a fault for every page at its first write, which for a buffer of tens of megabytes (a
// file read whole, the reply that carries it) outweighs the copying it is made for; in large
// pages it costs a fault for every two megabytes.
//
//   Bytes bytes = LargeBuffers::sized<Bytes>(size);  // then overwritten
//
//   payload.reserve(whole);  // or, for a buffer that grows in place
//   LargeBuffers::prepareToFill(payload.data() + have, payload.capacity() - have);
#pragma once

#include <cstddef>

namespace velmora {

namespace LargeBuffers {

// Asks the system to back the memory [data, data + size), which the caller owns whole and has
// not written yet, with large pages where it can. Only a hint: what the memory holds does not
// change, and nothing outside the range is touched. Does nothing for less than a few megabytes.
void prepareToFill(void* data, std::size_t size);

// A buffer (Bytes or std::string) of `size` zero elements in memory prepared by prepareToFill.
template <typename Buffer>
Buffer sized(std::size_t size) {
  Buffer buffer;
  buffer.reserve(size);
  prepareToFill(buffer.data(), size);
  buffer.resize(size);
  return buffer;
}

}  // namespace LargeBuffers

}  // namespace velmora
