#include "VelmoraOutside/platform/Process.h"

#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "VelmoraOutside/platform/Terminal.h"
#include "support/TerminalScreen.h"

namespace velmora {

namespace {

// A child on a new pseudo-terminal of its own (24 rows, 80 columns), all three standard
// descriptors on it. This process keeps no terminal end, so that the controller tells when the
// child's are closed.
struct ChildOnTerminal {
  Terminal::PseudoTerminal terminal;
  std::optional<Process> child;
};

ChildOnTerminal startOnTerminal(const std::string& program, std::vector<std::string> arguments) {
  auto terminal = Terminal::openPseudo();
  if (!terminal) return {};
  Terminal::resize(terminal->controller.get(), {24, 80});
  Process::Options options;
  options.executable = program;
  options.arguments = std::move(arguments);
  options.input = options.output = options.errors = terminal->terminal.get();
  options.terminal = true;
  auto child = Process::spawn(options);
  terminal->terminal.reset();
  return {std::move(*terminal), std::move(child)};
}

// The process group in the foreground of the pseudo-terminal of `controller` (0: none).
pid_t foregroundOf(int controller) {
  pid_t group = -1;
  if (::ioctl(controller, TIOCGPGRP, &group) != 0) return -1;
  return group;
}

TEST(ProcessTest, AChildWithATerminalLeadsANewSessionWithTheTerminalAsItsOwnInTheForeground) {
  // The first fields of /proc/PID/stat: pid, name, state, parent, group, session, terminal,
  // foreground group.
  auto started = startOnTerminal(
      "/bin/sh", {"-c",
                  "read pid name state parent group session tty foreground rest "
                  "</proc/$$/stat; echo \"facts $pid $group $session $tty $foreground end\"; "
                  "read line"});
  ASSERT_TRUE(started.child);
  TerminalScreen screen(started.terminal.controller.get());
  ASSERT_TRUE(screen.waitFor("facts ")) << screen.shown();
  const auto facts = screen.waitFor(" end");
  ASSERT_TRUE(facts) << screen.shown();
  std::istringstream fields(*facts);
  long pid = 0, group = 0, session = 0, tty = 0, foreground = 0;
  fields >> pid >> group >> session >> tty >> foreground;
  EXPECT_GT(pid, 0) << *facts;
  EXPECT_EQ(group, pid) << *facts;
  EXPECT_EQ(session, pid) << *facts;
  EXPECT_NE(tty, 0) << *facts;  // it has a controlling terminal
  EXPECT_EQ(foreground, pid) << *facts;
  EXPECT_EQ(foregroundOf(started.terminal.controller.get()), pid);

  screen.type("done\n");
  EXPECT_EQ(started.child->reap(), 0);
  EXPECT_FALSE(started.child->endedBySignal());
  // Its session ended with it: the terminal has no foreground group left.
  EXPECT_EQ(foregroundOf(started.terminal.controller.get()), 0);
  EXPECT_TRUE(screen.waitForClose());
}

TEST(ProcessTest, ATypedCtrlCAndAResizeReachTheChildThroughItsTerminal) {
  auto started = startOnTerminal(VELMORA_TERMINAL_TOOL_PROGRAM, {});
  ASSERT_TRUE(started.child);
  const int controller = started.terminal.controller.get();
  TerminalScreen screen(controller);
  ASSERT_TRUE(screen.waitFor("size 24x80")) << screen.shown();
  screen.type("a");
  ASSERT_TRUE(screen.waitFor("key 97")) << screen.shown();
  ASSERT_TRUE(Terminal::resize(controller, {40, 132}));
  ASSERT_TRUE(screen.waitFor("size 40x132")) << screen.shown();
  screen.type("\x03");
  ASSERT_TRUE(screen.waitFor("interrupted")) << screen.shown();
  EXPECT_EQ(started.child->reap(), SIGINT);
  EXPECT_TRUE(started.child->endedBySignal());
}

TEST(ProcessTest, ATerminalThatIsAlreadyAnotherSessionsIsRefused) {
  auto terminal = Terminal::openPseudo();
  ASSERT_TRUE(terminal);
  Process::Options options;
  options.executable = "/bin/cat";
  options.input = options.output = options.errors = terminal->terminal.get();
  options.terminal = true;
  auto first = Process::spawn(options);
  ASSERT_TRUE(first);
  EXPECT_FALSE(Process::spawn(options));
  options.terminal = false;  // as a plain descriptor, it may be handed on
  options.executable = "/bin/true";
  auto plain = Process::spawn(options);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->reap(), 0);
}

TEST(ProcessTest, ATerminalChildNeedsATerminalOnItsInput) {
  auto channel = Process::inputChannel();
  ASSERT_TRUE(channel);
  for (const int input : {-1, channel->child.get()}) {  // the null device, a socket
    Process::Options options;
    options.executable = "/bin/true";
    options.input = input;
    options.terminal = true;
    EXPECT_FALSE(Process::spawn(options)) << input;
  }
}

}  // namespace

}  // namespace velmora
