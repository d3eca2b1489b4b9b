// HelperDiagnosis: why the helper does not serve this program, found step by step, for an
// application (or the `velmora` command) to tell its user. The actions of Outside keep giving
// absent results; this says what stands behind them.
//
//   HelperDiagnosis found = co_await Outside::whyNotServed();
//   if (found.reason != HelperReason::served) showToUser(found.message());
//
// The steps, in order: the socket is asked `hello` (without starting the helper): an answer
// with a version means served; a listener of another user is never written to; a listener that
// ends the connection without a byte of reply is the helper refusing this program; one that
// answers anything else is not the helper; one that keeps silent does not answer. When nothing
// listens, the session bus is asked about the helper's name: no bus, the name not registered,
// the name owned by a process that does not listen on the socket (not the helper: the helper
// takes its name only once it listens), unless the owner answers as the helper at another of
// its places this process can reach (the container's socket in the real home, the Flatpak's in
// the runtime folder): then it is the helper, not answering here. Only then, when allowed, is the
// helper started through the bus and asked again.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

namespace velmora {

class HelperClient;

enum class HelperReason {
  served,           // requests are served: in this process, or by the helper, which answers
  startsOnRequest,  // the helper is registered and not running; the first request starts it
                    // (only when the diagnosis was not allowed to start it)
  noSessionBus,     // sandboxed, and there is no session bus to find or start the helper by
  notRegistered,    // the session bus knows no helper by its name: it is not installed
  nameTaken,        // another process owns the helper's bus name and nothing answers at the
                    // socket: it stands in the helper's place
  notStarted,       // the helper is registered, but the session bus could not start it
  notAnswering,     // the helper runs or was started, but nothing answers at the socket
                    // (with nameOwner: the helper, found serving another of its places)
  otherUser,        // the socket's listener runs as another user; nothing was sent to it
  notTheHelper,     // something answers at the socket, but not as the helper does
  refused,          // the helper ended the connection unanswered: it serves only programs
                    // signed by the team, and judged this one otherwise
  toolMissing,      // requests are served, but the tool a run names by its bare name is on no
                    // folder of the user's login PATH on the host: it is not installed there
                    // (Outside::whyNotRun)
};

struct HelperDiagnosis {
  HelperReason reason = HelperReason::served;
  std::string socketPath;                     // the socket that was asked
  std::optional<pid_t> nameOwner;             // for nameTaken and notAnswering: the process
                                              // owning the name, if told
  std::optional<std::string> version;         // for served through the helper: its version
  std::optional<std::string> loaderVariable;  // for refused: a loader variable this process
                                              // was started with, which alone makes the
                                              // helper refuse it
  std::optional<std::string> tool;            // for toolMissing: the tool's name

  // One line for a person, without a program's prefix: what stands in the way and, where
  // there is one, what to do about it.
  std::string message() const;
};

namespace HelperDiagnoses {

// Finds why `client`'s helper does not serve this program, blocking the calling thread (for up
// to a few seconds, up to about 30 when it starts the helper). With `starts`, a helper that is
// registered and not running is started through the session bus, as a request would; without,
// that case gives startsOnRequest and nothing is started. Never writes anything but `hello`.
HelperDiagnosis examine(const HelperClient& client, bool starts);

// Whether a helper listens at `client`'s socket that refuses this program: it ends a new
// connection within a second, unprompted, before any request is written (the helper judges a
// peer before it reads anything, and waits for the request of a peer it serves). Blocks the
// calling thread for up to a second; at once when nobody listens.
bool refusesThisProgram(const HelperClient& client);

// examine() on a thread of its own; the caller is resumed on its own executor.
// REQUIRES: `client` outlives the call.
asio::awaitable<HelperDiagnosis> examineOnWorker(const HelperClient& client, bool starts);

// The first of the loader variables (LD_PRELOAD and its kin) that this process's environment
// holds with a value the helper refuses (PeerProcess::refusesStartVariable: flatpak's empty
// LD_LIBRARY_PATH or "/app/lib" is none); absent when none. The environment is read as it is
// now, which is the one the process started with unless the process changed it since.
std::optional<std::string> loaderVariableOfThisProcess();

// The diagnosis of a run of `tool` (an allowed tool's bare name) that the host does not have.
HelperDiagnosis toolNotInstalled(std::string tool);

}  // namespace HelperDiagnoses

}  // namespace velmora
