// HelperLifetime: when the helper may end. It counts the connections being served and knows
// when the last one ended; with the runs in progress (HelperWork::runsInProgress) that tells
// whether the helper is idle. An idle helper may end once it has been quiet for its quiet spell,
// or at once when a newer application has asked it to give way. One lifetime may be shared by
// several servers (one per socket): the helper is idle only when all of them are, and once one
// has decided that the helper ends, every one of them ends.
//
//   auto lifetime = std::make_shared<HelperLifetime>(std::chrono::minutes(2));
//   {
//     auto open = lifetime->connectionOpened();  // held while the connection is served
//   }
//   if (lifetime->decideToEnd()) ...  // every server sharing it ends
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

  // How long to wait before the helper may end by itself (see decideToEnd): the rest of the
  // quiet spell, or the whole spell while something is going on; at most `cap`.
  Clock::duration untilNextLook(Clock::duration cap) const;

  // Waits until no connection is open.
  void waitUntilNoConnection();

  // Counts a server as serving under this lifetime; false once the helper ends, when a server
  // must not start.
  bool serverStarting();
  // Counts a server as no longer serving; true when it was the last.
  bool serverEnded();

  // Decides that the helper ends when it may: no connection is open, no run is in progress,
  // and the quiet spell has passed since the last connection ended (or the helper gives way).
  // Until its first connection the spell is at least 5 seconds, so that the request that
  // started the helper finds it. True once that is decided, by this call or an earlier one, and
  // then for good.
  bool decideToEnd();
  bool isEnding() const;

 private:
  void opened();
  void closed();
  bool idleLocked() const;
  bool mayEndLocked() const;
  Clock::duration spellLocked() const;

  const Clock::duration quietSpell_;
  mutable std::mutex lock_;  // guards the members below
  std::condition_variable noConnection_;
  std::size_t connections_ = 0;
  Clock::time_point quietSince_;
  bool givesWay_ = false;
  bool served_ = false;  // whether any connection has opened
  bool ending_ = false;
  std::size_t servers_ = 0;
};

}  // namespace velmora
