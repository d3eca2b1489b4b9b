// The file queries against their natural baselines, in one run:
//   - a 4 KiB tail read of a 1 GiB sparse file against the same read of a 4 KiB file (the cost
//     must not grow with the file);
//   - a list of a folder of 10,000 files through the helper's server (request, policy decision
//     per entry, reply, decoding) against `ls -la` of the same folder.
// The queries judge paths against the real home folder from the user database, so the
// benchmark starts itself again under nss_wrapper with a temporary folder as that home.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VelmoraOutside/helperside/HelperServer.h"
#include "VelmoraOutside/helperwork/HelperPolicy.h"
#include "VelmoraOutside/helperwork/HelperWork.h"
#include "VelmoraOutside/messages/HelperExchange.h"
#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/LocalSocket.h"
#include "VelmoraOutside/platform/UniqueFd.h"
#include "support/Timing.h"

// Runs as two passes of one program. The first pass makes a temporary folder, writes user and
// group entries that name it as home, and starts the program again; the second finds the folder's
// path in the environment, checks that the wrapper took effect, and measures. Each comparison
// collects seven samples per side in alternation, sorts them and reports the middle ones. The
// first pass waits for the second, removes what was made and hands on its exit status.
extern char** environ;

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Tells the passes apart: unset means the home must still be made, set carries its path.
constexpr const char* kHomeVariable = "VELMORA_BENCH_HOME";
// The report text in lists spells this count out, so change both together.
constexpr int kFiles = 10000;

// Exiting here skips the destructors of local objects. In the second pass the files still go away,
// because the waiting first pass removes the folder.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "FileQueriesBench: %s\n", what);
  std::exit(1);
}

// Starts this program again with a fake user database entry naming `home` as the real home.
int restartWithHome(const std::string& home, char** argv) {
  // Both files lie beside the folder, not in it, so removing the folder does not take them along.
  const std::string passwd = home + ".passwd";
  const std::string group = home + ".group";
  // The temporary stream closes at the end of the statement, so the entry is on file before the
  // child looks it up by this user id.
  std::ofstream(passwd) << "velmorabench:x:" << ::getuid() << ":" << ::getgid()
                        << ":Velmora Bench:" << home << ":/bin/sh\n";
  std::ofstream(group) << "velmorabench:x:" << ::getgid() << ":\n";
  ::setenv("LD_PRELOAD", "libnss_wrapper.so", 1);
  ::setenv("NSS_WRAPPER_PASSWD", passwd.c_str(), 1);
  ::setenv("NSS_WRAPPER_GROUP", group.c_str(), 1);
  ::setenv(kHomeVariable, home.c_str(), 1);
  pid_t pid = 0;
  // A preload only acts when a program starts, hence the new process. The environment is passed
  // after the setenv calls and so carries them.
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
    fail("cannot start itself again");
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Only after the wait, since the child works inside this folder until it ends.
  fs::remove_all(home);
  fs::remove(passwd);
  fs::remove(group);
  // A child ended by a signal has no exit status and counts as 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void tailReads(const std::string& home) {
  const std::string big = home + "/big";
  const std::string small = home + "/small";
  {
    std::ofstream(small, std::ios::binary) << std::string(4096, 's');
    std::ofstream out(big, std::ios::binary);
    // Seeking to 1,073,741,823 and writing one byte gives exactly 1,073,741,824 bytes, with a hole
    // before the last byte where the file system supports it.
    out.seekp((std::int64_t{1} << 30) - 1);
    out.put('b');
  }
  // The returned closure copies the path, because it outlives this call. One run of it makes 1000
  // reads, each of which must give the full 4096 bytes.
  const auto tail = [](const std::string& path) {
    return [path] {
      for (int i = 0; i < 1000; ++i) {
        auto bytes = HelperWork::read(path, 4096, true);
        if (!bytes || bytes->size() != 4096) fail("tail read");
      }
    };
  };
  std::vector<double> bigTimes, smallTimes;
  for (int round = 0; round < 7; ++round) {
    smallTimes.push_back(Timing::medianSeconds(3, tail(small)));
    bigTimes.push_back(Timing::medianSeconds(3, tail(big)));
  }
  // With seven sorted samples, index 3 is the median; a changed round count needs a changed index.
  std::sort(bigTimes.begin(), bigTimes.end());
  std::sort(smallTimes.begin(), smallTimes.end());
  Timing::report("file_queries.sparse_tail",
                 "4 KiB tail read x1000: 1 GiB sparse file vs 4 KiB file", bigTimes[3],
                 smallTimes[3], 1.1);
}

std::size_t listThroughHelper(const std::string& socketPath, const Bytes& request) {
  const auto payload = HelperExchange::exchange(socketPath, request, 600).reply;
  if (!payload) fail("no reply");
  const auto reply = HelperReply::decode(*payload);
  if (!reply || !reply->entries) fail("not listed");
  return reply->entries->size();
}

void lsLa(const std::string& folder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The listing is discarded, while error messages still reach the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"ls", "-la", folder.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "ls", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    fail("cannot start ls");
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("ls failed");
}

void lists(const std::string& home) {
  const std::string folder = home + "/many";
  fs::create_directories(folder);
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    // The name brings its own slash: 42 gives "/file-00042.txt", appended straight to the folder.
    std::snprintf(name, sizeof name, "/file-%05d.txt", i);
    std::ofstream(folder + name) << "some text " << i;
  }
  // The socket lies outside the listed folder, so it does not add an entry to the count checked
  // below.
  const std::string socketPath = home + "/helper.sock";
  HelperServer server(socketPath, "1.0", /*checksPeers=*/false);
  if (!server.start()) fail("server");
  // Encoded once, outside the timed part.
  const Bytes request = *HelperRequest{HelperRequest::List{folder}}.encode();
  if (listThroughHelper(socketPath, request) != kFiles) fail("entries missing");

  std::vector<double> helperTimes, lsTimes;
  for (int round = 0; round < 7; ++round) {
    lsTimes.push_back(Timing::medianSeconds(3, [&] { lsLa(folder); }));
    helperTimes.push_back(
        Timing::medianSeconds(3, [&] { listThroughHelper(socketPath, request); }));
  }
  std::sort(helperTimes.begin(), helperTimes.end());
  std::sort(lsTimes.begin(), lsTimes.end());
  Timing::report("file_queries.list", "list of 10,000 files: through the helper vs ls -la",
                 helperTimes[3], lsTimes[3], 1.0);
}

}  // namespace

int run(int, char** argv) {
  const char* home = std::getenv(kHomeVariable);
  if (home == nullptr) {
    // mkdtemp overwrites the X characters in place, so afterwards this string holds the real path.
    std::string pattern = (fs::temp_directory_path() / "velmora-files-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    return restartWithHome(fs::canonical(pattern).string(), argv);
  }
  // Stops before any measurement if paths would be judged against another home.
  if (HelperPolicy::realHome() != home) fail("nss_wrapper did not set the real home");
  tailReads(home);
  lists(home);
  return 0;
}

}  // namespace velmora

int main(int argc, char** argv) {
  return velmora::run(argc, argv);
}
