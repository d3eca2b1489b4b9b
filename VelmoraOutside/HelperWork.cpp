/*
 * Turns one request into one reply. A run is awaited first; every other kind is answered at once
 * by the visitor's handler for it. Where the work yields no result, the reply carries just an
 * error text.
 */
#include "VelmoraOutside/HelperWork.h"

#include <variant>

namespace HelperWork {
namespace {

// Merges several lambdas into one callable, from whose overloads std::visit picks by the request's
// kind.
template <typename... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <typename... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

HelperReply failure(const char* text) {
  HelperReply reply;
  reply.error = text;
  return reply;
}

}  // namespace

// Both parameters are taken by value, so they live in the coroutine's own frame while a run is
// awaited.
asio::awaitable<HelperReply> answer(HelperRequest request, std::string version) {
  // Handled ahead of the visitor because co_await can't stand in its plain lambdas, which return a
  // finished HelperReply.
  if (auto* r = std::get_if<HelperRequest::Run>(&request.value)) {
    auto result = co_await run(std::move(r->run));
    if (!result) co_return failure("not run");
    HelperReply reply;
    reply.status = result->status;
    reply.data = std::move(result->output);
    co_return reply;
  }
  co_return std::visit(
      Overloaded{
          [&](const HelperRequest::Hello&) {
            HelperReply reply;
            reply.version = version;
            return reply;
          },
          [](const HelperRequest::Run&) { return failure("not run"); },  // answered above
          [](const HelperRequest::Cancel& r) {
            cancel(r.id);
            return HelperReply{};
          },
          [](const HelperRequest::Read& r) {
            auto bytes = read(r.path, r.limit, r.tail);
            // Tests whether a result is present, not its size: empty bytes still make a successful
            // reply.
            if (!bytes) return failure("not read");
            HelperReply reply;
            reply.data = std::move(*bytes);
            return reply;
          },
          [](const HelperRequest::List& r) {
            auto entries = list(r.path);
            if (!entries) return failure("not listed");
            HelperReply reply;
            reply.entries = std::move(*entries);
            return reply;
          },
          [](const HelperRequest::Stat& r) {
            auto info = stat(r.path);
            if (!info) return failure("missing");
            HelperReply reply;
            reply.info = std::move(*info);
            return reply;
          },
      },
      request.value);
}

}  // namespace HelperWork
