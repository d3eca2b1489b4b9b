// NeverDestroyed: a value made in place on first use and never destroyed, for a function-local
// static that other threads may still use while the process exits (after static destructors
// have begun to run).
//
//   const std::set<std::string>& tools() {
//     static const NeverDestroyed<std::set<std::string>> names(std::set<std::string>{"codex"});
//     return *names;
//   }
//
// What the value holds is never released either; it lives as long as the process. Neither
// copyable nor movable.
#pragma once

#include <new>
#include <utility>

namespace velmora {

template <typename Value>
class NeverDestroyed {
 public:
  // Makes the value from `arguments`, as Value's constructor takes them.
  template <typename... Arguments>
  explicit NeverDestroyed(Arguments&&... arguments) {
    ::new (static_cast<void*>(storage_)) Value(std::forward<Arguments>(arguments)...);
  }
  ~NeverDestroyed() = default;  // the value stays
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  Value& operator*() { return *get(); }
  const Value& operator*() const { return *get(); }
  Value* operator->() { return get(); }
  const Value* operator->() const { return get(); }

 private:
  Value* get() { return std::launder(reinterpret_cast<Value*>(storage_)); }
  const Value* get() const { return std::launder(reinterpret_cast<const Value*>(storage_)); }

  alignas(Value) unsigned char storage_[sizeof(Value)];
};

}  // namespace velmora
