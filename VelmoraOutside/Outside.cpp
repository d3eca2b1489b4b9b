#include "VelmoraOutside/Outside.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/HelperClient.h"
#include "VelmoraOutside/OutputLines.h"
#include "VelmoraOutside/helperwork/HelperPolicy.h"
#include "VelmoraOutside/helperwork/HelperWork.h"
#include "VelmoraOutside/messages/Utf8.h"
#include "VelmoraOutside/platform/FileSystem.h"
#include "VelmoraOutside/platform/Locked.h"
#include "VelmoraOutside/platform/NeverDestroyed.h"
#include "VelmoraOutside/platform/Path.h"
#include "VelmoraOutside/platform/Sandbox.h"
#include "VelmoraOutside/platform/SignalNumber.h"
#include "VelmoraOutside/platform/Workspace.h"

namespace velmora {

namespace Outside {
namespace {

// Receive timeouts of the requests sent to the helper.
constexpr double kRequestSeconds = 30;
constexpr double kProbeSeconds = 2;
constexpr double kRunMarginSeconds = 10;
// How long an answer of helperInstalled() is reused.
constexpr std::chrono::seconds kInstalledAnswerLifetime{5};

struct InstalledAnswer {
  bool installed = false;
  std::chrono::steady_clock::time_point at;
};

Locked<std::optional<InstalledAnswer>>& helperChecked() {
  // Never destroyed: it may be asked while the process exits.
  static NeverDestroyed<Locked<std::optional<InstalledAnswer>>> answer(std::nullopt);
  return *answer;
}

// Whether a URI path may hold `c` as it is: letters, digits, "-._~", "!$&'()*+,;=", ":", "@"
// and "/".
bool keptInUriPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Sends `request` through the process's client. Callers name the request and pass it moved:
// g++ 12 destroys class temporaries that a co_await expression makes twice.
asio::awaitable<std::optional<HelperReply>> ask(HelperRequest&& request, double timeout) {
  return HelperClient::shared().send(std::move(request), timeout);
}

// `path` as this process means it: a relative path is taken from this process's working
// folder, never the helper's. In-process it stays as it is; sandboxed it is made absolute
// before it is sent. Absent when it is relative and the working folder cannot be told (it was
// removed): then it names nothing for certain, in-process or through the helper.
std::optional<std::string> fromHere(std::string path) {
  if (!path.empty() && path.front() == '/') return path;
  auto absolute = Path::absolute(path);
  if (!absolute || isSandboxed()) return absolute;
  return path;
}

// fromHere for the executable and the folder of `run`; false when either means nothing.
bool runFromHere(HelperRun& run) {
  auto executable = fromHere(std::move(run.executable));
  if (!executable) return false;
  run.executable = std::move(*executable);
  if (run.directory) {
    auto directory = fromHere(std::move(*run.directory));
    if (!directory) return false;
    run.directory = std::move(*directory);
  }
  return true;
}

// `run` with its executable, when that is an allowed tool's bare name, replaced by the tool's
// path on the host; false when the tool is found nowhere or no answer tells where. Any other
// executable is left as it is.
asio::awaitable<bool> toolFoundOnHost(HelperRun& run) {
  if (!HelperPolicy::isToolName(run.executable)) co_return true;
  auto paths = co_await toolPaths();
  if (!paths) co_return false;
  const auto found = paths->find(run.executable);
  if (found == paths->end()) co_return false;
  run.executable = found->second;
  co_return true;
}

// The result a run's reply (without `error`) tells.
RunResult resultOf(HelperReply reply) {
  RunResult result;
  result.status = reply.status;
  result.output = reply.data ? std::move(*reply.data) : Bytes{};
  result.endedBySignal = reply.endedBySignal;
  if (reply.stoppedBy) result.stoppedBy = stopNamed(*reply.stoppedBy);
  return result;
}

}  // namespace

// What flatpak sets for the sandbox's own sake: its programs and libraries (/app, the
// runtime's /usr), the application's private folders under ~/.var/app, and the mark that says
// "inside a container". On the host they lead a tool astray.
constexpr std::array<std::string_view, 11> kFlatpakOnly = {"PATH",
                                                           "LD_LIBRARY_PATH",
                                                           "GI_TYPELIB_PATH",
                                                           "XDG_DATA_DIRS",
                                                           "XDG_CONFIG_DIRS",
                                                           "XDG_CONFIG_HOME",
                                                           "XDG_DATA_HOME",
                                                           "XDG_CACHE_HOME",
                                                           "XDG_STATE_HOME",
                                                           "GST_PLUGIN_SYSTEM_PATH",
                                                           "container"};

std::string home() {
  return HelperPolicy::realHome();
}

std::string homeURL() {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string url = "file://";
  for (const unsigned char c : home()) {
    if (keptInUriPath(c)) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    }
  }
  if (url.back() != '/') url += '/';
  return url;
}

bool isSandboxed() {
  return Sandbox::isSandboxed();
}

bool helperInstalled() {
  if (!isSandboxed()) return true;
  // The lock is held while the workspace is asked, so that callers at the same moment share one
  // look-up.
  return helperChecked().with([](std::optional<InstalledAnswer>& answer) {
    const auto now = std::chrono::steady_clock::now();
    if (answer && now - answer->at < kInstalledAnswerLifetime) return answer->installed;
    const bool installed = Workspace::isRegistered(VelmoraBuild::helperBundleID);
    answer = InstalledAnswer{installed, now};
    return installed;
  });
}

asio::awaitable<bool> isAvailable() {
  if (!isSandboxed()) co_return true;
  HelperRequest hello{HelperRequest::Hello{}};
  const auto reply = co_await ask(std::move(hello), kRequestSeconds);
  co_return reply && reply->version;
}

asio::awaitable<HelperDiagnosis> whyNotServed() {
  if (!isSandboxed()) co_return HelperDiagnosis{};
  co_return co_await HelperDiagnoses::examineOnWorker(HelperClient::shared(), /*starts=*/true);
}

std::map<std::string, std::string> toolEnvironment(
    const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> result;
  const bool inFlatpak = Sandbox::kind() == Sandbox::Kind::flatpak;
  for (const auto& [key, value] : environment) {
    if (key.starts_with("APP_SANDBOX") || key.starts_with("FLATPAK_") || key == "TMPDIR" ||
        key == "CFFIXED_USER_HOME") {
      continue;
    }
    if (inFlatpak &&
        std::find(kFlatpakOnly.begin(), kFlatpakOnly.end(), key) != kFlatpakOnly.end()) {
      continue;
    }
    result.emplace(key, value);
  }
  result["HOME"] = home();
  return result;
}

bool isExecutable(const std::string& path) {
  if (FileSystem::isExecutable(path)) return true;
  if (!isSandboxed()) return false;
  auto absolute = fromHere(path);
  if (!absolute) return false;
  const auto reply = HelperClient::shared().sendNow(
      HelperRequest{HelperRequest::Stat{std::move(*absolute)}}, kProbeSeconds);
  return reply && reply->info && reply->info->isExecutable;
}

asio::awaitable<std::optional<RunResult>> run(HelperRun run) {
  if (!co_await toolFoundOnHost(run) || !runFromHere(run)) co_return std::nullopt;
  if (!isSandboxed()) co_return co_await HelperWork::run(std::move(run));
  const double timeout = run.timeout + kRunMarginSeconds;
  HelperRequest request{HelperRequest::Run{std::move(run)}};
  auto reply = co_await ask(std::move(request), timeout);
  if (!reply || reply->error) co_return std::nullopt;
  co_return resultOf(std::move(*reply));
}

namespace {

// Hands the output of a run in this process to the application's handler.
class HandlerListener : public HelperWork::RunListener {
 public:
  explicit HandlerListener(const RunOutputHandler& onOutput) : onOutput_(onOutput) {}
  asio::awaitable<bool> take(RunStream stream, std::span<const std::uint8_t> bytes) override {
    onOutput_(stream, bytes);
    co_return true;
  }

 private:
  const RunOutputHandler& onOutput_;
};

asio::awaitable<std::optional<RunResult>> streamHere(HelperRun run, bool separatesErrors,
                                                     RunOutputHandler onOutput) {
  HandlerListener listener(onOutput);
  co_return co_await HelperWork::runStreaming(std::move(run), separatesErrors, listener,
                                              std::make_shared<HelperWork::RunStopper>());
}

// Hands the output a reply frame carries to `onOutput`.
void handOn(const HelperReply& reply, const RunOutputHandler& onOutput) {
  if (reply.data && !reply.data->empty()) onOutput(RunStream::output, *reply.data);
  if (reply.errorData && !reply.errorData->empty()) onOutput(RunStream::errors, *reply.errorData);
}

}  // namespace

asio::awaitable<std::optional<RunResult>> runStreaming(HelperRun run, bool separatesErrors,
                                                       RunOutputHandler onOutput,
                                                       RunOutputPieces pieces) {
  if (pieces == RunOutputPieces::wholeLines) {
    OutputLines lines(std::move(onOutput));
    RunOutputHandler joining = [&lines](RunStream stream, std::span<const std::uint8_t> bytes) {
      lines.take(stream, bytes);
    };
    auto result = co_await runStreaming(std::move(run), separatesErrors, std::move(joining),
                                        RunOutputPieces::asTheyCome);
    lines.finish();
    co_return result;
  }
  if (!co_await toolFoundOnHost(run) || !runFromHere(run)) co_return std::nullopt;
  if (!isSandboxed()) {
    // The run's reading and its handler take turns on a strand of the caller's executor.
    co_return co_await asio::co_spawn(
        asio::make_strand(co_await asio::this_coro::executor),
        streamHere(std::move(run), separatesErrors, std::move(onOutput)), asio::use_awaitable);
  }
  const double timeout = run.timeout + kRunMarginSeconds;
  HelperRequest::Run streaming{std::move(run)};
  streaming.more = true;
  streaming.separatesErrors = separatesErrors;
  HelperRequest request{std::move(streaming)};
  auto reply = co_await HelperClient::shared().sendStreaming(
      std::move(request), timeout, [&](HelperReply frame) { handOn(frame, onOutput); });
  if (!reply || reply->error) co_return std::nullopt;
  handOn(*reply, onOutput);
  reply->data.reset();  // handed on
  co_return resultOf(std::move(*reply));
}

namespace {

// The descriptors of `streams` that are handed, each with the tool's descriptor it becomes.
struct Handed {
  std::vector<UniqueFd> descriptors;
  std::vector<int> attaches;
};

Handed handedOf(AttachedStreams streams) {
  Handed handed;
  UniqueFd* all[] = {&streams.input, &streams.output, &streams.errors};
  for (int number = 0; number < 3; ++number) {
    UniqueFd& fd = *all[number];
    if (!fd) continue;
    handed.descriptors.push_back(std::move(fd));
    handed.attaches.push_back(number);
  }
  return handed;
}

asio::awaitable<std::optional<RunResult>> attachHere(HelperRun run, AttachedStreams streams,
                                                     bool separatesErrors,
                                                     RunOutputHandler onOutput) {
  HandlerListener listener(onOutput);
  co_return co_await HelperWork::runAttached(std::move(run), std::move(streams), separatesErrors,
                                             listener, std::make_shared<HelperWork::RunStopper>());
}

}  // namespace

asio::awaitable<std::optional<RunResult>> runAttached(HelperRun run, AttachedStreams streams,
                                                      bool separatesErrors,
                                                      RunOutputHandler onOutput) {
  if (!co_await toolFoundOnHost(run) || !runFromHere(run)) co_return std::nullopt;
  if (!isSandboxed()) {
    co_return co_await asio::co_spawn(
        asio::make_strand(co_await asio::this_coro::executor),
        attachHere(std::move(run), std::move(streams), separatesErrors, std::move(onOutput)),
        asio::use_awaitable);
  }
  const double timeout = run.timeout + kRunMarginSeconds;
  Handed handed = handedOf(std::move(streams));
  HelperRequest::Run attached{std::move(run)};
  attached.more = true;
  attached.separatesErrors = separatesErrors;
  attached.attaches = std::move(handed.attaches);
  HelperRequest request{std::move(attached)};
  auto reply = co_await HelperClient::shared().sendAttached(
      std::move(request), std::move(handed.descriptors), timeout,
      [&](HelperReply frame) { handOn(frame, onOutput); });
  if (!reply || reply->error) co_return std::nullopt;
  handOn(*reply, onOutput);
  reply->data.reset();  // handed on
  co_return resultOf(std::move(*reply));
}

asio::awaitable<std::optional<bool>> signal(std::string id, int signal) {
  const auto name = SignalNumber::nameOf(signal);
  if (!name) co_return std::nullopt;
  if (!isSandboxed()) co_return HelperWork::signal(id, *name);
  HelperRequest request{HelperRequest::Signal{std::move(id), std::string(*name)}};
  auto reply = co_await ask(std::move(request), kRequestSeconds);
  if (!reply) co_return std::nullopt;
  co_return reply->found;
}

asio::awaitable<void> cancel(std::string id) {
  co_await cancelTellingWhetherFound(std::move(id));
}

asio::awaitable<std::optional<bool>> cancelTellingWhetherFound(std::string id) {
  if (!isSandboxed()) co_return HelperWork::cancel(id);
  HelperRequest request{HelperRequest::Cancel{std::move(id)}};
  // An id that no request can carry is the id of no run the helper has.
  if (!request.encode()) co_return false;
  auto reply = co_await ask(std::move(request), kRequestSeconds);
  if (!reply) co_return std::nullopt;
  co_return reply->found;
}

asio::awaitable<std::optional<std::map<std::string, std::string>>> toolPaths() {
  HelperRequest request{HelperRequest::Tools{}};
  // In-process the helper's own answer looks on its file threads, so that learning the login
  // PATH never holds up the caller's executor.
  if (!isSandboxed()) {
    std::string version;  // not asked for
    auto reply = co_await HelperWork::answer(std::move(request), std::move(version));
    co_return std::move(reply.tools);
  }
  auto reply = co_await ask(std::move(request), kRequestSeconds);
  if (!reply) co_return std::nullopt;
  co_return std::move(reply->tools);
}

asio::awaitable<std::optional<bool>> isInstalled(std::string tool) {
  if (!HelperPolicy::isToolName(tool)) co_return std::nullopt;
  const auto paths = co_await toolPaths();
  if (!paths) co_return std::nullopt;
  co_return paths->contains(tool);
}

asio::awaitable<HelperDiagnosis> whyNotRun(std::string executable) {
  HelperDiagnosis found = co_await whyNotServed();
  if (found.reason != HelperReason::served) co_return found;
  if (co_await isInstalled(executable) == false) {
    co_return HelperDiagnoses::toolNotInstalled(std::move(executable));
  }
  co_return found;
}

asio::awaitable<std::optional<Bytes>> read(std::string path, std::int64_t limit, bool tail) {
  auto here = fromHere(std::move(path));
  if (!here) co_return std::nullopt;
  if (!isSandboxed()) co_return HelperWork::read(*here, limit, tail);
  HelperRequest request{HelperRequest::Read{std::move(*here), limit, tail}};
  auto reply = co_await ask(std::move(request), kRequestSeconds);
  if (!reply) co_return std::nullopt;
  co_return std::move(reply->data);
}

asio::awaitable<std::optional<std::vector<HelperFileInfo>>> list(std::string path) {
  auto here = fromHere(std::move(path));
  if (!here) co_return std::nullopt;
  if (!isSandboxed()) co_return HelperWork::list(*here);
  HelperRequest request{HelperRequest::List{std::move(*here)}};
  auto reply = co_await ask(std::move(request), kRequestSeconds);
  if (!reply) co_return std::nullopt;
  co_return std::move(reply->entries);
}

asio::awaitable<std::optional<HelperFileInfo>> stat(std::string path) {
  auto here = fromHere(std::move(path));
  if (!here) co_return std::nullopt;
  if (!isSandboxed()) co_return HelperWork::stat(*here);
  HelperRequest request{HelperRequest::Stat{std::move(*here)}};
  auto reply = co_await ask(std::move(request), kRequestSeconds);
  if (!reply) co_return std::nullopt;
  co_return std::move(reply->info);
}

}  // namespace Outside

}  // namespace velmora
