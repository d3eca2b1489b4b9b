#include "VelmoraOutside/HelperDiagnosis.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/HelperClient.h"
#include "VelmoraOutside/WorkerPool.h"
#include "VelmoraOutside/helperwork/HelperPolicy.h"
#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/messages/PeerUser.h"
#include "VelmoraOutside/platform/BigEndian.h"
#include "VelmoraOutside/platform/DescriptorReads.h"
#include "VelmoraOutside/platform/LocalSocket.h"
#include "VelmoraOutside/platform/PeerCredentials.h"
#include "VelmoraOutside/platform/PeerProcess.h"
#include "VelmoraOutside/platform/Sandbox.h"
#include "VelmoraOutside/platform/Workspace.h"

namespace velmora {

namespace {

// How long the socket is given to answer `hello`: the helper answers it at once.
constexpr std::int64_t kProbeSeconds = 2;
// How long a listener is given to end a connection unprompted.
constexpr std::int64_t kUnpromptedCloseSeconds = 1;
// More than any reply to `hello`; a listener sending more is not the helper.
constexpr std::size_t kLargestHello = 64 * 1024;

// Threads for diagnoses, which block on sockets and the session bus; none while none is made.
WorkerPool& workers() {
  // Never destroyed: a diagnosis may still be under way while the process exits.
  static auto* pool = new WorkerPool("Velmora Diagnosis", 4, std::chrono::seconds(10));
  return *pool;
}

// What asking the socket `hello` came to.
enum class Probe { nobody, otherUser, answered, closedUnanswered, silent, garbage };

struct ProbeResult {
  Probe probe = Probe::nobody;
  std::optional<std::string> version;
  std::optional<pid_t> listener;  // the listener's process, when the kernel tells it
};

// The moment `seconds` from now.
LocalSocket::Deadline deadlineIn(std::int64_t seconds) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// Asks the socket at `socketPath` `hello` once, reading the reply byte by byte far enough to
// tell a refusal (the connection ends before any byte) from a listener that answers otherwise.
ProbeResult probe(const std::string& socketPath, bool checksPeer) {
  ProbeResult result;
  if (!HelperWire::fitsSocketPath(socketPath)) return result;
  const UniqueFd fd = LocalSocket::connect(socketPath, deadlineIn(kProbeSeconds));
  if (!fd) return result;
  result.listener = PeerCredentials::processId(fd.get());
  if (checksPeer && !PeerUser::isSameUser(fd.get())) {
    result.probe = Probe::otherUser;
    return result;
  }
  const auto request = HelperRequest{HelperRequest::Hello{}}.encode();
  // A helper that refuses this program may end the connection before the request is written
  // whole; the reading below tells that apart.
  if (request) (void)HelperWire::write(*request, fd.get());

  std::array<std::uint8_t, 4> header{};
  if (!DescriptorReads::readExactly(fd.get(), header.data(), 1)) {
    result.probe = LocalSocket::peerHasGone(fd.get()) ? Probe::closedUnanswered : Probe::silent;
    return result;
  }
  result.probe = Probe::garbage;
  if (!DescriptorReads::readExactly(fd.get(), header.data() + 1, header.size() - 1)) {
    return result;
  }
  const std::uint32_t length = BigEndian::decode32(header.data());
  if (length > kLargestHello) return result;
  Bytes payload(length);
  if (length > 0 && !DescriptorReads::readExactly(fd.get(), payload.data(), length)) return result;
  const auto reply = HelperReply::decode(payload);
  if (!reply || !reply->version) return result;
  result.probe = Probe::answered;
  result.version = reply->version;
  return result;
}

// The diagnosis for what the socket answered; absent when nothing listens there.
std::optional<HelperDiagnosis> fromProbe(HelperDiagnosis found, const ProbeResult& result) {
  switch (result.probe) {
    case Probe::nobody:
      return std::nullopt;
    case Probe::answered:
      found.reason = HelperReason::served;
      found.version = result.version;
      return found;
    case Probe::otherUser:
      found.reason = HelperReason::otherUser;
      return found;
    case Probe::closedUnanswered:
      found.reason = HelperReason::refused;
      found.loaderVariable = HelperDiagnoses::loaderVariableOfThisProcess();
      return found;
    case Probe::silent:
      found.reason = HelperReason::notAnswering;
      return found;
    case Probe::garbage:
      found.reason = HelperReason::notTheHelper;
      return found;
  }
  return std::nullopt;
}

// Whether the helper answers at one of its places other than `socketPath` that this process
// can reach, as the process `owner` when the bus told who owns the helper's name: then that
// owner is the helper, which does not serve `socketPath`.
bool ownerServesElsewhere(const std::string& socketPath, std::optional<pid_t> owner,
                          bool checksPeer) {
  std::vector<std::string> places = {HelperWire::socketPath(HelperPolicy::realHome(), false)};
  if (auto runtime = Sandbox::runtimeFolder()) {
    places.push_back(HelperWire::flatpakSocketPath(*runtime));
  }
  for (const std::string& place : places) {
    if (place == socketPath) continue;
    const ProbeResult result = probe(place, checksPeer);
    if (result.probe == Probe::answered && (!owner || result.listener == owner)) return true;
  }
  return false;
}

}  // namespace

std::string HelperDiagnosis::message() const {
  const std::string name(VelmoraBuild::helperBundleID);
  switch (reason) {
    case HelperReason::served:
      return version ? "the helper answers (version " + *version + ")"
                     : "requests are served in this process";
    case HelperReason::startsOnRequest:
      return "the helper is not running; the session bus starts it with the first request";
    case HelperReason::noSessionBus:
      return "there is no session bus (DBUS_SESSION_BUS_ADDRESS is unset and "
             "$XDG_RUNTIME_DIR/bus is missing), so the helper can be neither found nor started";
    case HelperReason::notRegistered:
      return "the helper is not installed: the session bus has no service " + name +
             " (its service file belongs in share/dbus-1/services/ of the installed prefix); get "
             "it "
             "from " +
             VelmoraBuild::downloadPage();
    case HelperReason::nameTaken:
      return "the helper's bus name " + name + " is owned by " +
             (nameOwner ? "process " + std::to_string(*nameOwner) : std::string("a process")) +
             ", which is not the helper: nothing answers at " + socketPath +
             "; end that process so that the bus can start the helper";
    case HelperReason::notStarted:
      return "the helper is installed, but the session bus could not start it";
    case HelperReason::notAnswering:
      if (nameOwner) {
        return "the helper runs (process " + std::to_string(*nameOwner) +
               ") but does not answer at " + socketPath +
               ", a place it began without; end that process, and the next request starts the "
               "helper again, serving here too";
      }
      return "the helper does not answer at " + socketPath;
    case HelperReason::otherUser:
      return "the socket " + socketPath +
             " belongs to a process of another user; nothing was sent to it";
    case HelperReason::notTheHelper:
      return "something answers at " + socketPath + ", but not as the helper does";
    case HelperReason::refused:
      return loaderVariable
                 ? "the helper refused this program: it was started with " + *loaderVariable +
                       " set, and the helper serves no program started with loader variables"
                 : "the helper refused this program: it serves only programs signed by the "
                   "team it trusts, unaltered and running their own code";
    case HelperReason::toolMissing:
      return tool.value_or("the tool") +
             " is not installed on this computer: no folder of your login PATH holds it; "
             "install it so that a terminal finds it by its name, then try again";
  }
  return {};
}

namespace HelperDiagnoses {

std::optional<std::string> loaderVariableOfThisProcess() {
  for (const auto variable : PeerProcess::loaderVariables) {
    const std::string name(variable);
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && PeerProcess::refusesStartVariable(name, value)) return name;
  }
  return std::nullopt;
}

HelperDiagnosis toolNotInstalled(std::string tool) {
  HelperDiagnosis found;
  found.reason = HelperReason::toolMissing;
  found.tool = std::move(tool);
  return found;
}

bool refusesThisProgram(const HelperClient& client) {
  if (!HelperWire::fitsSocketPath(client.socketPath())) return false;
  const UniqueFd fd = LocalSocket::connect(client.socketPath(), deadlineIn(kUnpromptedCloseSeconds));
  if (!fd) return false;
  if (client.checksPeer() && !PeerUser::isSameUser(fd.get())) return false;
  std::uint8_t byte = 0;
  if (DescriptorReads::readExactly(fd.get(), &byte, 1)) return false;  // it spoke unasked
  return LocalSocket::peerHasGone(fd.get());
}

HelperDiagnosis examine(const HelperClient& client, bool starts) {
  HelperDiagnosis found;
  found.socketPath = client.socketPath();
  if (auto answered = fromProbe(found, probe(found.socketPath, client.checksPeer()))) {
    return *answered;
  }
  const auto presence = Workspace::presence(VelmoraBuild::helperBundleID);
  if (!presence.hasSessionBus) {
    found.reason = HelperReason::noSessionBus;
    return found;
  }
  if (presence.owned) {
    // The helper owns its name only while it listens on its sockets, and nobody listens here:
    // the owner is a stranger, unless it is the helper answering at another of its places.
    found.nameOwner = presence.ownerProcessId;
    found.reason =
        ownerServesElsewhere(found.socketPath, presence.ownerProcessId, client.checksPeer())
            ? HelperReason::notAnswering
            : HelperReason::nameTaken;
    return found;
  }
  if (!presence.startable) {
    found.reason = HelperReason::notRegistered;
    return found;
  }
  if (!starts) {
    found.reason = HelperReason::startsOnRequest;
    return found;
  }
  if (!Workspace::open(VelmoraBuild::helperBundleID)) {
    found.reason = HelperReason::notStarted;
    return found;
  }
  if (auto answered = fromProbe(found, probe(found.socketPath, client.checksPeer()))) {
    return *answered;
  }
  found.reason = HelperReason::notAnswering;
  return found;
}

asio::awaitable<HelperDiagnosis> examineOnWorker(const HelperClient& client, bool starts) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(HelperDiagnosis)>(
      [&client, starts](auto handler) {
        // Tracked as outstanding work, so that a loop with nothing else to do waits for it.
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        auto waiting = std::make_shared<std::pair<decltype(handler), decltype(executor)>>(
            std::move(handler), std::move(executor));
        workers().submit([&client, starts, waiting] {
          HelperDiagnosis found = examine(client, starts);
          asio::post(waiting->second, [waiting, found = std::move(found)]() mutable {
            std::move(waiting->first)(std::move(found));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace HelperDiagnoses

}  // namespace velmora
