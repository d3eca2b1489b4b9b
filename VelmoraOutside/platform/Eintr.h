// retryOnEintr: repeats a system call for as long as it fails with EINTR; every other result,
// success or failure, is given back as the call gave it (errno untouched).
#pragma once

#include <cerrno>

namespace velmora {

template <typename Call>
auto retryOnEintr(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

}  // namespace velmora
