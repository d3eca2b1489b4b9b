/*
 * Keeps one process-wide atomic count of taken bytes, which shares raise in cover() and lower when
 * destroyed or assigned over; moved bytes stay counted once.
 */
#include "VelmoraOutside/helperside/FrameBudget.h"

#include <atomic>
#include <utility>

namespace velmora {

namespace FrameBudget {
namespace {

std::atomic<std::size_t> takenBytes{0};

}  // namespace

std::size_t taken() {
  return takenBytes.load(std::memory_order_relaxed);
}

Share::~Share() {
  if (taken_ > 0) takenBytes.fetch_sub(taken_, std::memory_order_relaxed);
}

Share::Share(Share&& other) noexcept : taken_(std::exchange(other.taken_, 0)) {}

Share& Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    if (taken_ > 0) takenBytes.fetch_sub(taken_, std::memory_order_relaxed);
    taken_ = std::exchange(other.taken_, 0);
  }
  return *this;
}

bool Share::cover(std::size_t bytes) {
  // A 100 KiB frame counts as 36 KiB, one of 64 KiB or less as nothing.
  const std::size_t wanted = bytes > uncounted ? bytes - uncounted : 0;
  if (wanted <= taken_) return true;
  const std::size_t more = wanted - taken_;
  std::size_t now = takenBytes.load(std::memory_order_relaxed);
  do {
    // The count never exceeds `limit`, so this subtraction cannot wrap; a failed exchange reloads
    // `now`, and the room is checked again.
    if (more > limit - now) return false;
  } while (!takenBytes.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
  taken_ = wanted;
  return true;
}

}  // namespace FrameBudget

}  // namespace velmora
