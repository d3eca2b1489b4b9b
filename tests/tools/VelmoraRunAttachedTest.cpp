// `velmora run` in a real sandbox of either kind, through the real helper, handing the tool its
// own standard streams: pipes, over which a conversation goes both ways while the tool runs,
// and a person's terminal (here a pseudo-terminal whose other side the test reads and types
// into), which velmora relays to a terminal of the tool's own.
#include <sys/ioctl.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/platform/Process.h"
#include "VelmoraOutside/platform/Terminal.h"
#include "support/HelperProcess.h"
#include "support/Pipes.h"
#include "support/Sandbox.h"
#include "support/StandInTools.h"
#include "support/TempHome.h"
#include "support/TerminalScreen.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

// The two kinds of sandbox an application runs in, each reaching the helper at its own place.
enum class Kind { container, flatpak };

constexpr std::pair<Kind, const char*> kKinds[] = {{Kind::container, "in a container"},
                                                   {Kind::flatpak, "in a Flatpak"}};

// A home with a tool as "claude", and the helper serving both kinds of sandbox.
struct AttachedRun {
  TempHome home;
  TempHome runtime{/*withContainer=*/false};  // the Flatpak's runtime folder
  std::string tool = home.path() + "/tools/claude";
  std::optional<HelperProcess> helper;

  // The stand-in with a terminal interface as the tool; otherwise a script of `script`.
  explicit AttachedRun(const std::string& script = "") {
    fs::create_directories(home.path() + "/tools");
    if (script.empty()) {
      fs::copy_file(VELMORA_TERMINAL_TOOL_PROGRAM, tool);
    } else {
      std::ofstream(tool) << script;
      fs::permissions(tool, fs::perms::owner_all);
    }
    const std::string appFolder = runtime.path() + "/app/" + std::string(VelmoraBuild::appBundleID);
    fs::create_directories(appFolder);
    fs::permissions(appFolder, fs::perms::owner_all);
    helper.emplace(home, std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.path()});
  }

  Sandbox::Openings openings(Kind kind) const {
    Sandbox::Openings openings;
    if (kind == Kind::flatpak) openings.flatpakRuntimeFolder = runtime.path();
    return openings;
  }

  // `velmora run -q -- <tool>` started in the sandbox of `kind` with these standard streams.
  std::optional<Process> start(Kind kind, int input, int output, int errors) const {
    Process::Options options;
    options.executable = "/usr/bin/bwrap";
    options.arguments = Sandbox::commandLine(home, VELMORA_VELMORA_PROGRAM,
                                             {"run", "-q", "--", tool}, openings(kind));
    options.input = input;
    options.output = output;
    options.errors = errors;
    return Process::spawn(options);
  }
};

// As `printf ... | velmora run -- claude -p | cat`: a conversation in turns, each written once
// the answer to the one before has come, so the tool's input stays open while it runs.
TEST(VelmoraRunAttachedTest, PipesAreHandedToTheToolAndAConversationGoesBothWays) {
  AttachedRun setup(StandInTools::agentScript());
  ASSERT_TRUE(setup.helper->waitUntilServing());
  for (const auto& [kind, where] : kKinds) {
    SCOPED_TRACE(where);
    auto toAgent = Pipes::make();
    auto fromAgent = Pipes::make();
    auto errors = Pipes::make();
    ASSERT_TRUE(toAgent.read && fromAgent.read && errors.read);
    auto velmora = setup.start(kind, toAgent.read.get(), fromAgent.write.get(), errors.write.get());
    ASSERT_TRUE(velmora);
    toAgent.read.reset();
    fromAgent.write.reset();
    errors.write.reset();
    EXPECT_EQ(StandInTools::converse(toAgent.write.get(), fromAgent.read.get(),
                                     [&] { toAgent.write.reset(); }),
              StandInTools::expectedConversation());
    EXPECT_EQ(velmora->reap(), 0);
    Pipes::LineReader errorLines(errors.read.get());
    EXPECT_EQ(errorLines.next(), "agent: input closed after 2 turns");
  }
}

// The terminal modes of the pseudo-terminal of `controller`.
termios modesOf(int controller) {
  termios modes{};
  ::tcgetattr(controller, &modes);
  return modes;
}

bool sameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag;
}

TEST(VelmoraRunAttachedTest, ATerminalToolWorksFromAPersonsTerminalAndTheTerminalIsSetBack) {
  AttachedRun setup;
  ASSERT_TRUE(setup.helper->waitUntilServing());
  struct Ending {
    std::string keys;  // typed once the tool has started
    std::string last;  // what the tool shows last
    int exitCode;      // velmora's
  };
  const Ending endings[] = {{"q", "bye", 0}, {"\x03", "interrupted", 128 + SIGINT}};
  for (const auto& [kind, where] : kKinds) {
    for (const auto& ending : endings) {
      SCOPED_TRACE(std::string(where) + ", ending with " + ending.last);
      auto terminal = Terminal::openPseudo();
      ASSERT_TRUE(terminal);
      const int controller = terminal->controller.get();
      ASSERT_TRUE(Terminal::resize(controller, {24, 80}));
      const termios before = modesOf(controller);
      ASSERT_TRUE(before.c_lflag & ICANON);
      const int end = terminal->terminal.get();
      auto velmora = setup.start(kind, end, end, end);
      ASSERT_TRUE(velmora);
      terminal->terminal.reset();
      TerminalScreen screen(controller);

      // The tool refuses to start without a terminal of its own in whose foreground it is.
      ASSERT_TRUE(screen.waitFor("raw mode")) << screen.shown();
      ASSERT_TRUE(screen.waitFor("size 24x80")) << screen.shown();
      // The person's terminal is in raw mode while the tool runs: keys go on as typed.
      EXPECT_FALSE(modesOf(controller).c_lflag & (ICANON | ECHO | ISIG));
      screen.type("a");
      ASSERT_TRUE(screen.waitFor("key 97")) << screen.shown();
      ASSERT_TRUE(Terminal::resize(controller, {30, 100}));
      ASSERT_TRUE(screen.waitFor("size 30x100")) << screen.shown();

      screen.type(ending.keys);
      ASSERT_TRUE(screen.waitFor(ending.last)) << screen.shown();
      EXPECT_EQ(velmora->reap(), ending.exitCode) << screen.shown();
      EXPECT_TRUE(sameModes(modesOf(controller), before));
    }
  }
}

TEST(VelmoraRunAttachedTest, ATerminalToolRefusesToStartWithoutATerminal) {
  AttachedRun setup;
  ASSERT_TRUE(setup.helper->waitUntilServing());
  for (const auto& [kind, where] : kKinds) {
    SCOPED_TRACE(where);
    // Standard input is the null device here: the run gets no terminal.
    const auto result = Sandbox::run(setup.home, VELMORA_VELMORA_PROGRAM,
                                     {"run", "-q", "--", setup.tool}, setup.openings(kind));
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("Raw mode is not supported"), std::string::npos) << result.output;
  }
}

// Terminated, velmora stops its run and sets the person's terminal back before it ends by the
// signal; here in its own process, not sandboxed, where the tool is its own child.
TEST(VelmoraRunAttachedTest, ATerminatedVelmoraSetsThePersonsTerminalBack) {
  AttachedRun setup;
  auto terminal = Terminal::openPseudo();
  ASSERT_TRUE(terminal);
  const int controller = terminal->controller.get();
  const termios before = modesOf(controller);
  Process::Options options;
  options.executable = VELMORA_VELMORA_PROGRAM;
  options.arguments = {"run", "-q", "--", setup.tool};
  options.input = options.output = options.errors = terminal->terminal.get();
  std::map<std::string, std::string> environment = {{"HOME", setup.home.path()},
                                                    {"PATH", "/usr/bin:/bin"}};
  for (const auto& entry : setup.home.userDatabaseEnvironment())
    environment.emplace(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1));
  options.environment = environment;
  auto velmora = Process::spawn(options);
  ASSERT_TRUE(velmora);
  terminal->terminal.reset();
  TerminalScreen screen(controller);
  ASSERT_TRUE(screen.waitFor("raw mode")) << screen.shown();
  EXPECT_FALSE(modesOf(controller).c_lflag & ICANON);

  velmora->terminate();
  EXPECT_EQ(velmora->reap(), SIGTERM);
  EXPECT_TRUE(velmora->endedBySignal());
  EXPECT_TRUE(sameModes(modesOf(controller), before));
  // The tool went with the run.
  EXPECT_TRUE(screen.waitForClose());
}

}  // namespace

}  // namespace velmora
