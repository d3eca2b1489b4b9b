#include "VelmoraOutside/HelperConnection.h"

#include <sys/socket.h>
#include <sys/uio.h>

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
#include "VelmoraOutside/PeerCheck.h"
#include "VelmoraOutside/platform/Eintr.h"

namespace HelperConnection {
namespace {

using Socket = asio::local::stream_protocol::socket;

enum class Progress { done, wouldBlock, failed };

// One connection's descriptor. Most peers have sent their whole request by the time it is
// accepted and take the whole reply at once, so the connection first reads and writes without
// waiting; only when it would have to wait does it register with the pool's reactor and wait
// asynchronously, holding no thread.
class Connection {
 public:
  explicit Connection(UniqueFd fd) : fd_(std::move(fd)) {}

  // Fills `size` bytes at `into`; false on end of stream or error.
  asio::awaitable<bool> readExactly(std::uint8_t* into, std::size_t size) {
    std::size_t have = 0;
    if (!socket_) {
      const Progress progress = readAvailable(into, size, have);
      if (progress != Progress::wouldBlock) co_return progress == Progress::done;
      if (!(co_await becomeAsync())) co_return false;
    }
    asio::error_code error;
    co_await asio::async_read(*socket_, asio::buffer(into + have, size - have),
                              asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
  }

  // Writes all of `header` then `payload`; the outcome is not reported.
  asio::awaitable<void> writeAll(const HelperWire::FrameHeader& header, const Bytes& payload) {
    std::size_t written = 0;
    const std::size_t total = header.size() + payload.size();
    if (!socket_) {
      const Progress progress = writeAvailable(header, payload, written);
      if (progress != Progress::wouldBlock) co_return;
      if (!(co_await becomeAsync())) co_return;
    }
    std::array<asio::const_buffer, 2> rest = {asio::buffer(header), asio::buffer(payload)};
    std::size_t skip = written;
    for (auto& buffer : rest) {
      const std::size_t drop = std::min(skip, buffer.size());
      buffer += drop;
      skip -= drop;
    }
    asio::error_code error;  // the connection closes whatever the outcome
    if (written < total) {
      co_await asio::async_write(*socket_, rest, asio::redirect_error(asio::use_awaitable, error));
    }
  }

 private:
  Progress readAvailable(std::uint8_t* into, std::size_t size, std::size_t& have) {
    while (have < size) {
      const ssize_t n =
          retryOnEintr([&] { return ::recv(fd_.get(), into + have, size - have, MSG_DONTWAIT); });
      if (n > 0) {
        have += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::wouldBlock;
      return Progress::failed;
    }
    return Progress::done;
  }

  Progress writeAvailable(const HelperWire::FrameHeader& header, const Bytes& payload,
                          std::size_t& written) {
    const std::size_t total = header.size() + payload.size();
    while (written < total) {
      iovec parts[2];
      int count = 0;
      if (written < header.size()) {
        parts[count++] = {const_cast<std::uint8_t*>(header.data()) + written,
                          header.size() - written};
        if (!payload.empty()) {
          parts[count++] = {const_cast<std::uint8_t*>(payload.data()), payload.size()};
        }
      } else {
        const std::size_t offset = written - header.size();
        parts[count++] = {const_cast<std::uint8_t*>(payload.data()) + offset,
                          payload.size() - offset};
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n =
          retryOnEintr([&] { return ::sendmsg(fd_.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL); });
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::wouldBlock;
      return Progress::failed;
    }
    return Progress::done;
  }

  // Hands the descriptor to an asio socket on the calling coroutine's executor.
  asio::awaitable<bool> becomeAsync() {
    Socket socket(co_await asio::this_coro::executor);
    asio::error_code error;
    socket.assign(asio::local::stream_protocol(), fd_.get(), error);
    if (error) co_return false;
    fd_.release();  // the socket owns and closes it from here on
    socket_.emplace(std::move(socket));
    co_return true;
  }

  UniqueFd fd_;
  std::optional<Socket> socket_;
};

// The payload of one frame, with the bound of HelperWire::read checked before any payload
// byte is read or allocated.
asio::awaitable<std::optional<Bytes>> readFrame(Connection& connection) {
  HelperWire::FrameHeader header{};
  if (!(co_await connection.readExactly(header.data(), header.size()))) co_return std::nullopt;
  const std::uint32_t n = HelperWire::payloadLength(header);
  if (n > HelperWire::maxPayload) co_return std::nullopt;
  Bytes payload;
  payload.reserve(n + HelperWire::readSlack);
  payload.resize(n);
  if (n > 0 && !(co_await connection.readExactly(payload.data(), n))) co_return std::nullopt;
  co_return payload;
}

asio::awaitable<void> writeFrame(Connection& connection, const Bytes& payload) {
  const auto header = HelperWire::frameHeader(static_cast<std::uint32_t>(payload.size()));
  co_await connection.writeAll(header, payload);
}

}  // namespace

asio::awaitable<void> serve(UniqueFd fd, bool checksPeers, std::string version) {
  if (checksPeers && !(co_await PeerCheck::isTrusted(fd.get()))) co_return;
  Connection connection(std::move(fd));

  auto payload = co_await readFrame(connection);
  if (!payload) co_return;
  auto request = HelperRequest::decode(*payload);
  if (!request) co_return;
  payload.reset();

  HelperReply reply = co_await HelperWork::answer(std::move(*request), std::move(version));
  Bytes encoded;
  if (!reply.encodeInto(encoded) || encoded.size() > UINT32_MAX) co_return;
  reply = HelperReply{};
  co_await writeFrame(connection, encoded);
}

}  // namespace HelperConnection
