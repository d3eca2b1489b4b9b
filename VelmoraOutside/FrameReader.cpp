#include "VelmoraOutside/FrameReader.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <utility>

namespace velmora {

// Shared with the deadline's waiting handler, which may run after the reader has gone.
struct FrameReader::State {
  State(const asio::any_io_executor& executor, UniqueFd connection)
      : stream(executor), deadline(executor) {
    asio::error_code error;
    stream.assign(connection.get(), error);
    if (!error) connection.release();  // `stream` closes it
  }

  asio::posix::stream_descriptor stream;
  asio::steady_timer deadline;
  std::uint64_t frame = 0;  // the number of the frame being read; the deadline is for it alone
};

FrameReader::FrameReader(asio::any_io_executor executor, UniqueFd connection)
    : state_(std::make_shared<State>(executor, std::move(connection))) {}

FrameReader::~FrameReader() {
  ++state_->frame;
  state_->deadline.cancel();
}

asio::awaitable<bool> FrameReader::readExactly(std::uint8_t* into, std::size_t size) {
  // Each step takes all that has arrived, up to the rest: asio's own conditions would stop every
  // step at 64 KiB, and a large frame would pay an event loop turn for each.
  const auto rest = [size](const asio::error_code& failed, std::size_t done) -> std::size_t {
    return failed ? 0 : size - done;
  };
  // An empty slot: the caller's cancellation is not this read's.
  asio::error_code error;
  const std::size_t read = co_await asio::async_read(
      state_->stream, asio::buffer(into, size), rest,
      asio::bind_cancellation_slot(asio::cancellation_slot(),
                                   asio::redirect_error(asio::use_awaitable, error)));
  co_return !error && read == size;
}

asio::awaitable<std::optional<Bytes>> FrameReader::next(HelperWire::Deadline deadline) {
  State& state = *state_;
  if (!state.stream.is_open()) co_return std::nullopt;
  const std::uint64_t frame = ++state.frame;
  state.deadline.expires_at(deadline);
  state.deadline.async_wait([shared = state_, frame](const asio::error_code& error) {
    if (!error && shared->frame == frame) shared->stream.cancel();
  });

  std::optional<Bytes> payload;
  HelperWire::FrameHeader header{};
  if (co_await readExactly(header.data(), header.size())) {
    const std::uint32_t length = HelperWire::payloadLength(header);
    if (length <= HelperWire::maxPayload) {
      payload.emplace();
      for (auto part = HelperWire::nextPayloadPart(*payload, length); !part.empty();
           part = HelperWire::nextPayloadPart(*payload, length)) {
        if (!(co_await readExactly(part.data(), part.size()))) {
          payload.reset();
          break;
        }
      }
    }
  }
  ++state.frame;
  state.deadline.cancel();
  if (!payload) {
    asio::error_code ignored;
    state.stream.close(ignored);  // what is left of a frame cut short is no frame
  }
  co_return payload;
}

}  // namespace velmora
