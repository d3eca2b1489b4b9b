/*
 * Keeps, under one mutex, the count of open connections, the time the last one ended and the flags
 * that decide whether the helper may end. Connection handles move the count through opened() and
 * closed(), and an accept loop sleeps for untilNextLook() before it asks again. The functions
 * ending in Locked read these members without locking, so their caller must already hold the
 * mutex, which cannot be taken twice.
 */
#include "VelmoraOutside/helperside/HelperLifetime.h"

#include <algorithm>
#include <utility>

#include "VelmoraOutside/helperwork/HelperWork.h"

namespace velmora {

namespace {

// How long a helper that has served no connection yet stays, at the least: the request that
// started it may take a moment to arrive after the start returned.
constexpr HelperLifetime::Clock::duration kUnservedSpell = std::chrono::seconds(5);

}  // namespace

HelperLifetime::OpenConnection::OpenConnection(std::shared_ptr<HelperLifetime> lifetime)
    : lifetime_(std::move(lifetime)) {
  lifetime_->opened();
}

HelperLifetime::OpenConnection::~OpenConnection() {
  // A moved-from handle holds null, so a connection handed from owner to owner is counted down
  // once.
  if (lifetime_) lifetime_->closed();
}

HelperLifetime::HelperLifetime(Clock::duration quietSpell)
    : quietSpell_(quietSpell), quietSince_(Clock::now()) {}

HelperLifetime::OpenConnection HelperLifetime::connectionOpened(
    const std::shared_ptr<HelperLifetime>& lifetime) {
  return OpenConnection(lifetime);
}

void HelperLifetime::opened() {
  std::lock_guard guard(lock_);
  ++connections_;
  served_ = true;
}

void HelperLifetime::closed() {
  std::lock_guard guard(lock_);
  if (--connections_ > 0) return;
  // Only the last close restarts the quiet spell: with two open, the first close leaves one and
  // returns above.
  quietSince_ = Clock::now();
  noConnection_.notify_all();
}

void HelperLifetime::giveWay() {
  std::lock_guard guard(lock_);
  givesWay_ = true;
}

bool HelperLifetime::idleLocked() const {
  // A run's end does not touch quietSince_: if the last connection closed longer ago than the
  // spell, the helper may end as soon as the run does.
  return connections_ == 0 && HelperWork::runsInProgress() == 0;
}

bool HelperLifetime::mayEndLocked() const {
  if (!idleLocked()) return false;
  return givesWay_ || Clock::now() - quietSince_ >= spellLocked();
}

bool HelperLifetime::decideToEnd() {
  std::lock_guard guard(lock_);
  if (!ending_ && mayEndLocked()) ending_ = true;
  return ending_;
}

bool HelperLifetime::isEnding() const {
  std::lock_guard guard(lock_);
  return ending_;
}

bool HelperLifetime::serverStarting() {
  std::lock_guard guard(lock_);
  if (ending_) return false;
  ++servers_;
  return true;
}

bool HelperLifetime::serverEnded() {
  std::lock_guard guard(lock_);
  return --servers_ == 0;
}

HelperLifetime::Clock::duration HelperLifetime::spellLocked() const {
  // A quiet spell of 2 seconds counts as 5 until the first connection, then as 2; one of 2 minutes
  // is the same throughout.
  return served_ ? quietSpell_ : std::max(quietSpell_, kUnservedSpell);
}

HelperLifetime::Clock::duration HelperLifetime::untilNextLook(Clock::duration cap) const {
  std::lock_guard guard(lock_);
  if (!idleLocked()) return std::min(quietSpell_, cap);
  const auto rest = quietSince_ + spellLocked() - Clock::now();
  // The rest is negative once the spell has passed, hence the lower bound. giveWay() does not
  // shorten it, so `cap` bounds how late that request is noticed.
  return std::clamp(rest, Clock::duration::zero(), cap);
}

void HelperLifetime::waitUntilNoConnection() {
  std::unique_lock guard(lock_);
  noConnection_.wait(guard, [&] { return connections_ == 0; });
}

}  // namespace velmora
