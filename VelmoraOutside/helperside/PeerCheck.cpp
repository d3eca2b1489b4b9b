#include "VelmoraOutside/helperside/PeerCheck.h"

#include <openssl/crypto.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>

#include "VelmoraOutside/helperside/PeerJudgement.h"
#include "VelmoraOutside/helperside/TeamSignature.h"

namespace velmora {

namespace PeerCheck {
namespace {

std::atomic<int> waiting{0};

// OpenSSL's state is torn down at exit in the reverse order of its making. Made ready while the
// program starts, before the task pool on which connections check their peers can register its
// stop at exit, it is torn down only after the pool has stopped. A call that asks for nothing
// makes nothing ready (it returns at once), so one option is asked for: registering the fork
// handlers, which has no other effect here.
bool makeOpenSslReady() {
  return OPENSSL_init_crypto(OPENSSL_INIT_ATFORK, nullptr) == 1;
}
[[maybe_unused]] const bool openSslReady = makeOpenSslReady();

asio::thread_pool& lane();

// At exit, a verification under way finishes and no other starts, so that none runs while the
// program's static objects (OpenSSL's among them) are being torn down.
void stopLaneAtExit() {
  lane().stop();
  lane().join();
}

// The one thread that verifies program files afresh.
asio::thread_pool& lane() {
  // Never destroyed: it is stopped at exit instead.
  static auto* pool = [] {
    makeOpenSslReady();  // torn down at exit only after the lane has stopped
    auto* made = new asio::thread_pool(1);
    std::atexit(stopLaneAtExit);
    return made;
  }();
  return *pool;
}

asio::awaitable<bool> verifiedOutcome(const PeerJudgement& judgement) {
  co_return judgement.verifiedOutcome();
}

// Counts one connection that would wait, while it lives; admitted when fewer than maxWaiting
// others do.
struct Waiting {
  Waiting() : admitted(waiting.fetch_add(1) < maxWaiting) {}
  ~Waiting() { --waiting; }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  const bool admitted;
};

}  // namespace

void prepare() {
  // The outcome does not matter: what the verification makes ready on its way does.
  asio::post(lane(), [] { TeamSignature::isOnThisProgram(); });
}

bool isTrustedNow(int socketFd) {
  auto judgement = PeerJudgement::examine(socketFd);
  return judgement && judgement->verifiedOutcome();
}

asio::awaitable<bool> isTrusted(int socketFd) {
  auto judgement = PeerJudgement::examine(socketFd);
  if (!judgement) co_return false;
  if (auto outcome = judgement->recalledOutcome()) co_return *outcome;
  Waiting counted;
  if (!counted.admitted) co_return false;
  co_return co_await asio::co_spawn(lane(), verifiedOutcome(*judgement), asio::use_awaitable);
}

}  // namespace PeerCheck

}  // namespace velmora
