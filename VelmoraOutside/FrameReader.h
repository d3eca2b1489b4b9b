// FrameReader: the frames of the helper's replies on one connection, read as they arrive on
// the reading coroutine's own executor, each by a deadline of its own.
//
//   FrameReader frames(strand, std::move(connection));
//   while (auto payload = co_await frames.next(deadline)) ...
//
// Waiting for a frame holds no thread. The connection is closed when the reader goes.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/Bytes.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

class FrameReader {
 public:
  // Reads from the connected socket `connection`, which it takes, on `executor`, which
  // REQUIRES that it never runs two of its handlers at once (a strand or one thread), and
  // that next() is awaited on it.
  FrameReader(asio::any_io_executor executor, UniqueFd connection);
  ~FrameReader();

  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The payload of the next frame, as HelperWire::read gives it, or absent when the whole
  // frame has not come by `deadline`, on end of stream or error, or for a declared length above
  // HelperWire::maxPayload; the connection is closed then, and every later call gives absent.
  // The caller's cancellation does not end the wait.
  asio::awaitable<std::optional<Bytes>> next(HelperWire::Deadline deadline);

 private:
  struct State;

  asio::awaitable<bool> readExactly(std::uint8_t* into, std::size_t size);

  std::shared_ptr<State> state_;
};

}  // namespace velmora
