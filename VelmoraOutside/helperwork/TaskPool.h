// TaskPool: the process-wide pool on which asynchronous work runs (connection tasks, tool
// runs, their timers and pipes). Made on first use; lives until the process ends.
#pragma once

#include <asio/thread_pool.hpp>

namespace velmora {

namespace TaskPool {

asio::thread_pool& shared();

}  // namespace TaskPool

}  // namespace velmora
