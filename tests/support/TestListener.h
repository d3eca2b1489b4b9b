// TestListener: a stand-in for the helper on a socket path, for tests of the client. It
// accepts connections on a thread of its own, one at a time, treats each as its behaviour says,
// and records what it saw. The socket file is removed when the object goes away.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraOutside/platform/Bytes.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

class TestListener {
 public:
  enum class Behavior {
    closeAtOnce,    // closes each connection without reading from it
    readThenClose,  // reads the request frame, then closes without a reply
    reply,          // reads the request frame and writes `reply` as one frame
    holdOpen,       // reads the request frame and keeps the connection open, never replying
    neverRead,      // keeps each connection open without reading from it
    neverAccept,    // never accepts: its queue is kept full, so that connecting waits
    drip,           // reads the request frame, then sends the frame of `reply` a byte every 0.5 s
  };

  // Listens on `path` (its folder must exist; a file there is replaced). listening() tells
  // whether that worked.
  TestListener(std::string path, Behavior behavior, Bytes reply = {});
  ~TestListener();
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  bool listening() const { return listening_; }
  // Connections accepted so far.
  int connections() const { return connections_; }
  // The request frames read so far, in order.
  std::vector<Bytes> requests() const;
  // For each connection accepted so far whose client end is a descriptor of this same process,
  // the receive timeout set on that client end, in seconds.
  std::vector<double> clientReceiveTimeouts() const;

 private:
  void serve();
  // Sends the frame of reply_ on `fd` one byte at a time, every 0.5 s, until it is all sent,
  // the peer has gone or the listener stops; false when it stops.
  bool drip(int fd);
  void recordClientTimeout();

  const std::string path_;
  const Behavior behavior_;
  const Bytes reply_;
  bool listening_ = false;
  UniqueFd listener_;
  UniqueFd stop_;    // an event descriptor that ends serve()
  UniqueFd filler_;  // neverAccept: the connection that fills the queue
  std::atomic<int> connections_ = 0;
  mutable std::mutex lock_;  // guards the three below
  std::vector<Bytes> requests_;
  std::vector<double> timeouts_;
  std::vector<UniqueFd> held_;
  std::thread thread_;
};

}  // namespace velmora
