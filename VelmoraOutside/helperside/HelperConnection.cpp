#include "VelmoraOutside/helperside/HelperConnection.h"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "VelmoraOutside/helperside/ConnectionDeadline.h"
#include "VelmoraOutside/helperside/FrameBudget.h"
#include "VelmoraOutside/helperside/PeerCheck.h"
#include "VelmoraOutside/helperwork/HelperWork.h"
#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/messages/HelperVersion.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/LocalSocket.h"

namespace velmora {

namespace HelperConnection {
namespace {

using Socket = asio::local::stream_protocol::socket;

enum class Progress { done, wouldBlock, failed };

// The progress of a transfer that moved nothing.
Progress progressOf(const LocalSocket::Transfer& transfer) {
  return transfer.outcome == LocalSocket::Transfer::Outcome::wouldWait ? Progress::wouldBlock
                                                                       : Progress::failed;
}

// One connection's descriptor. Most peers have sent their whole request by the time it is
// accepted and take the whole reply at once, so the connection first reads and writes without
// waiting; only when it would have to wait does it register with the pool's reactor and wait
// asynchronously, holding no thread, and only then is its deadline watched.
class Connection {
 public:
  Connection(UniqueFd fd, ConnectionDeadline::Clock::time_point deadline)
      : descriptor_(fd.get()), fd_(std::move(fd)), deadline_(deadline) {}

  // The time by which the current wait for the peer must be over: reads and writes still
  // waiting then fail. Absent: no limit.
  void setDeadline(std::optional<ConnectionDeadline::Clock::time_point> deadline) {
    watch_.reset();
    deadline_ = deadline;
  }
  bool pastDeadline() const {
    return deadline_ &&
           (ConnectionDeadline::Clock::now() >= *deadline_ || (watch_ && watch_->passed()));
  }

  // True when the peer has closed its end or the connection has failed (nothing is consumed).
  bool peerIsGone() const { return LocalSocket::peerHasGone(descriptor_); }

  // Fills `size` bytes at `into`; false on end of stream or error. Each time the socket has
  // bytes, takes as many as it has.
  asio::awaitable<bool> readExactly(std::uint8_t* into, std::size_t size) {
    std::size_t have = 0;
    for (;;) {
      const Progress progress = readAvailable(into, size, have);
      if (progress != Progress::wouldBlock) co_return progress == Progress::done;
      if (!(co_await waitUntilReady(Socket::wait_read))) co_return false;
    }
  }

  // Writes all of `header` then `payload`; false when the peer did not take it all.
  asio::awaitable<bool> writeAll(const HelperWire::FrameHeader& header, const Bytes& payload) {
    std::size_t written = 0;
    // Each time the socket can take more, as much as it takes: one wake-up per socket buffer
    // drained by the peer, however large the reply.
    for (;;) {
      const Progress progress = writeAvailable(header, payload, written);
      if (progress != Progress::wouldBlock) co_return progress == Progress::done;
      if (!(co_await waitUntilReady(Socket::wait_write))) co_return false;
    }
  }

  // Calls `departed` once the peer has left: it has closed its end (or shut down its writing),
  // written anything more, or the connection has failed; never once stopWatching() has been
  // called. REQUIRES: the calling coroutine's executor runs one handler at a time, and every
  // later use of the connection is on it; called at most once.
  asio::awaitable<void> watchDeparture(std::function<void()> departed) {
    if (!socket_ && !(co_await becomeAsync())) {
      departed();
      co_return;
    }
    const auto executor = co_await asio::this_coro::executor;
    auto byte = std::make_shared<std::uint8_t>();
    auto handler = [byte, departed = std::move(departed)](const asio::error_code& error,
                                                          std::size_t) {
      if (error != asio::error::operation_aborted) departed();
    };
    socket_->async_read_some(asio::buffer(byte.get(), 1),
                             asio::bind_executor(executor, std::move(handler)));
  }
  void stopWatching() {
    if (!socket_) return;
    asio::error_code ignored;
    socket_->cancel(ignored);
  }

  // The descriptors the peer passed with what has been read so far, and whether some could not
  // be taken; the connection holds none of them afterwards.
  LocalSocket::Passed takePassed() { return std::exchange(passed_, LocalSocket::Passed{}); }

 private:
  Progress readAvailable(std::uint8_t* into, std::size_t size, std::size_t& have) {
    while (have < size) {
      const auto transfer =
          LocalSocket::receiveWithoutWaiting(descriptor_, into + have, size - have, passed_);
      if (transfer.outcome != LocalSocket::Transfer::Outcome::moved) return progressOf(transfer);
      have += transfer.bytes;
    }
    return Progress::done;
  }

  Progress writeAvailable(const HelperWire::FrameHeader& header, const Bytes& payload,
                          std::size_t& written) {
    const std::size_t total = header.size() + payload.size();
    const std::span<const std::uint8_t> frame[2] = {header, payload};
    while (written < total) {
      const std::size_t inHeader = std::min(written, header.size());
      const auto transfer = LocalSocket::sendWithoutWaiting(descriptor_, frame[0].subspan(inHeader),
                                                            frame[1].subspan(written - inHeader));
      if (transfer.outcome != LocalSocket::Transfer::Outcome::moved) return progressOf(transfer);
      written += transfer.bytes;
    }
    return Progress::done;
  }

  // Waits until the socket is ready for `what`, holding no thread, with the deadline watched;
  // false when waiting failed (the deadline shuts the socket down, which ends the wait as ready).
  // REQUIRES: the last transfer found the socket not ready, so that readiness is news.
  asio::awaitable<bool> waitUntilReady(Socket::wait_type what) {
    if (!socket_ && !(co_await becomeAsync())) co_return false;
    watchDeadline();
    asio::error_code error;
    co_await socket_->async_wait(what, asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
  }

  // Arms the watch of the deadline, if there is one, before the connection waits for its peer.
  void watchDeadline() {
    if (deadline_ && !watch_) watch_.emplace(descriptor_, *deadline_);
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

  const int descriptor_;  // held by fd_ or, once the connection waits, by socket_
  UniqueFd fd_;
  std::optional<Socket> socket_;
  std::optional<ConnectionDeadline::Clock::time_point> deadline_;
  LocalSocket::Passed passed_;
  std::optional<ConnectionDeadline> watch_;  // declared last: it goes before the descriptor
};

// One request frame's payload, with the share of the frame budget it holds.
struct Frame {
  Bytes payload;
  FrameBudget::Share share;
};

// Waits until `share` covers a frame buffer of `bytes` bytes; false when the connection's deadline
// passes or its peer goes away first. Holds no thread while it waits.
asio::awaitable<bool> waitForBudget(Connection& connection, FrameBudget::Share& share,
                                    std::size_t bytes) {
  auto pause = std::chrono::milliseconds(5);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!share.cover(bytes)) {
    if (connection.pastDeadline() || connection.peerIsGone()) co_return false;
    timer.expires_after(pause);
    asio::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    pause = std::min(2 * pause, std::chrono::milliseconds(200));
  }
  co_return true;
}

// One request frame, its payload read into a buffer that grows as the bytes arrive and that
// takes its share of the frame budget before it grows beyond FrameBudget::uncounted bytes. The
// bound of HelperWire::read is checked before any payload byte is read.
asio::awaitable<std::optional<Frame>> readFrame(Connection& connection) {
  HelperWire::FrameHeader header{};
  if (!(co_await connection.readExactly(header.data(), header.size()))) co_return std::nullopt;
  const std::uint32_t n = HelperWire::payloadLength(header);
  if (n > HelperWire::maxPayload) co_return std::nullopt;
  Frame frame;
  Bytes& payload = frame.payload;
  std::size_t have = 0;
  while (have < n || payload.capacity() < n + HelperWire::readSlack) {
    const std::size_t capacity = HelperWire::frameCapacityAfter(payload.capacity(), n);
    if (capacity > FrameBudget::uncounted &&
        !(co_await waitForBudget(connection, frame.share, n + HelperWire::readSlack))) {
      co_return std::nullopt;
    }
    payload.reserve(capacity);
    payload.resize(std::min<std::size_t>(n, capacity));
    if (!(co_await connection.readExactly(payload.data() + have, payload.size() - have))) {
      co_return std::nullopt;
    }
    have = payload.size();
  }
  co_return frame;
}

asio::awaitable<bool> writeFrame(Connection& connection, const Bytes& payload) {
  const auto header = HelperWire::frameHeader(static_cast<std::uint32_t>(payload.size()));
  co_return co_await connection.writeAll(header, payload);
}

// Writes `reply` as one frame, which the peer has `timeLimit` to take.
asio::awaitable<void> writeReply(Connection& connection, const HelperReply& reply,
                                 ConnectionDeadline::Clock::duration timeLimit) {
  Bytes encoded;
  if (!reply.encodeInto(encoded) || encoded.size() > UINT32_MAX) co_return;
  connection.setDeadline(ConnectionDeadline::Clock::now() + timeLimit);
  co_await writeFrame(connection, encoded);
}

// A streaming run's listener: each piece of output goes out as one frame with `continues`, which
// the peer has `timeLimit` to take.
class FrameListener : public HelperWork::RunListener {
 public:
  // An attached run's first frame: the tool has its descriptors.
  asio::awaitable<bool> started() override {
    Bytes encoded;
    if (!HelperReply{.continues = true, .attached = true}.encodeInto(encoded)) co_return false;
    co_return co_await writeTimed(encoded);
  }

  FrameListener(Connection& connection, ConnectionDeadline::Clock::duration timeLimit)
      : connection_(connection), timeLimit_(timeLimit) {}

  asio::awaitable<bool> take(RunStream stream, std::span<const std::uint8_t> bytes) override {
    // The piece's buffer goes into the frame and back out of it, so that no frame allocates.
    Bytes& buffer = stream == RunStream::output ? outputBuffer_ : errorsBuffer_;
    std::optional<Bytes>& member = stream == RunStream::output ? frame_.data : frame_.errorData;
    buffer.assign(bytes.begin(), bytes.end());
    member = std::move(buffer);
    const bool encoded = frame_.encodeInto(encoded_);
    buffer = std::move(*member);
    member.reset();
    if (!encoded) co_return false;
    co_return co_await writeTimed(encoded_);
  }

 private:
  // Writes one frame, which the peer has `timeLimit_` to take.
  asio::awaitable<bool> writeTimed(const Bytes& payload) {
    connection_.setDeadline(ConnectionDeadline::Clock::now() + timeLimit_);
    const bool written = co_await writeFrame(connection_, payload);
    connection_.setDeadline(std::nullopt);
    co_return written;
  }

  Connection& connection_;
  const ConnectionDeadline::Clock::duration timeLimit_;
  HelperReply frame_{.continues = true};
  Bytes outputBuffer_;  // the buffers of the pieces and of their frame, kept from frame to frame
  Bytes errorsBuffer_;
  Bytes encoded_;
};

// Answers a streaming run: its output as it comes, then the final reply. The peer's leaving
// stops the run. An attached run (`attached` holding its streams) first tells that its tool has
// started. Runs on an executor of its own that runs one handler at a time.
asio::awaitable<void> serveStreaming(Connection& connection, HelperRequest::Run request,
                                     ConnectionDeadline::Clock::duration timeLimit,
                                     std::optional<HelperWork::AttachedStreams> attached) {
  auto stopper = std::make_shared<HelperWork::RunStopper>();
  // Named, not a temporary of the co_await: g++ 12 destroys those twice.
  std::function<void()> departed = [stopper] { stopper->stop(); };
  co_await connection.watchDeparture(std::move(departed));
  FrameListener listener(connection, timeLimit);
  auto result = attached
                    ? co_await HelperWork::runAttached(std::move(request.run), std::move(*attached),
                                                       request.separatesErrors, listener, stopper)
                    : co_await HelperWork::runStreaming(std::move(request.run),
                                                        request.separatesErrors, listener, stopper);
  connection.stopWatching();
  // The run reply, but for the output the frames before it have carried.
  HelperReply reply = HelperWork::runReply(std::move(result));
  reply.data.reset();
  co_await writeReply(connection, reply, timeLimit);
}

// The streams of the attached run `request` from the descriptors its peer passed with it, each
// becoming the tool's descriptor its `attaches` names in the same order; absent when they do not
// make one (a run without `more`, a count that differs, a number other than 0, 1 or 2 or one
// named twice, descriptors cut short), which leaves all of them closed.
std::optional<HelperWork::AttachedStreams> attachedStreams(const HelperRequest::Run& request,
                                                           LocalSocket::Passed passed) {
  if (!request.more || passed.cutShort || passed.descriptors.size() != request.attaches.size()) {
    return std::nullopt;
  }
  HelperWork::AttachedStreams streams;
  for (std::size_t n = 0; n < passed.descriptors.size(); ++n) {
    const int number = request.attaches[n];
    UniqueFd* slot = number == 0   ? &streams.input
                     : number == 1 ? &streams.output
                     : number == 2 ? &streams.errors
                                   : nullptr;
    if (slot == nullptr || *slot) return std::nullopt;
    *slot = std::move(passed.descriptors[n]);
  }
  return streams;
}

// Whether `request` is a hello from a newer application's side than a helper of `version`.
bool comesFromNewerSide(const HelperRequest& request, const std::string& version) {
  const auto* hello = std::get_if<HelperRequest::Hello>(&request.value);
  return hello != nullptr && hello->version && HelperVersion::isOlder(version, *hello->version);
}

}  // namespace

asio::awaitable<void> serve(UniqueFd fd, bool checksPeers, std::string version,
                            ConnectionDeadline::Clock::duration timeLimit,
                            std::shared_ptr<HelperLifetime> lifetime) {
  const auto frameDeadline = ConnectionDeadline::Clock::now() + timeLimit;
  if (checksPeers && !(co_await PeerCheck::isTrusted(fd.get()))) co_return;
  Connection connection(std::move(fd), frameDeadline);

  auto frame = co_await readFrame(connection);
  // Whatever came passed with the request's frame; closed on every way out but an attached run.
  LocalSocket::Passed passed = connection.takePassed();
  const bool late = connection.pastDeadline();  // then its socket may be shut down already
  connection.setDeadline(std::nullopt);         // the answer takes as long as it takes
  if (!frame || late) co_return;
  auto request = HelperRequest::decode(frame->payload);
  if (!request) co_return;
  // Only a peer signed by the team may make the helper end early.
  if (lifetime && checksPeers && comesFromNewerSide(*request, version)) lifetime->giveWay();
  frame.reset();  // gives the frame's share of the budget back

  auto* run = std::get_if<HelperRequest::Run>(&request->value);
  const bool passedAny = !passed.descriptors.empty() || passed.cutShort;
  if (run != nullptr && (passedAny || !run->attaches.empty())) {
    auto streams = attachedStreams(*run, std::move(passed));
    if (!streams) {
      co_await writeReply(connection, HelperWork::runReply(std::nullopt), timeLimit);
      co_return;
    }
    co_await asio::co_spawn(
        asio::make_strand(co_await asio::this_coro::executor),
        serveStreaming(connection, std::move(*run), timeLimit, std::move(streams)),
        asio::use_awaitable);
    co_return;
  }
  if (passedAny) co_return;  // descriptors belong to an attached run only
  if (run != nullptr && run->more) {
    co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                            serveStreaming(connection, std::move(*run), timeLimit, std::nullopt),
                            asio::use_awaitable);
    co_return;
  }

  HelperReply reply = co_await HelperWork::answer(std::move(*request), std::move(version));
  Bytes encoded;
  if (!reply.encodeInto(encoded) || encoded.size() > UINT32_MAX) co_return;
  reply = HelperReply{};
  connection.setDeadline(ConnectionDeadline::Clock::now() + timeLimit);
  co_await writeFrame(connection, encoded);
}

}  // namespace HelperConnection

}  // namespace velmora
