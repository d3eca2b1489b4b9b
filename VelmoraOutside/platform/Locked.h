// Locked: a value together with the one lock that guards it; the value is reached only through
// `with`, under the lock.
//
//   Locked<std::map<std::string, int>> counts({});
//   counts.with([](auto& value) { ++value["runs"]; });
//   const int runs = counts.with([](const auto& value) { return value.at("runs"); });
//
// `with` REQUIRES of its function that it does not call `with` on the same Locked (the lock is
// not recursive) and that it neither keeps nor gives back a reference into the value. Neither
// copyable nor movable, so every user shares the same value and lock.
#pragma once

#include <mutex>
#include <utility>

namespace velmora {

template <typename Value>
class Locked {
 public:
  explicit Locked(Value start) : value_(std::move(start)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Calls `use` with the value while holding the lock, and gives what it gives.
  template <typename Use>
  decltype(auto) with(Use&& use) {
    std::lock_guard guard(lock_);
    return std::forward<Use>(use)(value_);
  }

 private:
  Value value_;      // reached only while `lock_` is held
  std::mutex lock_;  // guards `value_`
};

}  // namespace velmora
