// The `velmora` command line, as a person uses it.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/helperside/CodeSignature.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "support/BusName.h"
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

// sandboxed(home), with the session bus at `busAddress`.
std::vector<std::string> sandboxedWithBus(const TempHome& home, const std::string& busAddress) {
  auto environment = sandboxed(home);
  std::replace(environment.begin(), environment.end(), std::string("DBUS_SESSION_BUS_ADDRESS="),
               "DBUS_SESSION_BUS_ADDRESS=" + busAddress);
  return environment;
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
  EXPECT_EQ(result.exitCode, 120);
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
  EXPECT_EQ(result.exitCode, 120);
  EXPECT_EQ(result.output,
            "velmora: the helper closed the connection: it serves only programs signed by the "
            "team, and this velmora is not\n");
  // An action, with a bus on which the helper's name is owned (as by a running helper): refused
  // once, without the retries a helper that is starting would get (5 s of them).
  SessionBus bus;
  BusName running(bus.address(), std::string(VelmoraBuild::helperBundleID));
  ASSERT_TRUE(running.owned());
  const auto withBus = sandboxedWithBus(home, bus.address());
  const auto start = std::chrono::steady_clock::now();
  result = runProgram(copy, {"ls", home.path()}, withBus);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(result.exitCode, 123);
  EXPECT_EQ(result.output,
            "velmora: the helper closed the connection: it serves only programs signed by the "
            "team, and this velmora is not\n");
}

TEST(VelmoraCommandTest, SaysSoWhenNoHelperAnswers) {
  TempHome home;
  auto result = runProgram(VELMORA_VELMORA_PROGRAM, {"send", R"({"hello":{}})"}, sandboxed(home));
  EXPECT_EQ(result.exitCode, 120);
  EXPECT_NE(result.output.find("no helper answers at " + home.containerData()), std::string::npos)
      << result.output;
}

// Every bad command line exits 125, as timeout(1) and env(1) do, with the usage on standard
// error; a value no option type checks gets its own words.
TEST(VelmoraCommandTest, BadCommandLinesGetUsage) {
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
    const char* usage;
  };
  const Case cases[] = {
      {{}, "no command given", "usage: velmora COMMAND"},
      {{"frobnicate"}, "unknown command 'frobnicate'", "usage: velmora COMMAND"},
      {{"--frobnicate", "ls", "/x"},
       "unrecognized option '--frobnicate'",
       "usage: velmora COMMAND"},
      {{"send"}, "send needs a JSON request document", "usage: velmora send"},
      {{"send", "{}", "{}"}, "extra operand '{}'", "usage: velmora send"},
      {{"send", "--timeout"}, "option '--timeout' needs a value", "usage: velmora send"},
      {{"send", "--timeout", "soon", "{}"}, "--timeout takes a number of seconds", "velmora send"},
      {{"send", "--timeout", "0", "{}"}, "--timeout takes a number of seconds", "velmora send"},
      {{"status", "now"}, "extra operand 'now'", "usage: velmora status"},
      {{"read"}, "read needs a path", "usage: velmora read"},
      {{"read", "--limit=-1", "/x"}, "--limit takes a number of bytes", "usage: velmora read"},
      {{"read", "--limit", "12x", "/x"}, "--limit takes a number of bytes", "usage: velmora read"},
      {{"read", "/x", "/y"}, "extra operand '/y'", "usage: velmora read"},
      {{"ls"}, "ls needs a path", "usage: velmora ls"},
      {{"ls", "--long", "/x"}, "unrecognized option '--long'", "usage: velmora ls"},
      {{"stat", "/x", "/y"}, "extra operand '/y'", "usage: velmora stat"},
      {{"cancel"}, "cancel needs a run id", "usage: velmora cancel"},
      {{"cancel", "a", "b"}, "extra operand 'b'", "usage: velmora cancel"},
      {{"run"}, "run needs an executable", "usage: velmora run"},
      {{"run", "--timeout", "0", "--", "yt-dlp"},
       "--timeout takes a positive number",
       "velmora run"},
      {{"run", "--timeout", "nan", "yt-dlp"}, "--timeout takes a positive number", "velmora run"},
      {{"run", "--env", "NOVALUE", "yt-dlp"}, "--env takes NAME=VALUE", "usage: velmora run"},
      {{"run", "--env", "=x", "yt-dlp"}, "--env takes NAME=VALUE", "usage: velmora run"},
      {{"run", "--id"}, "option '--id' needs a value", "usage: velmora run"},
      {{"run", "--fast", "yt-dlp"}, "unrecognized option '--fast'", "usage: velmora run"},
      {{"run", "--input", "/nonexistent/input", "yt-dlp"}, "cannot read the input", "velmora run"},
  };
  for (const auto& [arguments, message, usage] : cases) {
    const auto result = runProgramWithInput(VELMORA_VELMORA_PROGRAM, arguments);
    EXPECT_EQ(result.exitCode, 125) << message;
    EXPECT_EQ(result.output, "") << message;
    EXPECT_TRUE(result.errors.starts_with(std::string("velmora: ") + message)) << result.errors;
    EXPECT_NE(result.errors.find(usage), std::string::npos) << result.errors;
    EXPECT_NE(result.errors.find("--help' for more information."), std::string::npos);
  }
}

TEST(VelmoraCommandTest, HelpListsEveryExitCode) {
  const auto result = runProgram(VELMORA_VELMORA_PROGRAM, {"--help"});
  EXPECT_EQ(result.exitCode, 0);
  for (const char* code : {"\n  0 ", "\n  120 ", "\n  121 ", "\n  122 ", "\n  123 ", "\n  124 ",
                           "\n  125 ", "\n  126 ", "\n  127 ", "128+N"}) {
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
               "  signal) kill -s KILL $$ ;;\n"
               "  live) echo first; echo warning >&2; while [ ! -e \"$2\" ]; do sleep 0.05; done;"
               " echo second ;;\n"
               "  halves) printf 'ha'; sleep 0.3; printf 'lf\\n'; printf 'e' >&2; sleep 0.3;"
               " printf 'rr\\n' >&2; printf 'tail' ;;\n"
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
      {{"read", filled.path(".ssh/id")}, 126, ""},
      {{"ls", filled.path("Library/Containers")}, 126, ""},
      {{"stat", filled.path("missing")}, 126, ""},
      // The tool's standard error goes to velmora's, apart from its standard output.
      {{"run", "--id", "P1", "--", tool, "bytes"}, 3, std::string("out\0\xff\n", 6)},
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
      {{"cancel", "P0"}, 126, ""},  // no run has that id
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
      {R"({"data":"aGk="})", 121},               // no status
      {R"({"status":300,"data":"aGk="})", 121},  // beyond an exit code
      {R"({"status":-1})", 121},
      {R"({"status":7,"data":"aGk="})", 7},
      {R"({"error":"not run","version":"1"})", 126},  // a refusal by a helper that answers
      // How the run ended, as a helper tells it: by a signal, by its time limit, by a cancel.
      {R"({"status":9,"endedBySignal":true,"data":"aGk="})", 137},
      {R"({"status":9,"endedBySignal":false})", 9},
      {R"({"status":15,"endedBySignal":true,"stoppedBy":"timeLimit"})", 124},
      {R"({"status":0,"endedBySignal":false,"stoppedBy":"timeLimit"})", 124},
      {R"({"status":15,"endedBySignal":true,"stoppedBy":"cancel"})", 122},
      {R"({"status":15})", 15},  // a helper that predates endedBySignal: the status as it is
  };
  for (const auto& [reply, exitCode] : cases) {
    SCOPED_TRACE(reply);
    TestListener standIn(home.socketPath(), TestListener::Behavior::reply, bytesOf(reply));
    ASSERT_TRUE(standIn.listening());
    // Its input given, the run is not handed the test's pipes: the stand-in answers as a helper
    // that predates attaching does.
    const auto result = runProgramWithInput(
        VELMORA_VELMORA_PROGRAM,
        {"run", "--id", "M1", "--input", "/dev/null", "--", "/usr/bin/yt-dlp"}, sandboxed(home));
    EXPECT_EQ(result.exitCode, exitCode) << result.errors;
    if (exitCode != 126 && exitCode != 124 && exitCode != 122) {
      const bool hasData = std::string_view(reply).find("aGk=") != std::string_view::npos;
      EXPECT_EQ(result.output, hasData ? "hi" : "");
    }
  }
}

// Each action, sandboxed, without a helper that serves it: one line naming what is in the way.
TEST(VelmoraCommandTest, WithoutAHelperSaysWhatIsInTheWay) {
  TempHome home;
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  const auto withBus = sandboxedWithBus(home, bus.address());
  const std::pair<std::vector<std::string>, int> actions[] = {
      {{"read", home.path() + "/x"}, 123},
      {{"ls", home.path()}, 123},
      {{"stat", home.path()}, 123},
      {{"cancel", "R1"}, 123},
      {{"run", "--id", "R1", "--", "/usr/bin/yt-dlp"}, 123},
  };
  const std::pair<std::vector<std::string>, std::string> settings[] = {
      {sandboxed(home),
       "velmora: there is no session bus (DBUS_SESSION_BUS_ADDRESS is unset and "
       "$XDG_RUNTIME_DIR/bus is missing), so the helper can be neither found nor started\n"},
      {withBus, "velmora: the helper is not installed: the session bus has no service " +
                    std::string(VelmoraBuild::helperBundleID) +
                    " (its service file belongs in share/dbus-1/services/ of the installed "
                    "prefix); get it from https://" VELMORA_DOWNLOAD_HOST "/helper\n"},
  };
  for (const auto& [environment, message] : settings) {
    for (const auto& [arguments, exitCode] : actions) {
      SCOPED_TRACE(arguments[0]);
      const auto result = runProgramWithInput(VELMORA_VELMORA_PROGRAM, arguments, environment);
      EXPECT_EQ(result.exitCode, exitCode);
      EXPECT_EQ(result.errors, message);
    }
  }
}

// What stands at the socket or owns the helper's name, named for what it is.
TEST(VelmoraCommandTest, NamesWhatStandsInTheHelpersPlace) {
  TempHome home;
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  const auto withBus = sandboxedWithBus(home, bus.address());
  const std::string socket = home.socketPath();
  {
    SCOPED_TRACE("an impostor owns the bus name");
    BusName impostor(bus.address(), std::string(VelmoraBuild::helperBundleID));
    ASSERT_TRUE(impostor.owned());
    const auto result = runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"ls", home.path()}, withBus);
    EXPECT_EQ(result.exitCode, 123);
    EXPECT_EQ(result.errors, "velmora: the helper's bus name " +
                                 std::string(VelmoraBuild::helperBundleID) +
                                 " is owned by process " + std::to_string(::getpid()) +
                                 ", which is not the helper: nothing answers at " + socket +
                                 "; end that process so that the bus can start the helper\n");
  }
  {
    SCOPED_TRACE("a listener answering garbage");
    TestListener listener(socket, TestListener::Behavior::reply, bytesOf("<html>"));
    const auto result = runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"ls", home.path()}, withBus);
    EXPECT_EQ(result.exitCode, 123);
    EXPECT_EQ(result.errors,
              "velmora: something answers at " + socket + ", but not as the helper does\n");
  }
  {
    SCOPED_TRACE("started with a loader variable");
    HelperProcess helper(home);
    ASSERT_TRUE(helper.waitUntilServing());
    auto environment = withBus;
    environment.push_back("LD_PRELOAD=");
    const auto result =
        runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"stat", home.path()}, environment);
    EXPECT_EQ(result.exitCode, 123);
    EXPECT_NE(result.errors.find("velmora: the helper refused this program: it was started with "),
              std::string::npos)
        << result.errors;
  }
}

TEST(VelmoraCommandTest, StatusTellsWhetherRequestsCanBeServed) {
  TempHome home;
  auto result = runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"status"}, inProcess(home));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.output.find("sandboxed:         no\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("real home:         " + home.path() + "\n"), std::string::npos);

  result = runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"status"}, sandboxed(home));
  EXPECT_EQ(result.exitCode, 123);
  EXPECT_NE(result.output.find("sandboxed:         yes\n"), std::string::npos) << result.output;
  const std::string socket = home.containerData() + "/.velmora-helper.sock";
  EXPECT_NE(result.output.find("socket:            " + socket + " (" +
                               std::to_string(socket.size()) + " of 103 bytes)\n"),
            std::string::npos);
  EXPECT_NE(result.output.find("helper installed:  unknown: no session bus to ask\n"),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("helper available:  no: there is no session bus"),
            std::string::npos);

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

// Starts velmora with `arguments` and `environment`; its standard error goes to `errors`, its
// standard output to `output` (the null device when -1).
pid_t startVelmora(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, int errors, int output = -1) {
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
    ::dup2(output >= 0 ? output : null, 1);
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
  const pid_t run = startVelmora({"run", "--show-id", "--", filled.tool(), "sleep", "30"},
                                 sandboxed(filled.home), errors[1]);
  ::close(errors[1]);
  const std::string line = firstLine(errors[0], 10);
  // "velmora: run <ID> (velmora cancel <ID> stops it)"
  ASSERT_TRUE(line.starts_with("velmora: run ")) << line;
  const std::string id = line.substr(13, 36);
  EXPECT_NE(line.find("(velmora cancel " + id + " stops it)"), std::string::npos) << line;

  const auto start = std::chrono::steady_clock::now();
  int cancelled = -1;
  for (int attempt = 0; attempt < 100 && cancelled != 0; ++attempt) {
    // Until the run is filed, no run has the id.
    const auto result =
        runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"cancel", id}, sandboxed(filled.home));
    cancelled = result.exitCode;
    if (cancelled == 126) {
      EXPECT_EQ(result.errors, "velmora: no run has the id " + id + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(exitCodeOf(run), 122);  // stopped by a cancel
  EXPECT_EQ(firstLine(errors[0], 10), "velmora: the run was cancelled\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ::close(errors[0]);
}

// What velmora with `arguments` wrote to its standard error, a terminal, and how it ended.
struct OnATerminal {
  std::string shown;  // "(no pty)" when no terminal could be had
  int exitCode = -1;
};

OnATerminal onATerminal(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment) {
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
    if (terminal >= 0) ::close(terminal);
    return {"(no pty)"};
  }
  const int errors = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const pid_t run = startVelmora(arguments, environment, errors);
  ::close(errors);
  OnATerminal result;
  for (;;) {
    char buffer[256];
    pollfd wait{terminal, POLLIN, 0};
    if (::poll(&wait, 1, 10000) != 1) break;
    const ssize_t got = ::read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;  // the terminal's other end is closed once velmora has ended
    result.shown.append(buffer, static_cast<std::size_t>(got));
  }
  result.exitCode = exitCodeOf(run);
  ::close(terminal);
  return result;
}

TEST(VelmoraCommandTest, ShowsTheElapsedTimeOnATerminalAndClearsIt) {
  FilledHome filled;
  const auto [shown, exitCode] = onATerminal(
      {"run", "--id", "T1", "--", filled.tool(), "sleep", "1.6"}, inProcess(filled.home));
  EXPECT_EQ(exitCode, 0);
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

// Every command reads its command line alike: -h/--help and --version print and exit 0 and are
// never taken as data, an unknown option is refused, "--opt=value" is "--opt value", a missing
// value is named, and "--" lets an operand start with "-".
TEST(VelmoraCommandTest, EveryCommandReadsItsCommandLineAsGnuToolsDo) {
  FilledHome filled;
  const auto environment = inProcess(filled.home);
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string shown;  // found in standard output, or with a non-zero status in standard error
  };
  std::vector<Case> cases;
  for (const std::string command :
       {"status", "run", "cancel", "read", "ls", "stat", "send", "grant-home"}) {
    const std::string usage = "Usage: velmora " + command;
    cases.push_back({{command, "--help"}, 0, usage});
    cases.push_back({{command, "-h"}, 0, usage});
    cases.push_back({{command, "--version"}, 0, "velmora "});
    cases.push_back({{command, "--bogus"}, 125, "velmora: unrecognized option '--bogus'\n"});
  }
  const std::string notes = filled.path("docs/notes.txt");
  const std::string tool = filled.tool();
  const std::vector<Case> more = {
      {{"--help"}, 0, "Usage: velmora"},
      {{"-h"}, 0, "Usage: velmora"},
      {{"help"}, 0, "Usage: velmora"},
      {{"--version"}, 0, "velmora "},
      // Help anywhere among a command's options and operands is help, never data.
      {{"cancel", "R1", "--help"}, 0, "Usage: velmora cancel"},
      {{"send", "--help", R"({"hello":{}})"}, 0, "Usage: velmora send"},
      {{"run", "--id=H1", "--help", tool}, 0, "Usage: velmora run"},
      // From the executable on, everything is the tool's.
      {{"run", "--id", "H2", tool, "status", "7", "--help", "-h", "--version"}, 7, ""},
      // --opt=value
      {{"run", "--id=H3", "--env=A=1", "--", tool, "env"}, 0, "1||unset|unset\n"},
      {{"read", "--limit=4", notes}, 0, "line"},
      {{"read", "--tail", "--limit=5", notes}, 0, "tail\n"},
      {{"send", "--timeout=5", R"({"hello":{}})"}, 120, "no helper answers"},
      {{"grant-home", "--message=Pick", "--prompt=OK"}, 4, "not sandboxed"},
      // A missing value.
      {{"run", "--cwd"}, 125, "option '--cwd' needs a value"},
      {{"read", "--limit"}, 125, "option '--limit' needs a value"},
      {{"send", "--timeout"}, 125, "option '--timeout' needs a value"},
      {{"grant-home", "--prompt"}, 125, "option '--prompt' needs a value"},
      // "--" before an operand that starts with "-"; without it, the operand is an option.
      {{"cancel", "--", "--help"}, 126, "velmora: no run has the id --help\n"},
      {{"cancel", "-x"}, 125, "unrecognized option '-x'"},
      {{"read", "--", "-notes"}, 126, "-notes: not read"},
      {{"ls", "--", "-docs"}, 126, "-docs: not listed"},
      {{"stat", "--", "-missing"}, 126, "-missing: no facts"},
      {{"stat", "-missing"}, 125, "unrecognized option '-missing'"},
      {{"send", "--", "-x"}, 120, "no helper answers"},
      {{"run", "--", "-tool"}, 126, "-tool was not run: not an allowed tool"},
      {{"run", "-tool"}, 125, "unrecognized option '-tool'"},
      {{"status", "--", "-x"}, 125, "extra operand '-x'"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const auto& [arguments, exitCode, shown] : cases) {
    std::string line;
    for (const auto& argument : arguments)
      line += argument + " ";
    SCOPED_TRACE(line);
    const auto result =
        runProgramWithInput(VELMORA_VELMORA_PROGRAM, arguments, environment, "", 60);
    EXPECT_EQ(result.exitCode, exitCode) << result.errors;
    // What a command shows of its own goes to standard output when it succeeds (and grant-home
    // tells its outcomes there), what velmora says of a failure to standard error.
    const std::string where = exitCode == 0 ? result.output : result.output + result.errors;
    EXPECT_NE(where.find(shown), std::string::npos)
        << "output: " << result.output << "\nerrors: " << result.errors;
    if (shown == "velmora ") {
      EXPECT_TRUE(std::regex_match(result.output, std::regex("velmora [0-9]+\\.[0-9]+[^\n]*\n")))
          << result.output;
    }
    if (shown.starts_with("Usage:")) {
      EXPECT_NE(result.output.find("Exit status:"), std::string::npos) << result.output;
      EXPECT_EQ(result.errors, "");
    }
  }
}

// How a run ended, told by the exit status as shells and timeout(1) tell it, in this process and
// through the helper alike.
TEST(VelmoraCommandTest, ExitStatusTellsHowTheRunEnded) {
  FilledHome filled;
  HelperProcess helper(filled.home);
  ASSERT_TRUE(helper.waitUntilServing());
  const std::string tool = filled.tool();
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string errors;
  };
  const Case cases[] = {
      {{"run", "--id", "S1", "--", tool, "status", "3"}, 3, ""},
      {{"run", "--id", "S2", "--", tool, "signal"},
       128 + 9,
       "velmora: the tool was ended by signal 9"},
      {{"run", "--id", "S3", "-q", "--", tool, "signal"}, 128 + 9, ""},
      {{"run", "--id", "S4", "--timeout", "0.5", "--", tool, "sleep", "30"},
       124,
       "velmora: the run was stopped by its time limit\n"},
      {{"run", "--id", "S5", "--", "/bin/echo", "x"},
       126,
       "velmora: /bin/echo was not run: not an allowed tool (only claude, codex and yt-dlp run)\n"},
      {{"run", "--id", "S6", "--", filled.path("bin/missing/yt-dlp")},
       126,
       "velmora: " + filled.path("bin/missing/yt-dlp") +
           " was not run (it could not be started)\n"},
  };
  for (const auto& [arguments, exitCode, errors] : cases) {
    SCOPED_TRACE(arguments[2]);
    for (const auto& environment : {inProcess(filled.home), sandboxed(filled.home)}) {
      const auto result = runProgramWithInput(VELMORA_VELMORA_PROGRAM, arguments, environment);
      EXPECT_EQ(result.exitCode, exitCode) << result.errors;
      EXPECT_TRUE(result.errors.starts_with(errors)) << result.errors;
      if (errors.empty()) {
        EXPECT_EQ(result.errors, "");
      }
    }
  }
}

// velmora run passes what the tool writes on while the tool still runs, each stream to its own:
// the tool here waits, after its first lines, until the test has seen them. With --json the same
// comes as one JSON object per line on standard output, then the end. In this process and
// through the helper alike.
TEST(VelmoraCommandTest, RunPassesTheOutputOnAsItComesEachStreamToItsOwn) {
  FilledHome filled;
  HelperProcess helper(filled.home);
  ASSERT_TRUE(helper.waitUntilServing());
  const std::pair<const char*, std::vector<std::string>> ways[] = {
      {"in this process", inProcess(filled.home)}, {"through the helper", sandboxed(filled.home)}};
  int round = 0;
  for (const auto& [way, environment] : ways) {
    SCOPED_TRACE(way);
    const std::string go = filled.path("go" + std::to_string(round++));
    int output[2], errors[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
    const pid_t run = startVelmora({"run", "-q", "--", filled.tool(), "live", go}, environment,
                                   errors[1], output[1]);
    ::close(output[1]);
    ::close(errors[1]);
    EXPECT_EQ(firstLine(output[0], 30), "first\n");
    EXPECT_EQ(firstLine(errors[0], 30), "warning\n");
    std::ofstream(go).close();  // the tool goes on only now
    EXPECT_EQ(firstLine(output[0], 30), "second\n");
    EXPECT_EQ(exitCodeOf(run), 0);
    ::close(output[0]);
    ::close(errors[0]);

    const auto json = runProgramWithInput(
        VELMORA_VELMORA_PROGRAM, {"run", "--json", "--", filled.tool(), "bytes"}, environment);
    EXPECT_EQ(json.exitCode, 3) << json.errors;
    // Each stream's pieces in order, whichever way the two interleave; then the end.
    const std::regex event(R"re(\{"event":"output","stream":"(stdout|stderr)","text":"(.*)"\})re");
    std::map<std::string, std::string> texts;
    std::istringstream lines(json.output);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);)
      all.push_back(line);
    ASSERT_FALSE(all.empty());
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(all[i], match, event)) << all[i];
      texts[match[1]] += match[2];
    }
    EXPECT_EQ(texts["stdout"], "out\\u0000\xef\xbf\xbd\\n");
    EXPECT_EQ(texts["stderr"], "err\\n");
    EXPECT_EQ(all.back(), R"({"event":"end","status":3,"endedBySignal":false})");
    EXPECT_EQ(json.errors, "");
  }
}

// Interrupted, velmora cancels its run and then ends by the same signal, as a shell expects of a
// program it interrupted; the tool is gone by then.
TEST(VelmoraCommandTest, AnInterruptedRunIsCancelledAndVelmoraEndsByTheSignal) {
  FilledHome filled;
  const auto sleeping = [] {
    return runProgram("/usr/bin/pgrep", {"-f", "^sleep 31.7$"}).exitCode == 0;
  };
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t run = startVelmora({"run", "--id", "I1", "--", filled.tool(), "sleep", "31.7"},
                                   inProcess(filled.home), null);
    ::close(null);
    for (int wait = 0; wait < 200 && !sleeping(); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(sleeping()) << "the tool never started";
    const auto start = std::chrono::steady_clock::now();
    ::kill(run, signal);
    int status = 0;
    ::waitpid(run, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(sleeping());
  }
}

// The run id line helps a person at a terminal who did not choose the id; a script gets it only
// when it asks, and --quiet keeps velmora's own lines away.
TEST(VelmoraCommandTest, TheRunIdIsShownOnATerminalOrWhenAskedAndQuietShowsNothing) {
  FilledHome filled;
  const auto environment = inProcess(filled.home);
  const std::string tool = filled.tool();
  const std::regex idLine("velmora: run ([0-9A-F-]{36}) \\(velmora cancel \\1 stops it\\)\r?\n");

  EXPECT_TRUE(
      std::regex_match(onATerminal({"run", "--", tool, "status", "0"}, environment).shown, idLine));
  EXPECT_EQ(onATerminal({"run", "--id", "Q1", "--", tool, "status", "0"}, environment).shown, "");
  EXPECT_EQ(onATerminal({"run", "-q", "--", tool, "sleep", "1.3"}, environment).shown, "");
  EXPECT_EQ(onATerminal({"run", "--quiet", "--", tool, "signal"}, environment).shown, "");

  // Not on a terminal: only when asked.
  auto result =
      runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"run", "--", tool, "status", "0"}, environment);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.errors, "");
  result = runProgramWithInput(VELMORA_VELMORA_PROGRAM,
                               {"run", "--show-id", "--id", "Q2", "--", tool, "status", "0"},
                               environment);
  EXPECT_EQ(result.errors, "velmora: run Q2 (velmora cancel Q2 stops it)\n");
}

// A tool installed where only the user's login PATH names it (here a folder the login shell's
// start-up file adds) is found on the host, through the helper and in this process alike, and a
// bare name runs it; the policy is unchanged: a name that is not allowed is still refused, also
// when the login PATH holds it.
TEST(VelmoraCommandTest, BareToolNamesAreFoundOnTheLoginPathOfTheHost) {
  TempHome home;
  home.write(".profile", "PATH=\"$HOME/agents/bin:$PATH\"\nexport PATH\necho start-up chatter\n");
  for (const char* name : {"codex", "python3"}) {
    home.write(std::string("agents/bin/") + name,
               std::string("#!/bin/sh\necho ") + name + " on the host \"$@\"\n");
    std::filesystem::permissions(home.path() + "/agents/bin/" + name,
                                 std::filesystem::perms::owner_all);
  }
  // Neither this process nor the helper has the folder on its own PATH.
  const std::string plainPath = "PATH=/usr/bin:/bin";
  HelperProcess helper(home, {plainPath});
  ASSERT_TRUE(helper.waitUntilServing());
  auto here = inProcess(home);
  here.push_back(plainPath);
  auto there = sandboxed(home);
  there.push_back(plainPath);
  const std::string codex = home.path() + "/agents/bin/codex";

  for (const auto& environment : {here, there}) {
    SCOPED_TRACE(environment == here ? "in this process" : "through the helper");
    auto result = runProgramWithInput(
        VELMORA_VELMORA_PROGRAM, {"run", "--id", "L1", "--", "codex", "--version"}, environment);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, "codex on the host --version\n");

    result = runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"status"}, environment);
    EXPECT_NE(result.output.find("codex:             " + codex + "\n"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("claude:            not found on your login PATH\n"),
              std::string::npos)
        << result.output;

    result = runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"run", "--id", "L2", "--", "claude"},
                                 environment);
    EXPECT_EQ(result.exitCode, 127);
    EXPECT_EQ(result.errors,
              "velmora: claude: not found on your login PATH ('velmora status' shows where the "
              "tools are)\n");

    for (const std::string& refused :
         {std::string("python3"), home.path() + "/agents/bin/python3"}) {
      result = runProgramWithInput(VELMORA_VELMORA_PROGRAM, {"run", "--id", "L3", "--", refused},
                                   environment);
      EXPECT_EQ(result.exitCode, 126) << refused;
      EXPECT_EQ(result.output, "");
      EXPECT_NE(result.errors.find("not an allowed tool"), std::string::npos) << result.errors;
    }
  }
  // The helper tells where the tools are when asked.
  const auto reply = runProgram(VELMORA_VELMORA_PROGRAM, {"send", R"({"tools":{}})"}, there);
  EXPECT_EQ(reply.exitCode, 0);
  EXPECT_NE(reply.output.find(R"("codex":")"), std::string::npos) << reply.output;
}

// Where velmora's standard output goes in runVelmora.
enum class Output {
  kept,        // into a pipe read to its end
  full,        // to /dev/full: every write fails with ENOSPC
  closedPipe,  // into a pipe whose reading end is closed, SIGPIPE ignored: EPIPE
};

struct Ended {
  int exitCode = -1;  // -1 when ended by a signal
  std::string output;
  std::string errors;
};

std::string readToEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// Runs velmora with `arguments` and `environment` to its end, its output going as `output` says,
// and, when `removedFolder` is given, working in that folder removed just before it starts.
Ended runVelmora(const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, Output output = Output::kept,
                 const std::optional<std::string>& removedFolder = std::nullopt) {
  std::vector<std::string> strings = {VELMORA_VELMORA_PROGRAM};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& each : strings)
    argv.push_back(each.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = environment;
  int out[2], errors[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) return {};
  if (output == Output::closedPipe) ::close(out[0]);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (auto& variable : variables)
      ::putenv(variable.data());
    ::signal(SIGPIPE, SIG_IGN);
    if (removedFolder &&
        (::chdir(removedFolder->c_str()) != 0 || ::rmdir(removedFolder->c_str()) != 0)) {
      ::_exit(126);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(output == Output::full ? full : out[1], 1);
    ::dup2(errors[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(full);
  ::close(out[1]);
  ::close(errors[1]);
  Ended ended;
  if (output != Output::closedPipe) {
    ended.output = readToEnd(out[0]);
    ::close(out[0]);
  }
  ended.errors = readToEnd(errors[0]);
  ::close(errors[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ended.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ended;
}

// Every command, whatever it prints, fails with one line on standard error when its output
// cannot be written: to a full device, or into a closed pipe with SIGPIPE ignored.
TEST(VelmoraCommandTest, EveryCommandFailsInOneLineWhenItsOutputCannotBeWritten) {
  FilledHome filled;
  TestListener standIn(filled.home.socketPath(), TestListener::Behavior::reply,
                       bytesOf(R"({"version":"1"})"));
  ASSERT_TRUE(standIn.listening());
  const auto here = inProcess(filled.home);
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"--help"}, here},
      {{"status"}, here},
      {{"ls", filled.path("docs")}, here},
      {{"ls", "--json", filled.path("docs")}, here},
      {{"stat", filled.path("docs/notes.txt")}, here},
      {{"stat", "--json", filled.path("docs/notes.txt")}, here},
      {{"read", filled.path("docs/notes.txt")}, here},
      {{"run", "--id", "W1", "--", filled.tool(), "bytes"}, here},
      {{"grant-home"}, here},
      {{"grant-home", "--help"}, here},
      {{"send", R"({"hello":{}})"}, sandboxed(filled.home)},
  };
  for (const auto& [arguments, environment] : cases) {
    for (const Output output : {Output::full, Output::closedPipe}) {
      SCOPED_TRACE(arguments[0] + (arguments.size() > 1 ? " " + arguments[1] : "") +
                   (output == Output::full ? " into /dev/full" : " into a closed pipe"));
      const Ended ended = runVelmora(arguments, environment, output);
      EXPECT_EQ(ended.exitCode, 74) << ended.errors;
      // A run passes its tool's errors on as they come: the tool's line may come first.
      const std::string toolErrors = arguments[0] == "run" ? "(err\n)?" : "";
      EXPECT_TRUE(std::regex_match(
          ended.errors, std::regex(toolErrors + "velmora: standard output could not be written: "
                                                "(No space left on device|Broken pipe)\n")))
          << ended.errors;
    }
  }
}

// An endless input is refused, as one larger than a request carries, before it is read whole.
TEST(VelmoraCommandTest, RunRefusesAnInputLargerThanOneRequestCarries) {
  FilledHome filled;
  for (const auto& environment : {inProcess(filled.home), sandboxed(filled.home)}) {
    const Ended ended = runVelmora(
        {"run", "--id", "Z1", "--input", "/dev/zero", "--", filled.tool(), "cat"}, environment);
    EXPECT_EQ(ended.exitCode, 125) << ended.errors;
    EXPECT_NE(ended.errors.find("velmora: the input /dev/zero is larger than one request carries"),
              std::string::npos)
        << ended.errors;
  }
}

// A name that is not UTF-8 names its own file in-process; through the helper, which the JSON of
// a request cannot carry it to unchanged, it is refused, never sent as the name with U+FFFD.
// Names coming back from the helper carry U+FFFD.
TEST(VelmoraCommandTest, ANameThatIsNotUtf8IsNeverSentChanged) {
  FilledHome filled;
  filled.home.write("docs/odd/\xff.txt", "the right file");
  filled.home.write("docs/odd/\xef\xbf\xbd.txt", "another file");
  HelperProcess helper(filled.home);
  ASSERT_TRUE(helper.waitUntilServing());
  const std::string name = filled.path("docs/odd/\xff.txt");
  const std::vector<std::string> cases[] = {{"read", name}, {"stat", "--json", name}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments[0]);
    const Ended here = runVelmora(arguments, inProcess(filled.home));
    EXPECT_EQ(here.exitCode, 0) << here.errors;
    const Ended there = runVelmora(arguments, sandboxed(filled.home));
    EXPECT_EQ(there.exitCode, 126) << there.errors;
    EXPECT_EQ(there.output, "");
  }
  EXPECT_EQ(runVelmora({"read", name}, inProcess(filled.home)).output, "the right file");
  const Ended listed =
      runVelmora({"ls", "--json", filled.path("docs/odd")}, sandboxed(filled.home));
  EXPECT_EQ(listed.exitCode, 0) << listed.errors;
  EXPECT_EQ(std::count(listed.output.begin(), listed.output.end(), '\xef'), 2) << listed.output;
}

// With --json each output event carries one whole line, however the tool's writes cut it, so
// that a reader of JSON Lines finds the tool's lines in the events.
TEST(VelmoraCommandTest, RunAsJsonWritesOneEventPerLineOfTheTool) {
  FilledHome filled;
  HelperProcess helper(filled.home);
  ASSERT_TRUE(helper.waitUntilServing());
  for (const auto& environment : {inProcess(filled.home), sandboxed(filled.home)}) {
    const Ended ended =
        runVelmora({"run", "--json", "--id", "J1", "--", filled.tool(), "halves"}, environment);
    EXPECT_EQ(ended.exitCode, 0) << ended.errors;
    EXPECT_EQ(ended.output,
              "{\"event\":\"output\",\"stream\":\"stdout\",\"text\":\"half\\n\"}\n"
              "{\"event\":\"output\",\"stream\":\"stderr\",\"text\":\"err\\n\"}\n"
              "{\"event\":\"output\",\"stream\":\"stdout\",\"text\":\"tail\"}\n"
              "{\"event\":\"end\",\"status\":0,\"endedBySignal\":false}\n");
  }
}

// Sandboxed, a text that is not UTF-8 cannot travel in a request: velmora refuses it itself,
// says so, and neither sends anything nor asks the helper why nothing came.
TEST(VelmoraCommandTest, ATextNoRequestCarriesIsRefusedHereInOneLine) {
  FilledHome filled;
  HelperProcess helper(filled.home);
  ASSERT_TRUE(helper.waitUntilServing());
  const std::string name = filled.path("docs/\xff.txt");
  const std::vector<std::string> cases[] = {
      {"cancel", "caf\xe9"},
      {"read", name},
      {"stat", name},
      {"ls", name},
      {"run", "--id", "caf\xe9", "--", filled.tool(), "status", "0"},
      {"run", "--id", "R1", "--", filled.tool(), "status", "\xff"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments[0] + " " + arguments[1]);
    const Ended ended = runVelmora(arguments, sandboxed(filled.home));
    EXPECT_EQ(ended.exitCode, 126) << ended.errors;
    EXPECT_EQ(std::count(ended.errors.begin(), ended.errors.end(), '\n'), 1) << ended.errors;
    EXPECT_NE(ended.errors.find("is not UTF-8"), std::string::npos) << ended.errors;
    EXPECT_NE(ended.errors.find("nothing was sent"), std::string::npos) << ended.errors;
  }
  // Nothing reached the helper: no run was started under the id.
  EXPECT_TRUE(helper.children().empty()) << helper.children();
}

// send tells a helper that kept the connection open without replying from one that closed it.
TEST(VelmoraCommandTest, SendTellsARunOutOfTimeFromAClosedConnection) {
  TempHome home;
  struct Case {
    TestListener::Behavior behavior;
    std::string line;
  };
  const Case cases[] = {
      {TestListener::Behavior::holdOpen, "velmora: no reply came within 2 seconds\n"},
      {TestListener::Behavior::readThenClose,
       "velmora: no reply came (the helper closed the connection)\n"},
  };
  for (const Case& c : cases) {
    TestListener listener(home.socketPath(), c.behavior);
    ASSERT_TRUE(listener.listening());
    const Ended ended = runVelmora({"send", "--timeout", "2", R"({"hello":{}})"}, sandboxed(home));
    EXPECT_EQ(ended.exitCode, 120);
    EXPECT_EQ(ended.errors, c.line);
  }
}

// A relative path is taken from velmora's working folder: when that folder has been removed,
// nothing names the file for certain, in-process or through the helper, and the request is
// refused rather than taken from the helper's working folder.
TEST(VelmoraCommandTest, ARelativePathFromARemovedWorkingFolderIsRefused) {
  FilledHome filled;
  HelperProcess helper(filled.home);
  ASSERT_TRUE(helper.waitUntilServing());
  const std::vector<std::string> cases[] = {
      {"read", "notes.txt"}, {"stat", "notes.txt"}, {"ls", "."}};
  for (const auto& arguments : cases) {
    for (const auto& environment : {inProcess(filled.home), sandboxed(filled.home)}) {
      SCOPED_TRACE(arguments[0]);
      const std::string gone = filled.path("docs/gone");
      std::filesystem::create_directory(gone);
      const Ended ended = runVelmora(arguments, environment, Output::kept, gone);
      EXPECT_EQ(ended.exitCode, 126) << ended.errors;
      EXPECT_EQ(ended.output, "");
    }
  }
}

}  // namespace

}  // namespace velmora
