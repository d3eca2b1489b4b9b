#include "VelmoraOutside/HelperClient.h"

#include <simdjson.h>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/FrameReader.h"
#include "VelmoraOutside/HelperDiagnosis.h"
#include "VelmoraOutside/WorkerPool.h"
#include "VelmoraOutside/messages/HelperExchange.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/NeverDestroyed.h"
#include "VelmoraOutside/platform/Sandbox.h"
#include "VelmoraOutside/platform/UserDatabase.h"
#include "VelmoraOutside/platform/Workspace.h"

namespace velmora {

namespace {

constexpr int kRetries = 20;
constexpr std::chrono::milliseconds kPause{250};
// Workers for exchanges and starts: enough for many waits at once, none while nothing is sent.
constexpr std::size_t kMaxWorkers = 64;
constexpr std::chrono::seconds kWorkerIdleLifetime{10};

// Decoding uses the JSON library's static state, which is torn down at exit while workers may
// still be at work. Decodes hold this gate shared; at exit it is closed, after the decodes under
// way, before that state goes; later decodes give nothing.
struct DecodeGate {
  std::shared_mutex lock;
  bool closed = false;
};

DecodeGate& decodeGate() {
  // Never destroyed: workers may read it during exit.
  static NeverDestroyed<DecodeGate> gate;
  return *gate;
}

void closeDecodeGateAtExit() {
  auto& gate = decodeGate();
  std::unique_lock guard(gate.lock);
  gate.closed = true;
}

WorkerPool& workers() {
  static auto* pool = [] {
    // Made ready before the gate's closing is registered, the JSON library's state is torn
    // down only after the gate has closed.
    simdjson::get_active_implementation()->name();
    decodeGate();
    std::atexit(closeDecodeGateAtExit);
    // Never destroyed: a worker may still wait on a socket while the process exits.
    return new WorkerPool("Velmora Client", kMaxWorkers, kWorkerIdleLifetime);
  }();
  return *pool;
}

std::optional<HelperReply> decode(Bytes&& frame) {
  auto& gate = decodeGate();
  std::shared_lock guard(gate.lock);
  if (gate.closed) return std::nullopt;
  return HelperReply::decode(std::move(frame));
}

// A job of onWorkers: the work, and the awaiting coroutine's handler with the executor it is
// resumed through.
template <typename Result, typename Handler, typename Executor>
struct WorkerJob {
  std::function<Result()> work;
  Handler handler;
  Executor executor;
};

// Runs `work` on the client's workers and resumes the awaiting coroutine with its result,
// exactly once, through the coroutine's own executor.
template <typename Result>
asio::awaitable<Result> onWorkers(std::function<Result()> work) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [](auto handler, std::function<Result()> jobWork) {
        // Tracked as the executor's outstanding work, so that an event loop with nothing else
        // to do keeps running until the result is back.
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        using Job = WorkerJob<Result, decltype(handler), decltype(executor)>;
        auto job =
            std::make_shared<Job>(Job{std::move(jobWork), std::move(handler), std::move(executor)});
        workers().submit([job] {
          Result result = job->work();
          asio::post(job->executor, [job, result = std::move(result)]() mutable {
            std::move(job->handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(work));
}

// Replies up to this size are decoded on the caller's thread; larger ones on the client's
// workers, so that decoding a large reply never holds an event loop's thread for long.
constexpr std::size_t kDecodedHere = 64 * 1024;

// The moment by which an exchange begun now with `timeout` must be done.
HelperWire::Deadline deadlineOf(double timeout) {
  return std::chrono::steady_clock::now() +
         std::chrono::seconds(HelperClient::receiveTimeoutSeconds(timeout));
}

// The one reply frame on `connection`, read on the calling coroutine's executor (a strand); the
// connection is closed by the time it returns.
asio::awaitable<std::optional<Bytes>> readReply(UniqueFd connection,
                                                HelperWire::Deadline deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);  // the caller's cancellation ends nothing
  FrameReader frames(co_await asio::this_coro::executor, std::move(connection));
  co_return co_await frames.next(deadline);
}

// Waits kPause, unless the calling coroutine has been cancelled: then it returns at once.
asio::awaitable<void> pause(asio::steady_timer& timer) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  timer.expires_after(kPause);
  asio::error_code endedEarly;  // a cancelled pause just ends
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, endedEarly));
}

// Where this process meets the helper: in a Flatpak, the application's folder in the runtime
// folder; otherwise the socket in its home folder as the platform reports it (inside a
// container sandbox, the container's data folder itself).
std::string ownSocketPath() {
  if (Sandbox::kind() == Sandbox::Kind::flatpak) {
    return HelperWire::flatpakSocketPath(Sandbox::runtimeFolder().value_or(""));
  }
  return HelperWire::socketPath(UserDatabase::processHome(), Sandbox::isSandboxed());
}

// `request` as this side sends it: a `hello` says this build's version (unless it says one of its
// own), so that an older helper gives way to the newer one once it is idle.
HelperRequest announced(HelperRequest request) {
  if (auto* hello = std::get_if<HelperRequest::Hello>(&request.value); hello && !hello->version) {
    hello->version = std::string(VelmoraBuild::version);
  }
  return request;
}

bool isRepeatable(const HelperRequest& request) {
  return !std::holds_alternative<HelperRequest::Run>(request.value);
}

// The replies on `connection` to a streaming request, read on the calling coroutine's executor
// (a strand): each frame that says more follows goes to `onFrame`; the final reply is given
// back, or absent when a frame does not come within `frameLimit` of the previous one, the
// connection ends or fails, or a frame is no reply. With `attached`, the first frame must say
// `attached` (and is not handed on); on any other the connection is closed and nothing given.
asio::awaitable<std::optional<HelperReply>> readReplies(
    UniqueFd connection, std::chrono::seconds frameLimit,
    const std::function<void(HelperReply)>& onFrame, bool attached) {
  co_await asio::this_coro::throw_if_cancelled(false);  // the caller's cancellation ends nothing
  FrameReader frames(co_await asio::this_coro::executor, std::move(connection));
  bool first = true;
  for (;;) {
    auto payload = co_await frames.next(std::chrono::steady_clock::now() + frameLimit);
    if (!payload) co_return std::nullopt;
    auto reply = decode(std::move(*payload));
    if (std::exchange(first, false) && attached) {
      if (!reply || !reply->continues.value_or(false) || !reply->attached.value_or(false)) {
        co_return std::nullopt;
      }
      continue;
    }
    if (!reply || !reply->continues.value_or(false)) co_return reply;
    onFrame(std::move(*reply));
  }
}

}  // namespace

HelperClient::HelperClient(std::string socketPath, bool launches, bool checksPeer)
    : socketPath_(std::move(socketPath)), launches_(launches), checksPeer_(checksPeer) {}

const HelperClient& HelperClient::shared() {
  // Never destroyed: sends may be under way while the process exits.
  static const NeverDestroyed<HelperClient> client(
      ownSocketPath(), /*launches=*/Sandbox::isSandboxed(), /*checksPeer=*/true);
  return *client;
}

std::int64_t HelperClient::receiveTimeoutSeconds(double timeout) {
  if (std::isnan(timeout) || timeout < 1) return 1;
  if (timeout >= static_cast<double>(maxReceiveTimeoutSeconds)) return maxReceiveTimeoutSeconds;
  return static_cast<std::int64_t>(timeout);
}

HelperClient::Attempt HelperClient::exchangeNow(const Bytes& request, double timeout) const {
  // The socket is closed by the time the exchange returns, before the reply is decoded.
  auto outcome =
      HelperExchange::exchange(socketPath_, request, receiveTimeoutSeconds(timeout), checksPeer_);
  Attempt attempt;
  attempt.wroteRequest = outcome.wroteRequest();
  attempt.unanswered = outcome.reached == HelperExchange::Step::notWritten ||
                       outcome.reached == HelperExchange::Step::noReply;
  if (outcome.reply) attempt.reply = decode(std::move(*outcome.reply));
  return attempt;
}

HelperClient::Attempt HelperClient::openingOf(HelperExchange::Opened opened) {
  Attempt attempt;
  attempt.wroteRequest = opened.reached == HelperExchange::Step::noReply;
  attempt.unanswered = opened.reached == HelperExchange::Step::notWritten;
  if (opened.connection) {
    attempt.connection = std::make_shared<UniqueFd>(std::move(opened.connection));
  }
  return attempt;
}

asio::awaitable<HelperClient::Attempt> HelperClient::exchange(const Bytes& request,
                                                              double timeout) const {
  const auto deadline = deadlineOf(timeout);
  Attempt attempt = co_await open(request, deadline);
  if (!attempt.connection) co_return attempt;
  // Named, not temporaries of the co_await: g++ 12 destroys those twice.
  const auto executor = co_await asio::this_coro::executor;
  auto reading = readReply(std::move(*attempt.connection), deadline);
  attempt.connection.reset();
  // The connection is closed once the reading has ended, before the reply is decoded.
  std::optional<Bytes> payload =
      co_await asio::co_spawn(asio::make_strand(executor), std::move(reading), asio::use_awaitable);
  if (!payload) {
    attempt.unanswered = true;
    co_return attempt;
  }
  if (payload->size() <= kDecodedHere) {
    attempt.reply = decode(std::move(*payload));
  } else {
    auto frame = std::make_shared<Bytes>(std::move(*payload));
    auto decoding =
        onWorkers<std::optional<HelperReply>>([frame] { return decode(std::move(*frame)); });
    attempt.reply = co_await std::move(decoding);
  }
  co_return attempt;
}

asio::awaitable<HelperClient::Attempt> HelperClient::open(const Bytes& request,
                                                          HelperWire::Deadline deadline,
                                                          std::span<const int> passing) const {
  if (!passing.empty()) {
    // Named, not a temporary of the co_await: g++ 12 destroys those twice.
    auto opening = onWorkers<Attempt>([this, &request, deadline, passing] {
      return openingOf(
          HelperExchange::openPassing(socketPath_, request, passing, deadline, checksPeer_));
    });
    co_return co_await std::move(opening);
  }
  auto started = HelperExchange::startOpen(socketPath_, request, deadline, checksPeer_);
  if (!started.mustWait) {
    co_return openingOf(HelperExchange::Opened{started.reached, std::move(started.connection)});
  }
  // What waits goes to the client's threads. `request` lives in the awaiting coroutine's frame,
  // which stays until it is resumed.
  auto waiting = std::make_shared<HelperExchange::Started>(std::move(started));
  // Named, not a temporary of the co_await: g++ 12 destroys those twice.
  auto finishing = onWorkers<Attempt>([this, &request, deadline, waiting] {
    return openingOf(HelperExchange::finishOpen(std::move(*waiting), socketPath_, request, deadline,
                                                checksPeer_));
  });
  co_return co_await std::move(finishing);
}

asio::awaitable<bool> HelperClient::refusedAfter(const Attempt& attempt) const {
  if (!attempt.unanswered) co_return false;
  co_return co_await onWorkers<bool>([this] { return HelperDiagnoses::refusesThisProgram(*this); });
}

asio::awaitable<Workspace::Launch> HelperClient::openHelper() {
  // The helper takes its bus name only once it holds its instance lock and listens on its
  // socket, and keeps both while it lives: a name with an owner stands for a helper that is
  // running (see helper/main.cpp). The lock itself is not touched, so a helper that is just
  // starting is never disturbed.
  return onWorkers<Workspace::Launch>(
      [] { return Workspace::launch(VelmoraBuild::helperBundleID); });
}

std::optional<HelperReply> HelperClient::sendNow(const HelperRequest& request,
                                                 double timeout) const {
  const auto encoded = announced(request).encode();
  if (!encoded) return std::nullopt;
  return exchangeNow(*encoded, timeout).reply;
}

asio::awaitable<std::optional<HelperReply>> HelperClient::send(HelperRequest request,
                                                               double timeout) const {
  // The caller's cancellation skips pauses but must not end the attempts: awaits do not throw
  // for it while this call runs, and are set back as they were afterwards.
  const bool throwsIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<HelperReply> reply = co_await sendWithRetries(request, timeout);
  co_await asio::this_coro::throw_if_cancelled(throwsIfCancelled);
  co_return std::move(reply);
}

asio::awaitable<std::optional<HelperReply>> HelperClient::sendStreaming(
    HelperRequest request, double timeout, std::function<void(HelperReply)> onFrame) const {
  const bool throwsIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<HelperReply> reply = co_await streamWithRetries(request, timeout, onFrame);
  co_await asio::this_coro::throw_if_cancelled(throwsIfCancelled);
  co_return std::move(reply);
}

asio::awaitable<std::optional<HelperReply>> HelperClient::sendAttached(
    HelperRequest request, std::vector<UniqueFd> descriptors, double timeout,
    std::function<void(HelperReply)> onFrame) const {
  const bool throwsIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<HelperReply> reply =
      co_await streamWithRetries(request, timeout, onFrame, std::move(descriptors));
  co_await asio::this_coro::throw_if_cancelled(throwsIfCancelled);
  co_return std::move(reply);
}

asio::awaitable<std::optional<HelperReply>> HelperClient::streamWithRetries(
    const HelperRequest& request, double timeout, const std::function<void(HelperReply)>& onFrame,
    std::vector<UniqueFd> passing) const {
  const bool attached = !passing.empty();
  std::vector<int> descriptors;
  for (const UniqueFd& fd : passing)
    descriptors.push_back(fd.get());
  const auto encoded = announced(request).encode();
  if (!encoded) co_return std::nullopt;
  Attempt opening =
      co_await reach(*encoded, /*repeatable=*/false, /*opens=*/true, timeout, descriptors);
  passing.clear();  // the helper has its own now, or will never have them
  if (!opening.connection) co_return std::nullopt;

  // The request is written: from here on, whatever happens, it is never written again. The
  // frames are read, and handed on, on a strand of the caller's executor as they arrive.
  const auto executor = co_await asio::this_coro::executor;
  // Named, not temporaries of the co_await: g++ 12 destroys those twice.
  auto reading =
      readReplies(std::move(*opening.connection),
                  std::chrono::seconds(receiveTimeoutSeconds(timeout)), onFrame, attached);
  co_return co_await asio::co_spawn(asio::make_strand(executor), std::move(reading),
                                    asio::use_awaitable);
}

asio::awaitable<std::optional<HelperReply>> HelperClient::sendWithRetries(
    const HelperRequest& request, double timeout) const {
  const auto encoded = announced(request).encode();
  if (!encoded) co_return std::nullopt;
  Attempt attempt = co_await reach(*encoded, isRepeatable(request), /*opens=*/false, timeout);
  co_return std::move(attempt.reply);
}

asio::awaitable<HelperClient::Attempt> HelperClient::reach(const Bytes& request, bool repeatable,
                                                           bool opens, double timeout,
                                                           std::span<const int> passing) const {
  const auto attemptOnce = [&] {
    return opens ? open(request, deadlineOf(timeout), passing) : exchange(request, timeout);
  };
  Attempt attempt = co_await attemptOnce();
  if (attempt.reachedHelper()) co_return attempt;
  if (!launches_) co_return attempt;
  if (attempt.wroteRequest && !repeatable) co_return attempt;
  Workspace::Launch launch = co_await openHelper();
  if (launch == Workspace::Launch::failed) co_return attempt;
  // A helper that refuses this program refuses every retry as well. It is asked once, after the
  // first attempt a peer left unanswered.
  bool asked = attempt.unanswered;
  if (co_await refusedAfter(attempt)) co_return attempt;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int retry = 0; retry < kRetries; ++retry) {
    // The bus confirms a start only once the helper owns its name, which it takes when it
    // serves: nothing to wait for then.
    if (launch != Workspace::Launch::started) co_await pause(timer);
    attempt = co_await attemptOnce();
    if (attempt.reachedHelper()) co_return attempt;
    if (attempt.wroteRequest && !repeatable) co_return attempt;
    if (!asked && attempt.unanswered) {
      asked = true;
      if (co_await refusedAfter(attempt)) co_return attempt;
    }
    // A helper that was ending when it was asked for has its name until it is gone; asked for
    // again, it is started anew once it has.
    if (retry + 1 < kRetries) launch = co_await openHelper();
  }
  co_return attempt;
}

}  // namespace velmora
