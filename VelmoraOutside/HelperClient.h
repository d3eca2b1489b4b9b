// HelperClient: the application's end of the helper's socket. It turns one request into one
// reply: connect to the socket, check that the helper runs as this user, write one frame, read
// one frame. When the helper does not answer and the client may launch it, the client starts
// the helper through the desktop's workspace and keeps trying for a few seconds.
//
//   asio::co_spawn(executor, []() -> asio::awaitable<void> {
//     auto reply = co_await HelperClient::shared().send(HelperRequest{HelperRequest::Hello{}}, 30);
//     if (reply && reply->version) ...
//   }, asio::detached);
//
// A client holds no connection and no state between calls: every attempt opens and closes its
// own socket, so one client may serve any number of tasks and threads at once. Failures of any
// kind give an absent reply; a reply whose `error` is set is a reply and comes back as it came.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VelmoraOutside/messages/HelperExchange.h"
#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/Bytes.h"
#include "VelmoraOutside/platform/UniqueFd.h"
#include "VelmoraOutside/platform/Workspace.h"

namespace velmora {

class HelperClient {
 public:
  // A client of the socket at `socketPath`. With `launches`, send() may start the helper when
  // a first attempt fails; with `checksPeer`, the request is written only to a peer that runs
  // as this process's real user.
  HelperClient(std::string socketPath, bool launches, bool checksPeer);

  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;

  // The process's own client, made on first use and never destroyed: inside a Flatpak, the
  // socket HelperWire::flatpakSocketPath names in the runtime folder; otherwise the socket in
  // this process's home folder as the platform reports it (inside a container sandbox, the
  // container's data folder) for Sandbox::isSandboxed(); launching only when sandboxed;
  // checking peers.
  static const HelperClient& shared();

  const std::string& socketPath() const { return socketPath_; }
  bool launches() const { return launches_; }
  bool checksPeer() const { return checksPeer_; }

  // The helper's reply to `request`, or absent. A `hello` that names no version is sent naming
  // this build's (VelmoraBuild::version): a helper older than that gives way once it is idle,
  // and a later request starts the newer one.
  //
  // Makes one exchange. When it fails and the client launches, starts the helper through the
  // workspace (absent at once when it is not registered or does not start); ends there when the
  // helper refuses this program (HelperDiagnoses::refusesThisProgram, up to a second), and
  // otherwise makes up to 20 more exchanges, giving the first reply. An exchange follows at once
  // when the workspace has just confirmed a start (the helper is ready by then) and after a pause
  // of 250 milliseconds otherwise; after each failed one the helper is asked for again, so that
  // one that has ended meanwhile (it ends when idle) is started anew. A `run` request, whose
  // repetition would run a tool again, is never written a second time: once an exchange has
  // written it, its failure ends the call. Each exchange, connecting, writing and reading
  // together, ends within receiveTimeoutSeconds(timeout).
  //
  // No thread of the caller's is ever blocked: what does not wait (connecting, checking the
  // peer, writing a request the socket takes at once) is done on the caller's thread, the reply
  // is read on a strand of the caller's executor, and the waits of connecting and writing, the
  // start of the helper and the decoding of a large reply run on the client's own threads. The
  // caller is resumed exactly once, on its own executor, after the attempt's socket is closed.
  // Cancelling the caller skips the pauses that remain, never the exchanges. REQUIRES: the client
  // outlives the call.
  asio::awaitable<std::optional<HelperReply>> send(HelperRequest request, double timeout) const;

  // The helper's answer to the streaming run `request` (a HelperRequest::Run with `more`): each
  // frame that says more follows (`continues`) goes to `onFrame`, in order, on the caller's
  // executor (a strand of it), the next one read only once it has returned; the final reply is
  // given back, or absent when none came (then the frames already handed on were all there was). A
  // helper that does not stream answers with its one reply, which comes back as the final one, its
  // `data` the whole output.
  //
  // Reaches the helper as send() does, starting it when it may, and like a run is never
  // written twice. Connecting and writing end within receiveTimeoutSeconds(timeout), and so
  // does the reading of each frame: that bounds the time between two frames, not the whole
  // run. Connecting and writing go as in send(); the frames are then read on a
  // strand of the caller's executor as they arrive, waiting on none of its threads, and handed
  // to `onFrame` there. REQUIRES: the client outlives the call.
  asio::awaitable<std::optional<HelperReply>> sendStreaming(
      HelperRequest request, double timeout, std::function<void(HelperReply)> onFrame) const;

  // sendStreaming() for an attached run: `request` is a HelperRequest::Run with `more` whose
  // `attaches` name, in order, what each of `descriptors` becomes for the tool. They are passed
  // with the request's frame and closed here as soon as it is written (or cannot be), so that
  // the application's own ends see end-of-file when the tool's close. The answer's first frame
  // must say `attached` (it is not handed to `onFrame`): on any other (a helper that predates
  // attaching, or a refusal) the connection is closed, which stops such a helper's run, and the
  // reply is absent. Reaches the helper as sendStreaming() does and like any run is never
  // written twice; connecting and writing wait on the client's threads. REQUIRES: at most
  // LocalSocket::maxPassed descriptors; the client outlives the call.
  asio::awaitable<std::optional<HelperReply>> sendAttached(
      HelperRequest request, std::vector<UniqueFd> descriptors, double timeout,
      std::function<void(HelperReply)> onFrame) const;

  // One exchange on the calling thread, which it blocks for up to
  // receiveTimeoutSeconds(timeout). Never starts the helper, never repeats.
  std::optional<HelperReply> sendNow(const HelperRequest& request, double timeout) const;

  // The time limit, in whole seconds, of one whole exchange with `timeout` seconds (its socket
  // carries it as its receive timeout too): the larger of
  // `timeout` and 1, the fraction dropped; 1 for a timeout that is not a number; at most
  // maxReceiveTimeoutSeconds, which an infinite or larger timeout gives.
  static std::int64_t receiveTimeoutSeconds(double timeout);
  // About 68 years: the largest count of seconds every platform's time value holds.
  static constexpr std::int64_t maxReceiveTimeoutSeconds = 2'147'483'647;

 private:
  // What one exchange came to: the decoded reply, if one came, and whether the whole request
  // frame was written (a helper may then be at work on it).
  struct Attempt {
    std::optional<HelperReply> reply;
    bool wroteRequest = false;
    // Whether a peer of this user took the connection and then gave no reply: a helper that
    // refuses this program does exactly that.
    bool unanswered = false;
    // Of an opening (the first half of a streaming exchange): the connected socket once the
    // request is written, from which the reply frames are read.
    std::shared_ptr<UniqueFd> connection;

    bool reachedHelper() const { return reply || connection; }
  };

  // Whether the helper refuses this program, asked only after an unanswered attempt (and once
  // per call): a helper that serves it never leaves a peer unanswered that way, so asking at
  // every start would cost every cold start the probe's wait.
  asio::awaitable<bool> refusedAfter(const Attempt& attempt) const;

  // One exchange on the calling thread: connect, check the peer, write `request` as a frame,
  // read one frame, close the socket, decode the frame.
  Attempt exchangeNow(const Bytes& request, double timeout) const;
  // One exchange, blocking no thread of the caller's: open(), then the reply read on a strand
  // of the caller's executor; a reply above 64 KiB is decoded on the client's threads.
  asio::awaitable<Attempt> exchange(const Bytes& request, double timeout) const;
  // The first half of an exchange, by `deadline`: connect, check the peer, write `request` as a
  // frame; the attempt holds the connection once the request is written. Done on the caller's
  // thread as far as it goes without waiting; what has to wait (a full listener's queue, a
  // request the socket does not take at once) goes on on the client's threads.
  // With `passing`, the descriptors are passed with the request, all of it on the client's
  // threads.
  asio::awaitable<Attempt> open(const Bytes& request, HelperWire::Deadline deadline,
                                std::span<const int> passing = {}) const;
  // The attempt an opening came to.
  static Attempt openingOf(HelperExchange::Opened opened);
  // The attempts of send() (or with `opens`, of sendStreaming(): openings, passing `passing`)
  // until one reaches the helper, starting it as send() says; the last attempt. Runs once the
  // caller's cancellation no longer ends its awaits.
  asio::awaitable<Attempt> reach(const Bytes& request, bool repeatable, bool opens, double timeout,
                                 std::span<const int> passing = {}) const;
  // send() once the caller's cancellation no longer ends its awaits.
  asio::awaitable<std::optional<HelperReply>> sendWithRetries(const HelperRequest& request,
                                                              double timeout) const;
  // sendStreaming() once the caller's cancellation no longer ends its awaits.
  // With `passing`, sendAttached().
  asio::awaitable<std::optional<HelperReply>> streamWithRetries(
      const HelperRequest& request, double timeout, const std::function<void(HelperReply)>& onFrame,
      std::vector<UniqueFd> passing = {}) const;
  // Starts the helper through the workspace, on the client's threads, unless it runs already.
  static asio::awaitable<Workspace::Launch> openHelper();

  const std::string socketPath_;
  const bool launches_;
  const bool checksPeer_;
};

}  // namespace velmora
