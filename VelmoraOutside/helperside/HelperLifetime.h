// HelperLifetime: when the helper may end. It counts the connections being served and knows
// when the last one ended; with the runs in progress (HelperWork::runsInProgress) that tells
// whether the helper is idle. An idle helper may end once it has been quiet for its quiet spell,
// or at once when a newer application has asked it to give way.
//
//   auto lifetime = std::make_shared<HelperLifetime>(std::chrono::minutes(2));
//   {
//     auto open = lifetime->connectionOpened();  // held while the connection is served
//   }
//   if (lifetime->mayEnd()) ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace velmora {

class HelperLifetime {
 public:
  using Clock = std::chrono::steady_clock;

  // The connection it was made for counts as open until the object goes away.
  class OpenConnection {
   public:
    explicit OpenConnection(std::shared_ptr<HelperLifetime> lifetime);
    ~OpenConnection();
    OpenConnection(OpenConnection&& other) noexcept = default;
    OpenConnection& operator=(OpenConnection&&) = delete;
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;

   private:
    std::shared_ptr<HelperLifetime> lifetime_;
  };

  // A helper that may end after `quietSpell` (above zero) without connections or runs; quiet
  // from now on.
  explicit HelperLifetime(Clock::duration quietSpell);

  HelperLifetime(const HelperLifetime&) = delete;
  HelperLifetime& operator=(const HelperLifetime&) = delete;

  // Counts a connection as open until the object given back goes away.
  static OpenConnection connectionOpened(const std::shared_ptr<HelperLifetime>& lifetime);

  // Asks the helper to end at its first idle moment, without waiting for the quiet spell.
  void giveWay();
  bool givesWay() const;

  // True when no connection is open, no run is in progress, and the quiet spell has passed
  // since the last connection ended (or the helper gives way). Until its first connection the
  // spell is at least 5 seconds, so that the request that started the helper finds it.
  bool mayEnd() const;

  // How long to wait before mayEnd() can become true by itself (the rest of the quiet spell, or
  // the whole spell while something is going on), at most `cap`.
  Clock::duration untilNextLook(Clock::duration cap) const;

  // Waits until no connection is open.
  void waitUntilNoConnection();

 private:
  void opened();
  void closed();
  bool idleLocked() const;
  Clock::duration spellLocked() const;

  const Clock::duration quietSpell_;
  mutable std::mutex lock_;  // guards the four below
  std::condition_variable noConnection_;
  std::size_t connections_ = 0;
  Clock::time_point quietSince_;
  bool givesWay_ = false;
  bool served_ = false;  // whether any connection has opened
};

}  // namespace velmora
