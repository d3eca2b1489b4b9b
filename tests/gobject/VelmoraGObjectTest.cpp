// Velmora's GObject library as applications in each language use it: this build installed into
// a temporary prefix, then a Python program (PyGObject), a GJS program, a C program built with
// pkg-config alone and a Vala program compiled with valac each list the real home folder and
// stream a stand-in `claude`, its lines arriving while it runs, and cancel it at its second line
// (list_and_stream.*, beside this file). Not sandboxed, the work is done in their own process;
// the C program, signed for the installed helper, also runs in a real sandbox, served by the
// helper. The interpreters are not signed by the team, so the helper would refuse them.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/HelperProcess.h"
#include "support/Sandbox.h"
#include "support/TempHome.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

const std::string kPrograms = VELMORA_SOURCE_DIR "/tests/gobject/";

// What every program prints for the home folder the fixture makes.
const std::string kExpected =
    "entry: Library/\n"
    "entry: Music/\n"
    "entry: bin/\n"
    "entry: notes.txt\n"
    "line: one\n"
    "line: two\n"
    "cancelled\n";

// Whether process `pid` has ended (reaped or not), waiting up to 20 seconds for it to.
bool endsSoon(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // "pid (name) state ...": a zombie has ended.
    const auto state = line.rfind(") ");
    if (state != std::string::npos && line[state + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class VelmoraGObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora-gobject-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    prefix_ = folder_ + "/prefix";
    const auto installed = runProgram(
        VELMORA_CMAKE_PROGRAM, {"--install", VELMORA_BUILD_DIR, "--prefix", prefix_}, {}, 120);
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    home_.write("notes.txt", "kept outside");
    home_.write("Music/song.txt", "la");
    // Writes a line, then another with its process id, and runs on until it is stopped.
    home_.write("bin/claude", "#!/bin/sh\necho one\necho $$ > " + home_.path() +
                                  "/claude.pid\necho \"two $$\"\nexec sleep 120\n");
    fs::permissions(home_.path() + "/bin/claude", fs::perms::owner_all);
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::string tool() const { return home_.path() + "/bin/claude"; }

  // Whether the stand-in tool that ran last has ended.
  bool toolEnded() const {
    std::ifstream file(home_.path() + "/claude.pid");
    pid_t pid = 0;
    return (file >> pid) && pid > 0 && endsSoon(pid);
  }

  // The environment of a program that is not sandboxed, whose real home is the fixture's, and
  // that finds the installed library, its introspection data and its pkg-config file.
  std::vector<std::string> inProcess() const {
    auto environment = home_.userDatabaseEnvironment();
    environment.insert(
        environment.end(),
        {"GI_TYPELIB_PATH=" + prefix_ + "/" VELMORA_INSTALL_LIBDIR "/girepository-1.0",
         "LD_LIBRARY_PATH=" + prefix_ + "/" VELMORA_INSTALL_LIBDIR,
         "PKG_CONFIG_PATH=" + prefix_ + "/" VELMORA_INSTALL_LIBDIR "/pkgconfig"});
    return environment;
  }

  // inProcess() for an interpreter, which loads the library only after it has started.
  std::vector<std::string> forInterpreter() const {
    auto environment = inProcess();
#ifdef VELMORA_ASAN_RUNTIME
    // The instrumented library's run-time first (userDatabaseEnvironment() already turns off
    // leak reports, which would report the interpreter's own).
    for (auto& entry : environment) {
      if (entry.starts_with("LD_PRELOAD=")) entry.insert(11, VELMORA_ASAN_RUNTIME ":");
    }
#endif
    return environment;
  }

  // Builds `source` into `program` with the shell command `command`, which finds the source as
  // $1, the program as $2 and pkg-config as $3; its output when it fails.
  std::string build(const std::string& command, const std::string& source,
                    const std::string& program) const {
    const auto built = runProgram(
        "/bin/sh",
        {"-c", "set -e; " + command, "sh", kPrograms + source, program, VELMORA_PKG_CONFIG_PROGRAM},
        inProcess(), 240);
    return built.exitCode == 0 ? "" : built.output;
  }

  TempHome home_;
  std::string folder_;
  std::string prefix_;
};

TEST_F(VelmoraGObjectTest, APythonProgramListsTheHomeAndCancelsAStreamedRunAtItsSecondLine) {
  const auto result = runProgram(VELMORA_SYSTEM_PYTHON_PROGRAM,
                                 {kPrograms + "list_and_stream.py", tool()}, forInterpreter(), 60);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, kExpected);
  EXPECT_TRUE(toolEnded());
}

TEST_F(VelmoraGObjectTest, AGjsProgramListsTheHomeAndCancelsAStreamedRunAtItsSecondLine) {
  const auto result = runProgram(
      VELMORA_GJS_PROGRAM, {"-m", kPrograms + "list_and_stream.js", tool()}, forInterpreter(), 60);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, kExpected);
  EXPECT_TRUE(toolEnded());
}

// A failure is a GError of Velmora's domain: the action's own (a file outside the home folder
// is not read) as VELMORA_ERROR_FAILED, and, sandboxed with no way to the helper, the reason.
TEST_F(VelmoraGObjectTest, AFailureIsAnErrorOfVelmorasDomainWithTheReason) {
  const std::string script =
      "import sys, gi\n"
      "gi.require_version('Velmora', '1.0')\n"
      "from gi.repository import GLib, Velmora\n"
      "try:\n"
      "    Velmora.Outside.new().read_sync(sys.argv[1], 10, False, None)\n"
      "except GLib.Error as error:\n"
      "    print(error.domain, Velmora.Error(error.code).value_nick, error.message)\n";
  TempHome container(/*withContainer=*/false);
  auto sandboxed = forInterpreter();
  sandboxed.insert(sandboxed.end(),
                   {"APP_SANDBOX_CONTAINER_ID=", "HOME=" + container.path(),
                    "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + container.path()});
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {forInterpreter(), "velmora-error-quark failed the file was not read\n"},
      {sandboxed, "velmora-error-quark no-session-bus "},
  };
  for (const auto& [environment, expected] : cases) {
    const auto result =
        runProgram(VELMORA_SYSTEM_PYTHON_PROGRAM, {"-c", script, "/etc/hostname"}, environment, 60);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(result.output.starts_with(expected)) << result.output;
  }
}

// Built with pkg-config's flags alone (and a run path to the installed library, which a program
// in a sandbox needs, as the helper refuses a peer started with LD_LIBRARY_PATH), then signed
// with the development identity pkg-config names.
TEST_F(VelmoraGObjectTest, ACProgramBuiltWithPkgConfigDoesTheSameInProcessAndInASandbox) {
  const std::string program = folder_ + "/list_and_stream";
  ASSERT_EQ(build("cc -std=c11 -Wall -Werror -o \"$2\" \"$1\" $(\"$3\" --cflags --libs velmora-1) "
                  "-Wl,-rpath,\"$(\"$3\" --variable=libdir velmora-1)\"\n"
                  "\"$(\"$3\" --variable=codesign velmora-outside)\" sign"
                  " --cert \"$(\"$3\" --variable=development_cert velmora-outside)\""
                  " --key \"$(\"$3\" --variable=development_key velmora-outside)\" \"$2\"",
                  "list_and_stream.c", program),
            "");
  auto result = runProgram(program, {tool()}, inProcess(), 60);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, kExpected);
  EXPECT_TRUE(toolEnded());

  if (::getuid() != 0) {
    GTEST_SKIP() << "the helper trusts the code of a library only when root owns its file";
  }
  fs::remove(home_.path() + "/claude.pid");
  HelperProcess helper(home_, {}, std::nullopt,
                       prefix_ + "/lib/velmora/VelmoraHelper.app/Contents/MacOS/velmora-helper");
  ASSERT_TRUE(helper.waitUntilServing());
  result = Sandbox::run(home_, program, {tool(), home_.path()});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, kExpected);
  EXPECT_TRUE(toolEnded());
}

TEST_F(VelmoraGObjectTest, AValaProgramCompiledWithValacDoesTheSame) {
  const std::string program = folder_ + "/list_and_stream_vala";
  ASSERT_EQ(build("\"" VELMORA_VALAC_PROGRAM "\" --quiet --pkg velmora-1 --vapidir \"$(\"$3\" "
                  "--variable=vapidir velmora-1)\" -X -w -X \"-Wl,-rpath,$(\"$3\" "
                  "--variable=libdir velmora-1)\" -o \"$2\" \"$1\"",
                  "list_and_stream.vala", program),
            "");
  const auto result = runProgram(program, {tool()}, inProcess(), 60);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, kExpected);
  EXPECT_TRUE(toolEnded());
}

}  // namespace

}  // namespace velmora
