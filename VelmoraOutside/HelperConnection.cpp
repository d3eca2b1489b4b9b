#include "VelmoraOutside/HelperConnection.h"

#include <asio/buffer.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <optional>

#include "VelmoraOutside/HelperMessages.h"
#include "VelmoraOutside/HelperWire.h"
#include "VelmoraOutside/HelperWork.h"

namespace HelperConnection {
namespace {

using Socket = asio::local::stream_protocol::socket;

// The payload of one frame, with the bound of HelperWire::read checked before any payload
// byte is read or allocated.
asio::awaitable<std::optional<Bytes>> readFrame(Socket& socket) {
  asio::error_code error;
  std::array<std::uint8_t, 4> header{};
  co_await asio::async_read(socket, asio::buffer(header),
                            asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return std::nullopt;
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | header[3];
  if (n > HelperWire::maxPayload) co_return std::nullopt;
  Bytes payload;
  payload.reserve(n + HelperWire::readSlack);
  payload.resize(n);
  if (n > 0) {
    co_await asio::async_read(socket, asio::buffer(payload),
                              asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::nullopt;
  }
  co_return payload;
}

asio::awaitable<void> writeFrame(Socket& socket, const Bytes& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, 4> header = {
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  const std::array<asio::const_buffer, 2> frame = {asio::buffer(header), asio::buffer(payload)};
  asio::error_code error;  // the outcome is not used: the connection closes either way
  co_await asio::async_write(socket, frame, asio::redirect_error(asio::use_awaitable, error));
}

}  // namespace

asio::awaitable<void> serve(UniqueFd fd, bool checksPeers, std::string version) {
  if (checksPeers && !HelperWire::peerIsTrusted(fd.get())) co_return;

  Socket socket(co_await asio::this_coro::executor);
  asio::error_code error;
  socket.assign(asio::local::stream_protocol(), fd.get(), error);
  if (error) co_return;
  fd.release();  // the socket owns and closes it from here on

  auto payload = co_await readFrame(socket);
  if (!payload) co_return;
  auto request = HelperRequest::decode(*payload);
  if (!request) co_return;
  payload.reset();

  HelperReply reply = co_await HelperWork::answer(std::move(*request), std::move(version));
  Bytes encoded;
  if (!reply.encodeInto(encoded) || encoded.size() > UINT32_MAX) co_return;
  reply = HelperReply{};
  co_await writeFrame(socket, encoded);
}

}  // namespace HelperConnection
