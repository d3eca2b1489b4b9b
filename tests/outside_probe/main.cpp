// velmora_outside_probe: runs the Outside facade in a process of its own, for tests of what a
// sandboxed process (APP_SANDBOX_CONTAINER_ID set, fixed for the life of a process) sees. Each
// scenario prints what it found, one line per question, and exits 0.
//
//   velmora_outside_probe facade          against stand-ins for the helper on the client's socket
//   velmora_outside_probe unreachable     with no helper and no session bus
//   velmora_outside_probe installed-cache with DBUS_SESSION_BUS_ADDRESS a private bus
//   velmora_outside_probe home-url
//   velmora_outside_probe sandbox-marker  whether sandboxed, before and after the marker flips
//   velmora_outside_probe by-name FOLDER  runs tools by their bare names from FOLDER (the working
//                                         folder), through the facade and OutsideGLib
//   velmora_outside_probe attached AGENT DOWNLOADER
//                                         attached runs of the stand-ins (StandInTools) at AGENT
//                                         and DOWNLOADER: the agent's conversation, the
//                                         downloader interrupted (Outside::signal)
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/HelperClient.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/glib/OutsideGLib.h"
#include "support/BusName.h"
#include "support/Pipes.h"
#include "support/StandInTools.h"
#include "support/TestListener.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;
using Behavior = TestListener::Behavior;

template <typename T>
T awaitHere(asio::awaitable<T> work) {
  asio::io_context loop;
  std::optional<T> result;
  asio::co_spawn(loop, std::move(work),
                 [&](std::exception_ptr, T value) { result = std::move(value); });
  loop.run();
  return std::move(*result);
}

void awaitHere(asio::awaitable<void> work) {
  asio::io_context loop;
  asio::co_spawn(loop, std::move(work), [](std::exception_ptr) {});
  loop.run();
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string hex(const std::string& text) {
  std::string out;
  char digits[3];
  for (unsigned char c : text) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    out += digits;
  }
  return out;
}

std::string describe(const std::optional<Outside::RunResult>& result) {
  if (!result) return "absent";
  std::ostringstream out;
  out << (result->status ? "status " + std::to_string(*result->status) : "no status") << ", "
      << result->output.size() << " bytes, text " << hex(result->text());
  return out.str();
}

// A stand-in for the helper that answers every request with `reply`.
class StandIn {
 public:
  explicit StandIn(std::string_view reply)
      : listener_(HelperClient::shared().socketPath(), Behavior::reply, bytesOf(reply)) {}

  // The receive timeout of the last request, and the request itself.
  std::string sent() const {
    const auto timeouts = listener_.clientReceiveTimeouts();
    const auto requests = listener_.requests();
    if (timeouts.empty() || requests.empty()) return "nothing";
    std::ostringstream out;
    out << textOf(requests.back()) << " with " << timeouts.back();
    return out.str();
  }

 private:
  TestListener listener_;
};

HelperRun aRun(double timeout) {
  HelperRun run;
  run.id = "R1";
  run.executable = "/usr/bin/yt-dlp";
  run.timeout = timeout;
  return run;
}

int facade() {
  {
    StandIn helper(R"({"error":"not run"})");
    std::cout << "run not run: " << describe(awaitHere(Outside::run(aRun(60)))) << "\n";
    std::cout << "run sent: " << helper.sent() << "\n";
  }
  const std::pair<const char*, const char*> runs[] = {
      {"status only", R"({"status":0})"},
      {"data only", R"({"data":"aGk="})"},
      {"bad UTF-8", R"({"status":1,"data":"/2EK"})"},
  };
  for (const auto& [what, reply] : runs) {
    StandIn helper(reply);
    std::cout << "run " << what << ": " << describe(awaitHere(Outside::run(aRun(1)))) << "\n";
  }
  {
    StandIn helper(R"({"error":"not read"})");
    std::cout << "read refused: "
              << (awaitHere(Outside::read("/x", 5, true)) ? "present" : "absent") << "\n";
    std::cout << "read sent: " << helper.sent() << "\n";
    std::cout << "list refused: " << (awaitHere(Outside::list("/x")) ? "present" : "absent")
              << "\n";
    std::cout << "stat refused: " << (awaitHere(Outside::stat("/x")) ? "present" : "absent")
              << "\n";
  }
  {
    StandIn helper(R"({"data":"YWJj","info":{"name":"x","isDirectory":false,)"
                   R"("isExecutable":true,"size":1}})");
    const auto bytes = awaitHere(Outside::read("/x", 5, false));
    std::cout << "read: " << (bytes ? std::string(textOf(*bytes)) : "absent") << "\n";
    std::cout << "executable through the helper: " << Outside::isExecutable("/nowhere/yt-dlp")
              << "\n";
    std::cout << "executable sent: " << helper.sent() << "\n";
  }
  {
    StandIn helper("{}");
    awaitHere(Outside::cancel("R9"));
    std::cout << "cancel sent: " << helper.sent() << "\n";
  }
  {
    StandIn helper(R"({"version":"7.1"})");
    std::cout << "available: " << awaitHere(Outside::isAvailable()) << "\n";
    std::cout << "available sent: " << helper.sent() << "\n";
  }
  {
    StandIn helper("{}");
    std::cout << "available without a version: " << awaitHere(Outside::isAvailable()) << "\n";
  }
  return 0;
}

int unreachable() {
  auto start = Clock::now();
  std::cout << "installed: " << Outside::helperInstalled() << "\n";
  const bool available = awaitHere(Outside::isAvailable());
  std::cout << "available: " << available << (secondsSince(start) < 1.0 ? ", at once" : ", late")
            << "\n";
  start = Clock::now();
  const bool executable = Outside::isExecutable("/nowhere/yt-dlp");
  std::cout << "executable: " << executable << (secondsSince(start) < 1.0 ? ", at once" : ", late")
            << "\n";
  std::cout << "executable seen here: " << Outside::isExecutable("/bin/sh") << "\n";
  return 0;
}

int installedCache() {
  const auto start = Clock::now();
  const bool first = Outside::helperInstalled();
  BusName name(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::string(VelmoraBuild::helperBundleID));
  if (!name.owned()) return 1;
  const bool second = Outside::helperInstalled();
  const bool secondInTime = secondsSince(start) < 5;
  std::this_thread::sleep_until(start + std::chrono::milliseconds(5200));
  const bool third = Outside::helperInstalled();
  std::cout << "installed: " << first << " " << second << (secondInTime ? "" : " (late)") << " "
            << third << "\n";
  return 0;
}

// `text` in double quotes, its line breaks and quotes escaped.
std::string quoted(std::string_view text) {
  gchar* escaped = g_strescape(std::string(text).c_str(), nullptr);
  std::string result = "\"" + std::string(escaped) + "\"";
  g_free(escaped);
  return result;
}

HelperRun runOf(const std::string& executable) {
  HelperRun run;
  run.id = "N1";
  run.executable = executable;
  run.arguments = {"--version"};
  run.timeout = 30;
  return run;
}

std::string describeRun(const std::optional<Outside::RunResult>& result) {
  if (!result) return "absent";
  return (result->status ? "status " + std::to_string(*result->status) : "no status") + ", " +
         quoted(result->text());
}

// What OutsideGLib's asynchronous run of `executable` came to: its result, and its error.
std::string glibRun(const std::string& executable) {
  struct Done {
    GMainLoop* loop;
    std::string seen;
  } done{g_main_loop_new(nullptr, FALSE), ""};
  OutsideGLib::run(
      runOf(executable), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* into = static_cast<Done*>(data);
        GError* error = nullptr;
        into->seen = describeRun(OutsideGLib::runFinish(result, &error));
        if (error != nullptr) {
          into->seen +=
              std::string(", error ") +
              (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ? "not found" : "other") +
              ": " + error->message;
          g_error_free(error);
        }
        g_main_loop_quit(into->loop);
      },
      &done);
  g_main_loop_run(done.loop);
  g_main_loop_unref(done.loop);
  return done.seen;
}

int byName(const std::string& folder) {
  if (::chdir(folder.c_str()) != 0) return 1;
  std::cout << "run codex: " << describeRun(awaitHere(Outside::run(runOf("codex")))) << "\n";
  std::string streamed;
  Outside::RunOutputHandler onOutput = [&](RunStream, std::span<const std::uint8_t> bytes) {
    streamed.append(bytes.begin(), bytes.end());
  };
  const auto result = awaitHere(Outside::runStreaming(runOf("codex"), false, onOutput));
  std::cout << "streamed codex: " << describeRun(result) << ", output " << quoted(streamed) << "\n";
  for (const std::string executable : {"claude", "python3", "./claude"}) {
    const HelperDiagnosis why = awaitHere(Outside::whyNotRun(executable));
    std::cout << "run " << executable << ": "
              << describeRun(awaitHere(Outside::run(runOf(executable))))
              << "; why: " << (why.reason == HelperReason::served ? "served" : why.message())
              << "\n";
  }
  for (const std::string tool : {"codex", "claude", "python3"}) {
    const auto installed = awaitHere(Outside::isInstalled(tool));
    std::cout << tool << " installed: " << (installed ? (*installed ? "yes" : "no") : "absent")
              << "\n";
  }
  for (const std::string executable : {"codex", "claude", "python3"})
    std::cout << "glib run " << executable << ": " << glibRun(executable) << "\n";
  return 0;
}

// Holds the stand-in agent's conversation over pipes handed to it, then interrupts the stand-in
// downloader whose output is handed to it; prints what came of each.
int attached(const std::string& agent, const std::string& downloader) {
  std::string captured;
  Outside::RunOutputHandler capture = [&](RunStream stream, std::span<const std::uint8_t> bytes) {
    captured += stream == RunStream::output ? "" : "(errors) ";
    captured.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  auto toAgent = Pipes::make();
  auto fromAgent = Pipes::make();
  std::vector<std::string> seen;
  std::thread conversation([&] {
    seen = StandInTools::converse(toAgent.write.get(), fromAgent.read.get(),
                                  [&] { toAgent.write.reset(); });
  });
  auto result = awaitHere(Outside::runAttached(
      HelperRun{.id = "probe-agent", .executable = agent, .timeout = 60},
      Outside::AttachedStreams{std::move(toAgent.read), std::move(fromAgent.write), {}},
      /*separatesErrors=*/false, capture));
  conversation.join();
  std::cout << "conversation: ";
  if (seen == StandInTools::expectedConversation()) {
    std::cout << "as expected";
  } else {
    for (const auto& line : seen)
      std::cout << "\n  " << line;
  }
  std::cout << "\nagent: " << describe(result) << ", captured \"" << captured << "\"";

  captured.clear();
  auto fromDownloader = Pipes::make();
  StandInTools::Download download;
  std::thread interrupting([&] {
    download = StandInTools::interruptDownload(fromDownloader.read.get(), [] {
      return awaitHere(Outside::signal("probe-download", SIGINT)) == std::optional<bool>(true);
    });
  });
  result = awaitHere(Outside::runAttached(
      HelperRun{.id = "probe-download", .executable = downloader, .timeout = 60},
      Outside::AttachedStreams{{}, std::move(fromDownloader.write), {}}, /*separatesErrors=*/true,
      capture));
  interrupting.join();
  std::cout << "\ndownload: " << download.progressLines << " progress lines, interrupted "
            << download.interrupted << ", ended " << download.ended << ", last line "
            << download.lastLine << "\n";
  std::cout << "downloader: " << describe(result) << ", by signal "
            << (result && result->endedBySignal.value_or(false)) << ", stopped "
            << (result && result->stoppedBy.has_value()) << ", captured \"" << captured << "\"\n";
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "by-name") return byName(argv[2]);
  std::cout << std::boolalpha;
  if (argc == 4 && std::string_view(argv[1]) == "attached") return attached(argv[2], argv[3]);
  if (argc != 2) return 2;
  const std::string scenario = argv[1];
  if (scenario == "facade") return facade();
  if (scenario == "unreachable") return unreachable();
  if (scenario == "installed-cache") return installedCache();
  if (scenario == "home-url") {
    std::cout << Outside::homeURL() << "\n";
    return 0;
  }
  if (scenario == "sandbox-marker") {
    const bool first = Outside::isSandboxed();
    if (first) {
      ::unsetenv("APP_SANDBOX_CONTAINER_ID");
    } else {
      ::setenv("APP_SANDBOX_CONTAINER_ID", "x", 1);
    }
    std::cout << "sandboxed: " << first << " " << Outside::isSandboxed() << "\n";
    return 0;
  }
  return 2;
}

}  // namespace velmora

int main(int argc, char** argv) {
  return velmora::run(argc, argv);
}
