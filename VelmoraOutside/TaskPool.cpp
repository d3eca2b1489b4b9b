#include "VelmoraOutside/TaskPool.h"

#include <algorithm>
#include <thread>

namespace TaskPool {

asio::thread_pool& shared() {
  // Never destroyed: detached tasks may still be running while the process exits.
  static auto* pool = new asio::thread_pool(std::max(4u, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace TaskPool
