// FrameBudget: the memory that request frames still being received or decoded may hold, all
// connections of the process together.
//
// A frame's buffer grows as its bytes arrive, never ahead of them. A frame of more than
// `uncounted` bytes takes a share of the whole frame's size from the budget before any byte
// beyond its first `uncounted` ones is read, and gives it back once its request is decoded (or
// the connection ends). When the budget lacks the room, the connection stops reading, so that
// its sender's writes back up, and tries again as shares come back, until its deadline; it
// holds no share while it waits, so frames waiting for each other can never stall for good.
//
//   FrameBudget::Share share;
//   while (!share.cover(frameSize)) wait a little;  // or give up at the deadline
//   ...                                           // the share goes back when `share` goes
#pragma once

#include <cstddef>

namespace velmora {

namespace FrameBudget {

// 128 MiB: room for two frames of the largest size at once.
inline constexpr std::size_t limit = 128 * 1024 * 1024;
// 64 KiB of every frame are not counted, so that small requests (all but runs with a large
// input) are never held back by large ones.
inline constexpr std::size_t uncounted = 64 * 1024;

// How many bytes of the budget are taken now.
std::size_t taken();

// One frame's share of the budget; given back when the object goes.
class Share {
 public:
  Share() = default;
  ~Share();
  Share(Share&& other) noexcept;
  Share& operator=(Share&& other) noexcept;
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Makes the share cover a frame buffer of `bytes` bytes, its first `uncounted` bytes free;
  // false, with the share left as it was, when the budget lacks the room.
  bool cover(std::size_t bytes);

 private:
  std::size_t taken_ = 0;
};

}  // namespace FrameBudget

}  // namespace velmora
