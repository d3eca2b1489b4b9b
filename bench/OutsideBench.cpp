// The facade's price for a sandboxed application: a trivial tool run through Outside::run in a
// sandboxed process (through the helper) against the same in a process that is not sandboxed
// (in-process); and a 32 MiB read through Outside::read in a sandboxed process, end to end,
// against reading the file and taking its bytes to Base64 and back in one process.
//
// Whether a process is sandboxed is fixed for its life, so the program measures in children of
// its own (`OutsideBench --measure run|read FILE`), started with a real home of their own (a
// faked user database entry) or as a sandboxed application of that home; the real helper serves
// the home meanwhile.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/messages/Base64.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/UniqueFd.h"
#include "support/Timing.h"

extern char** environ;

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileBytes = 32u << 20;
constexpr int kRuns = 100;
constexpr int kReads = 5;
constexpr int kRounds = 3;

// What the parent made, taken away again whatever way it ends.
pid_t helper = -1;
fs::path home;

void cleanUp() {
  if (helper > 0) {
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    helper = -1;
  }
  if (!home.empty()) {
    std::error_code ignored;
    fs::remove_all(home, ignored);
    fs::remove(home.string() + ".passwd", ignored);
    fs::remove(home.string() + ".group", ignored);
  }
}

void fail(const std::string& what) {
  std::fprintf(stderr, "OutsideBench: %s\n", what.c_str());
  cleanUp();
  std::exit(1);
}

// This process's environment with `extra` ("NAME=value") added, replacing entries of the same
// names.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('=') + 1);
    const bool replaced = std::any_of(extra.begin(), extra.end(),
                                      [&](const std::string& e) { return e.starts_with(name); });
    if (!replaced) environment.push_back(text);
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

double secondsOf(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

template <typename T>
T awaitHere(asio::awaitable<T> work) {
  asio::io_context loop;
  std::optional<T> result;
  asio::co_spawn(loop, std::move(work),
                 [&](std::exception_ptr, T value) { result = std::move(value); });
  loop.run();
  return std::move(*result);
}

// In a child: the median time of one run or one read, printed in seconds.
int measure(const std::string& what, const std::string& path) {
  std::vector<double> samples;
  int failed = 0;
  if (what == "run") {
    HelperRun run;
    run.executable = path;
    run.timeout = 30;
    run.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    awaitHere(Outside::run(run));  // warm up
    for (int i = 0; i < kRuns; ++i) {
      run.id = "bench-" + std::to_string(i);
      samples.push_back(secondsOf([&] {
        auto result = awaitHere(Outside::run(run));
        if (!result || result->status != 0) ++failed;
      }));
    }
  } else {
    awaitHere(Outside::read(path, kFileBytes, false));  // warm up
    for (int i = 0; i < kReads; ++i) {
      samples.push_back(secondsOf([&] {
        auto bytes = awaitHere(Outside::read(path, kFileBytes, false));
        if (!bytes || bytes->size() != kFileBytes) fail("a read failed");
      }));
    }
  }
  // A run the runner could not start is counted, not hidden: its time stays among the samples.
  if (failed > 0) std::fprintf(stderr, "OutsideBench: %d of %d runs failed\n", failed, kRuns);
  std::printf("%.9f\n", median(samples));
  return 0;
}

// Starts `program` with `arguments` and this environment plus `extra`; its standard output is
// given back when it ends.
std::string runChild(const std::vector<std::string>& arguments,
                     const std::vector<std::string>& extra) {
  std::vector<std::string> environment = environmentWith(extra);
  std::vector<char*> argv, envp;
  std::vector<std::string> args = arguments;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    fail("spawn");
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a measuring child failed");
  return text;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--measure") return measure(argv[2], argv[3]);

  const std::string self = fs::canonical("/proc/self/exe").string();
  home = fs::temp_directory_path() / ("velmora-outside-bench-" + std::to_string(::getpid()));
  const fs::path container =
      home / "Library/Containers" / std::string(VelmoraBuild::appBundleID) / "Data";
  fs::create_directories(container);
  fs::create_directories(home / "bin");
  const std::string passwd = home.string() + ".passwd";
  const std::string group = home.string() + ".group";
  std::ofstream(passwd) << "bench:x:" << ::getuid() << ":" << ::getgid()
                        << ":Bench:" << home.string() << ":/bin/sh\n";
  std::ofstream(group) << "bench:x:" << ::getgid() << ":\n";
  // A trivial tool under an allowed name, and a file of random bytes.
  const std::string tool = (home / "bin/yt-dlp").string();
  fs::copy_file("/bin/true", tool);
  const std::string file = (home / "big.bin").string();
  {
    std::vector<char> bytes(kFileBytes);
    std::mt19937_64 random(7);
    for (auto& byte : bytes)
      byte = static_cast<char>(random());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
  }

  const std::vector<std::string> database = {"LD_PRELOAD=" VELMORA_NSS_WRAPPER,
                                             "NSS_WRAPPER_PASSWD=" + passwd,
                                             "NSS_WRAPPER_GROUP=" + group};
  const std::vector<std::string> sandboxed = {"APP_SANDBOX_CONTAINER_ID=bench",
                                              "HOME=" + container.string(),
                                              "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR="};

  // The real helper for this home, kept out of the user's own runtime folder.
  std::vector<std::string> helperExtra = database;
  helperExtra.push_back("XDG_RUNTIME_DIR=");
  std::vector<std::string> helperEnvironment = environmentWith(helperExtra);
  std::vector<char*> envp;
  for (auto& e : helperEnvironment)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  char* helperArgv[] = {const_cast<char*>(VELMORA_HELPER_PROGRAM), nullptr};
  if (::posix_spawn(&helper, VELMORA_HELPER_PROGRAM, nullptr, nullptr, helperArgv, envp.data()) !=
      0) {
    fail("the helper did not start");
  }
  const std::string socket = HelperWire::socketPath(home.string(), false);
  for (int i = 0; i < 500 && !fs::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::vector<double> here, there, hereRead, thereRead, baseline;
  for (int round = 0; round < kRounds; ++round) {
    here.push_back(std::stod(runChild({self, "--measure", "run", tool}, database)));
    there.push_back(std::stod(runChild({self, "--measure", "run", tool}, sandboxed)));
    thereRead.push_back(std::stod(runChild({self, "--measure", "read", file}, sandboxed)));
    baseline.push_back(secondsOf([&] {
      std::ifstream in(file, std::ios::binary);
      Bytes bytes(kFileBytes);
      in.read(reinterpret_cast<char*>(bytes.data()), static_cast<long>(bytes.size()));
      const auto decoded = Base64::decode(Base64::encode(bytes));
      if (!decoded || decoded->size() != kFileBytes) fail("Base64 lost bytes");
    }));
  }
  cleanUp();

  Timing::report("outside.trivial_run", "trivial run: Outside::run sandboxed vs in-process",
                 median(there), median(here), 1.15);
  Timing::report("outside.read_32mib", "32 MiB read: Outside::read sandboxed vs file + Base64",
                 median(thereRead), median(baseline), 1.6);
  return 0;
}

}  // namespace velmora

int main(int argc, char** argv) {
  return velmora::run(argc, argv);
}
