#include "VelmoraOutside/helperwork/HelperWork.h"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>
#include <variant>

namespace velmora {

namespace HelperWork {
namespace {

// How many file queries are worked on at once; more wait their turn. A query may wait in the
// file system for as long as it likes (a stalled network mount, a user database that does not
// answer): it holds one of these threads, never one of the task pool's.
constexpr std::size_t kFileThreads = 4;

// At exit no further file query starts. One still waiting in the file system is not waited for:
// it may never return.
void stopFileThreadsAtExit();

asio::thread_pool& fileThreads() {
  // Never destroyed: a thread may still be in the file system while the process exits.
  static auto* pool = [] {
    auto* made = new asio::thread_pool(kFileThreads);
    std::atexit(stopFileThreadsAtExit);
    return made;
  }();
  return *pool;
}

void stopFileThreadsAtExit() {
  fileThreads().stop();
}

template <typename... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <typename... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

HelperReply failure(std::string_view text) {
  HelperReply reply;
  reply.error = std::string(text);
  return reply;
}

HelperReply fileReply(HelperRequest::Read request) {
  auto bytes = read(request.path, request.limit, request.tail);
  if (!bytes) return failure(HelperReply::kNotRead);
  HelperReply reply;
  reply.data = std::move(*bytes);
  return reply;
}

HelperReply fileReply(HelperRequest::List request) {
  auto entries = list(request.path);
  if (!entries) return failure(HelperReply::kNotListed);
  HelperReply reply;
  reply.entries = std::move(*entries);
  return reply;
}

HelperReply fileReply(HelperRequest::Stat request) {
  auto info = stat(request.path);
  if (!info) return failure(HelperReply::kMissing);
  HelperReply reply;
  reply.info = std::move(*info);
  return reply;
}

// The login PATH may take a shell's start to learn: a file thread's work too.
HelperReply fileReply(HelperRequest::Tools) {
  HelperReply reply;
  reply.tools = toolPaths();
  return reply;
}

// `reply`, as an operation to await.
asio::awaitable<HelperReply> ready(HelperReply reply) {
  co_return reply;
}

asio::awaitable<HelperReply> runAnswer(HelperRequest::Run request) {
  // An attached run's descriptors come with its connection, which answers it.
  if (!request.attaches.empty()) co_return failure(HelperReply::kNotRun);
  auto result = co_await HelperWork::run(std::move(request.run));
  co_return runReply(std::move(result));
}

// The reply to the file query `query`, worked out when the operation runs, on the thread that
// runs it.
template <typename Query>
asio::awaitable<HelperReply> fileReplyWhenAwaited(Query query) {
  co_return fileReply(std::move(query));
}

// The reply to the file query `query`, worked out on a file thread and handed back on the
// caller's executor.
template <typename Query>
asio::awaitable<HelperReply> fileReplyOnFileThread(Query query) {
  co_return co_await asio::co_spawn(fileThreads(), fileReplyWhenAwaited(std::move(query)),
                                    asio::use_awaitable);
}

}  // namespace

HelperReply runReply(std::optional<RunResult> result) {
  if (!result) return failure(HelperReply::kNotRun);
  HelperReply reply;
  reply.status = result->status;
  reply.data = std::move(result->output);
  reply.endedBySignal = result->endedBySignal;
  if (result->stoppedBy) reply.stoppedBy = std::string(stopName(*result->stoppedBy));
  return reply;
}

asio::awaitable<HelperReply> answer(HelperRequest request, std::string version) {
  co_return co_await std::visit(
      Overloaded{
          [&](const HelperRequest::Hello&) {
            HelperReply reply;
            reply.version = std::move(version);
            return ready(std::move(reply));
          },
          [](HelperRequest::Run& r) { return runAnswer(std::move(r)); },
          [](const HelperRequest::Cancel& r) {
            HelperReply reply;
            reply.found = cancel(r.id);
            return ready(std::move(reply));
          },
          [](HelperRequest::Read& r) { return fileReplyOnFileThread(std::move(r)); },
          [](HelperRequest::List& r) { return fileReplyOnFileThread(std::move(r)); },
          [](HelperRequest::Stat& r) { return fileReplyOnFileThread(std::move(r)); },
          [](HelperRequest::Tools& r) { return fileReplyOnFileThread(std::move(r)); },
          [](const HelperRequest::Signal& r) {
            const std::optional<bool> found = signal(r.id, r.signal);
            if (!found) return ready(failure(HelperReply::kNotSignalled));
            HelperReply reply;
            reply.found = *found;
            return ready(std::move(reply));
          },
      },
      request.value);
}

}  // namespace HelperWork

}  // namespace velmora
