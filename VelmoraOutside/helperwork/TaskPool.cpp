#include "VelmoraOutside/helperwork/TaskPool.h"

#include <simdjson.h>
#include <asio/error.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace velmora {

namespace TaskPool {
namespace {

// At exit, running tasks finish their current step and no further step starts, so that no task
// runs while the program's static objects are being torn down.
void stopAtExit() {
  auto& pool = shared();
  pool.stop();
  if (!pool.get_executor().running_in_this_thread()) pool.join();
}

asio::thread_pool* makePool() {
  // The libraries that tasks call keep static state that is torn down at exit in the reverse
  // order of its making. Made ready before the pool registers its stop, it is torn down only
  // after the pool has stopped. (OpenSSL, which the helper's peer checks call on the pool, is
  // made ready while the program starts: see PeerCheck.cpp.)
  simdjson::get_active_implementation()->name();
  asio::error::get_misc_category();
  asio::error::get_netdb_category();
  asio::error::get_addrinfo_category();

  auto* pool = new asio::thread_pool(std::max(4u, 2 * std::thread::hardware_concurrency()));
  // The machinery behind every kind of event object that tasks use (and the descriptors it
  // holds) is made now, once: made on first use, it could be wanted first while the process has
  // no descriptor left, in a flood of connections.
  {
    asio::local::stream_protocol::socket socket(*pool);
    asio::posix::stream_descriptor descriptor(*pool);
    asio::steady_timer timer(*pool);
  }
  std::atexit(stopAtExit);
  return pool;
}

}  // namespace

asio::thread_pool& shared() {
  // Never destroyed: it is stopped at exit instead (see stopAtExit).
  static auto* pool = makePool();
  return *pool;
}

}  // namespace TaskPool

}  // namespace velmora
