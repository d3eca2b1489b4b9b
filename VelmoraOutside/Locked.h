// Locked: a value together with the one lock that guards it.
//
//   Locked<std::map<std::string, int>> counts({});
//   {
//     std::lock_guard guard(counts.lock);
//     ++counts.value["runs"];
//   }
//
// It has no operations of its own: a user takes `lock`, reads or changes `value`, and releases
// `lock`. Neither copyable nor movable, so every user shares the same value and lock.
#pragma once

#include <mutex>
#include <utility>

template <typename Value>
class Locked {
 public:
  explicit Locked(Value start) : value(std::move(start)) {}

  Value value;      // read or changed only while `lock` is held
  std::mutex lock;  // guards `value`
};
