// The `velmora` command line, as a person uses it.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/helperside/CodeSignature.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "support/ChildProcess.h"
#include "support/HelperProcess.h"
#include "support/Sandbox.h"
#include "support/SessionBus.h"
#include "support/TempHome.h"
#include "support/TestCertificates.h"
#include "support/TestListener.h"

namespace velmora {

namespace {

// The environment of a sandboxed application of `home`: its home is the container data folder,
// and it finds no session bus.
std::vector<std::string> sandboxed(const TempHome& home) {
  return {"APP_SANDBOX_CONTAINER_ID=dev.velmora.app", "HOME=" + home.containerData(),
          "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR="};
}

// The environment of an application that is not sandboxed, whose real home is `home`.
std::vector<std::string> inProcess(const TempHome& home) {
  auto environment = home.userDatabaseEnvironment();
  environment.push_back("HOME=" + home.path());
  return environment;
}

TEST(VelmoraCommandTest, SendPrintsTheRawReply) {
  TempHome home;
  HelperProcess helper(home);
  ASSERT_TRUE(helper.waitUntilServing());
  auto result = runProgram(VELMORA_VELMORA_PROGRAM, {"send", R"({"hello":{}})"}, sandboxed(home));
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, R"({"version":")" VELMORA_EXPECTED_VERSION "\"}\n");

  result =
      runProgram(VELMORA_VELMORA_PROGRAM, {"send", "--timeout", "5", "not json"}, sandboxed(home));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("no reply came"), std::string::npos) << result.output;
}

TEST(VelmoraCommandTest, ReachesTheHelperFromInsideARealSandbox) {
  TempHome home;
  home.write("notes.txt", "kept outside the sandbox");
  HelperProcess helper(home);
  ASSERT_TRUE(helper.waitUntilServing());

  // Inside, the real home folder is out of sight...
  auto direct = Sandbox::run(home, "/usr/bin/cat", {home.path() + "/notes.txt"});
  EXPECT_NE(direct.exitCode, 0) << direct.output;
  // ...but the helper's socket in the container answers.
  auto result = Sandbox::run(home, VELMORA_VELMORA_PROGRAM, {"send", R"({"hello":{}})"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, R"({"version":")" VELMORA_EXPECTED_VERSION "\"}\n");
  result = Sandbox::run(home, VELMORA_VELMORA_PROGRAM, {"read", home.path() + "/notes.txt"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "kept outside the sandbox");
}

TEST(VelmoraCommandTest, AnUnsignedCopySaysInOneLineThatTheHelperServesOnlySignedPrograms) {
  TempHome home;
  HelperProcess helper(home);
  ASSERT_TRUE(helper.waitUntilServing());
  const Bytes velmora = ProgramFiles::read(VELMORA_VELMORA_PROGRAM);
  const auto content = CodeSignature::unsignedContent(velmora);
  const std::string copy = home.path() + "/velmora";
  ProgramFiles::writeExecutable(copy, Bytes(content.begin(), content.end()));
  auto result = runProgram(copy, {"send", R"({"hello":{}})"}, sandboxed(home));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.output,
            "velmora: the helper closed the connection: it serves only programs signed by the "
            "team, and this velmora is not\n");
}

TEST(VelmoraCommandTest, SaysSoWhenNoHelperAnswers) {
  TempHome home;
  auto result = runProgram(VELMORA_VELMORA_PROGRAM, {"send", R"({"hello":{}})"}, sandboxed(home));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("no helper answers at " + home.containerData()), std::string::npos)
      << result.output;
}

TEST(VelmoraCommandTest, BadCommandLinesGetUsage) {
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
    int exitCode = 2;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"send"}, "send needs a JSON request document"},
      {{"send", "{}", "{}"}, "exactly one JSON document"},
      {{"send", "--timeout"}, "--timeout needs a number"},
      {{"send", "--timeout", "soon", "{}"}, "--timeout takes a number of seconds"},
      {{"send", "--timeout", "0", "{}"}, "--timeout takes a number of seconds"},
      {{"status", "now"}, "status takes no arguments"},
      {{"read"}, "read needs a path"},
      {{"read", "--limit", "-1", "/x"}, "--limit takes a number of bytes"},
      {{"read", "--limit", "12x", "/x"}, "--limit takes a number of bytes"},
      {{"read", "/x", "/y"}, "read takes one path"},
      {{"ls"}, "ls needs a path"},
      {{"ls", "--long", "/x"}, "unknown option '--long'"},
      {{"stat", "/x", "/y"}, "stat takes one path"},
      {{"cancel"}, "cancel needs a run id"},
      {{"cancel", "a", "b"}, "cancel takes one run id"},
      // run's own failures have codes a tool rarely uses
      {{"run"}, "run needs an executable", 125},
      {{"run", "--timeout", "0", "--", "yt-dlp"}, "--timeout takes a positive number", 125},
      {{"run", "--timeout", "nan", "yt-dlp"}, "--timeout takes a positive number", 125},
      {{"run", "--env", "NOVALUE", "yt-dlp"}, "--env takes NAME=VALUE", 125},
      {{"run", "--env", "=x", "yt-dlp"}, "--env takes NAME=VALUE", 125},
      {{"run", "--id"}, "--id needs a value", 125},
      {{"run", "--fast", "yt-dlp"}, "unknown option '--fast'", 125},
      {{"run", "--input", "/nonexistent/input", "yt-dlp"}, "cannot read the input", 125},
  };
  for (const auto& [arguments, message, exitCode] : cases) {
    auto result = runProgram(VELMORA_VELMORA_PROGRAM, arguments);
    EXPECT_EQ(result.exitCode, exitCode) << message;
    EXPECT_NE(result.output.find(message), std::string::npos) << result.output;
  }
}

TEST(VelmoraCommandTest, HelpListsEveryExitCode) {
  const auto result = runProgram(VELMORA_VELMORA_PROGRAM, {"--help"});
  EXPECT_EQ(result.exitCode, 0);
  for (const char* code : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  3 ", "\n  4 ", "\n  124 ", "\n  125 ",
                           "\n  126 ", "\n  127 "}) {
    EXPECT_NE(result.output.find(code), std::string::npos) << code;
  }
}

// A home with files, a tool named like an allowed one, and a denied folder, each with a known
// modification time.
class FilledHome {
 public:
  FilledHome() {
    home.write("docs/notes.txt", kNotes);
    home.write("docs/sub/deeper.txt", "x");
    home.write(".ssh/id", "secret");
    home.write("bin/yt-dlp",
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "  bytes) printf 'out\\000\\377\\n'; printf 'err\\n' >&2; exit 3 ;;\n"
               "  cat) cat ;;\n"
               "  env) printf '%s|%s|%s|%s\\n' \"$A\" \"$HOME\" \"${TMPDIR-unset}\" "
               "\"${APP_SANDBOX_FOO-unset}\" ;;\n"
               "  pwd) pwd ;;\n"
               "  sleep) sleep \"$2\"; printf 'slept\\n' ;;\n"
               "  status) exit \"$2\" ;;\n"
               "esac\n");
    std::filesystem::permissions(tool(), std::filesystem::perms::owner_all);
    for (const char* item : {"docs/notes.txt", "docs/sub", "docs"}) {
      const timespec times[2] = {{1700000000, 500000000}, {1700000000, 500000000}};
      ::utimensat(AT_FDCWD, (home.path() + "/" + item).c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }

  std::string path(const std::string& relative) const { return home.path() + "/" + relative; }
  std::string tool() const { return path("bin/yt-dlp"); }

  static inline const std::string kNotes = std::string("line one\n\0\xff\xfe tail\n", 18);
  TempHome home;
};

std::string folderSize(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return std::to_string(info.st_size);
}

// Every command gives the same output and exit code in-process and through the helper.
TEST(VelmoraCommandTest, AnswersTheSameInProcessAndThroughTheHelper) {
  FilledHome filled;
  HelperProcess helper(filled.home);
  ASSERT_TRUE(helper.waitUntilServing());
  const std::string notes = filled.path("docs/notes.txt");
  const std::string tool = filled.tool();

  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::optional<std::string> output;  // when given, exactly this
    std::string input = "";
  };
  const Case cases[] = {
      {{"stat", "--json", notes},
       0,
       R"({"name":"notes.txt","isDirectory":false,)"
       R"("isExecutable":false,"size":18,"modified":1700000000.5})"
       "\n"},
      {{"stat", notes}, 0, std::nullopt},
      {{"ls", "--json", filled.path("docs")}, 0, std::nullopt},
      {{"ls", filled.path("docs")}, 0, std::nullopt},
      {{"read", notes}, 0, FilledHome::kNotes},
      {{"read", "--tail", "--limit", "6", notes}, 0, " tail\n"},
      {{"read", "--limit", "0", notes}, 0, ""},
      {{"read", filled.path(".ssh/id")}, 3, ""},
      {{"ls", filled.path("Library/Containers")}, 3, ""},
      {{"stat", filled.path("missing")}, 3, ""},
      {{"run", "--id", "P1", "--", tool, "bytes"}, 3, std::string("out\0\xff\nerr\n", 10)},
      {{"run", "--id", "P2", "--discard-errors", "--", tool, "bytes"},
       3,
       std::string("out\0\xff\n", 6)},
      {{"run", "--id", "P3", "--input", "-", "--", tool, "cat"},
       0,
       std::string("fed\0in", 6),
       std::string("fed\0in", 6)},
      {{"run", "--id", "P4", "--env", "A=1", "--", tool, "env"}, 0, "1||unset|unset\n"},
      {{"run", "--id", "P5", "--cwd", filled.path("docs"), tool, "pwd"},
       0,
       filled.path("docs") + "\n"},
      {{"run", "--id", "P6", "--", tool, "status", "200"}, 200, ""},
      {{"run", "--id", "P7", "--", "/bin/echo", "x"}, 126, ""},
      {{"cancel", "P0"}, 0, ""},
  };
  for (const auto& [arguments, exitCode, output, input] : cases) {
    SCOPED_TRACE(arguments[0] + " " + arguments[1]);
    const auto here =
        runProgramWithInput(VELMORA_VELMORA_PROGRAM, arguments, inProcess(filled.home), input);
    const auto there =
        runProgramWithInput(VELMORA_VELMORA_PROGRAM, arguments, sandboxed(filled.home), input);
    EXPECT_EQ(here.exitCode, exitCode) << here.errors;
    EXPECT_EQ(there.exitCode, exitCode) << there.errors;
    EXPECT_EQ(here.output, there.output);
    if (output) {
      EXPECT_EQ(here.output, *output);
    }
    EXPECT_FALSE(here.output.empty() && exitCode == 0 && !output) << "nothing shown";
  }
}

TEST(VelmoraCommandTest, ListsLikeLsAndAsJson) {
  FilledHome filled;
  auto environment = inProcess(filled.home);
  environment.push_back("TZ=UTC");
  const std::string size = folderSize(filled.path("docs/sub"));
  const std::string width(size.size() > 2 ? size.size() - 2 : 0, ' ');

  auto result =
      runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"ls", filled.path("docs")}, environment);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(result.output,
            width + "18 2023-11-14 22:13 notes.txt\n" + size + " 2023-11-14 22:13 sub/\n");
  result = runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"ls", "--json", filled.path("docs")},
                               environment);
  EXPECT_EQ(result.output,
            R"([{"name":"notes.txt","isDirectory":false,"isExecutable":false,"size":18,)"
            R"("modified":1700000000.5},{"name":"sub","isDirectory":true,"isExecutable":true,)"
            R"("size":)" +
                size +
                R"(,"modified":1700000000.5}])"
                "\n");
  result = runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"stat", filled.tool()}, environment);
  EXPECT_TRUE(result.output.ends_with(" yt-dlp*\n")) << result.output;
  // A relative path is taken from the working folder.
  result = runProgramWithInput("/bin/sh",
                               {"-c", "cd " + filled.path("docs") + " && exec " +
                                          VELMORA_VELMORA_PROGRAM + " read notes.txt"},
                               environment);
  EXPECT_EQ(result.output, FilledHome::kNotes) << result.errors;
}

TEST(VelmoraCommandTest, ToolEnvironmentStartsFromThisOneWithoutTheSandboxsOwn) {
  FilledHome filled;
  auto environment = inProcess(filled.home);
  environment.insert(environment.end(), {"APP_SANDBOX_FOO=1", "TMPDIR=/tmp", "A=2"});
  const auto result = runProgramWithInput(
      VELMORA_VELMORA_PROGRAM, {"run", "--id", "E1", "--tool-env", "--", filled.tool(), "env"},
      environment);
  EXPECT_EQ(result.output, "2|" + filled.home.path() + "|unset|unset\n") << result.errors;
}

// A stand-in for the helper in the container of `home` gives replies the real one never does.
TEST(VelmoraCommandTest, RunMapsWhatItCannotPassOnToItsOwnCodes) {
  TempHome home;
  const std::pair<const char*, int> cases[] = {
      {R"({"data":"aGk="})", 124},               // no status
      {R"({"status":300,"data":"aGk="})", 124},  // beyond an exit code
      {R"({"status":-1})", 124},
      {R"({"status":7,"data":"aGk="})", 7},
      {R"({"error":"not run","version":"1"})", 126},  // a refusal by a helper that answers
  };
  for (const auto& [reply, exitCode] : cases) {
    SCOPED_TRACE(reply);
    TestListener standIn(home.socketPath(), TestListener::Behavior::reply, bytesOf(reply));
    ASSERT_TRUE(standIn.listening());
    const auto result = runProgramWithInput(
        VELMORA_VELMORA_PROGRAM, {"run", "--id", "M1", "--", "/usr/bin/yt-dlp"}, sandboxed(home));
    EXPECT_EQ(result.exitCode, exitCode) << result.errors;
    if (exitCode != 126) {
      const bool hasData = std::string_view(reply).find("aGk=") != std::string_view::npos;
      EXPECT_EQ(result.output, hasData ? "hi" : "");
    }
  }
}

TEST(VelmoraCommandTest, WithoutAHelperSaysWhereToGetIt) {
  TempHome home;
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"read", home.path() + "/x"}, 4},
      {{"ls", home.path()}, 4},
      {{"stat", home.path()}, 4},
      {{"cancel", "R1"}, 4},
      {{"run", "--id", "R1", "--", "/usr/bin/yt-dlp"}, 127},
  };
  for (const auto& [arguments, exitCode] : cases) {
    SCOPED_TRACE(arguments[0]);
    const auto result = runProgramWithInput(VELMORA_VELMORA_PROGRAM, arguments, sandboxed(home));
    EXPECT_EQ(result.exitCode, exitCode);
    EXPECT_EQ(result.errors,
              "velmora: the helper is not installed; get it from https://" VELMORA_DOWNLOAD_HOST
              "/helper\n");
  }
}

TEST(VelmoraCommandTest, StatusTellsWhetherRequestsCanBeServed) {
  TempHome home;
  auto result = runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"status"}, inProcess(home));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.output.find("sandboxed:         no\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("real home:         " + home.path() + "\n"), std::string::npos);

  result = runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"status"}, sandboxed(home));
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_NE(result.output.find("sandboxed:         yes\n"), std::string::npos) << result.output;
  const std::string socket = home.containerData() + "/.velmora-helper.sock";
  EXPECT_NE(result.output.find("socket:            " + socket + " (" +
                               std::to_string(socket.size()) + " of 103 bytes)\n"),
            std::string::npos);
  EXPECT_NE(result.output.find("helper available:  no\n"), std::string::npos);

  HelperProcess helper(home);
  ASSERT_TRUE(helper.waitUntilServing());
  result = runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"status"}, sandboxed(home));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.output.find("helper available:  yes, version " VELMORA_EXPECTED_VERSION "\n"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("yt-dlp:            "), std::string::npos);
}

TEST(VelmoraCommandTest, StatusLeavesAHelperTheBusCanStartUnstarted) {
  TempHome home;
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  const std::string name(VelmoraBuild::helperBundleID);
  bus.addService(name, {VELMORA_HELPER_PROGRAM}, home.userDatabaseEnvironment());
  auto environment = sandboxed(home);
  std::replace(environment.begin(), environment.end(), std::string("DBUS_SESSION_BUS_ADDRESS="),
               "DBUS_SESSION_BUS_ADDRESS=" + bus.address());

  auto result = runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"status"}, environment);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("helper installed:  yes\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("helper available:  on request: not running now; the session bus "
                               "starts it with the first request\n"),
            std::string::npos)
      << result.output;
  EXPECT_FALSE(bus.nameHasOwner(name));

  // The first request starts it; the status then tells its version.
  EXPECT_EQ(
      runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"stat", home.path()}, environment).exitCode, 0);
  EXPECT_TRUE(bus.nameHasOwner(name));
  result = runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"status"}, environment);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.output.find("helper available:  yes, version " VELMORA_EXPECTED_VERSION "\n"),
            std::string::npos)
      << result.output;
}

// The first line `fd` gives within `seconds`.
std::string firstLine(int fd, double seconds) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 100) != 1) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    text += c;
  }
  return text;
}

// Starts velmora with `arguments` and `environment`; its standard error goes to `errors`.
pid_t startVelmora(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, int errors) {
  std::vector<std::string> strings = {VELMORA_VELMORA_PROGRAM};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& each : strings)
    argv.push_back(each.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = environment;
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (auto& variable : variables)
      ::putenv(variable.data());
    ::dup2(errors, 2);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int exitCodeOf(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(VelmoraCommandTest, AGeneratedRunIdIsShownAndStopsTheRun) {
  FilledHome filled;
  HelperProcess helper(filled.home);
  ASSERT_TRUE(helper.waitUntilServing());
  int errors[2];
  ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
  const pid_t run =
      startVelmora({"run", "--", filled.tool(), "sleep", "30"}, sandboxed(filled.home), errors[1]);
  ::close(errors[1]);
  const std::string line = firstLine(errors[0], 10);
  // "velmora: run <ID> (velmora cancel <ID> stops it)"
  ASSERT_TRUE(line.starts_with("velmora: run ")) << line;
  const std::string id = line.substr(13, 36);
  EXPECT_NE(line.find("(velmora cancel " + id + " stops it)"), std::string::npos) << line;

  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < 100; ++attempt) {  // the run may not be filed yet
    EXPECT_EQ(runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"cancel", id}, sandboxed(filled.home))
                  .exitCode,
              0);
    pollfd ended{errors[0], POLLIN, 0};
    if (::poll(&ended, 1, 100) == 1) break;
  }
  EXPECT_EQ(exitCodeOf(run), 15);  // the tool ended by SIGTERM
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ::close(errors[0]);
}

TEST(VelmoraCommandTest, ShowsTheElapsedTimeOnATerminalAndClearsIt) {
  FilledHome filled;
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const int errors = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(errors, 0);
  const pid_t run = startVelmora({"run", "--id", "T1", "--", filled.tool(), "sleep", "1.6"},
                                 inProcess(filled.home), errors);
  ::close(errors);
  std::string shown;
  for (;;) {
    char buffer[256];
    pollfd wait{terminal, POLLIN, 0};
    if (::poll(&wait, 1, 10000) != 1) break;
    const ssize_t got = ::read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;  // the terminal's other end is closed once velmora has ended
    shown.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(exitCodeOf(run), 0);
  ::close(terminal);
  // Once a second from the first on (a busy machine may let the run last longer), then cleared.
  EXPECT_TRUE(
      std::regex_match(shown, std::regex("(\rvelmora: running, [0-9]+ s\033\\[K)+\r\033\\[K")))
      << shown;
  EXPECT_TRUE(shown.starts_with("\rvelmora: running, 1 s\033[K")) << shown;

  // Not on a terminal: nothing of the kind.
  const auto quiet = runProgramWithInput(VELMORA_VELMORA_PROGRAM,
                                         {"run", "--id", "T2", "--", filled.tool(), "sleep", "1.2"},
                                         inProcess(filled.home));
  EXPECT_EQ(quiet.errors, "");
  EXPECT_EQ(quiet.output, "slept\n");
}

}  // namespace

}  // namespace velmora
