#include "VelmoraOutside/Outside.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/helperwork/HelperPolicy.h"
#include "VelmoraOutside/messages/Base64.h"
#include "VelmoraOutside/messages/Utf8.h"
#include "support/ChildProcess.h"
#include "support/HelperProcess.h"
#include "support/ScopedVariable.h"
#include "support/SessionBus.h"
#include "support/TempHome.h"

namespace velmora {

namespace {

constexpr const char* kFFFD = "\xEF\xBF\xBD";

std::string replaced(std::string_view bytes) {
  return Outside::RunResult{0, bytesOf(bytes)}.text();
}

TEST(RunResultTest, TextReplacesEachMaximalSubpartOnce) {
  const std::string r = kFFFD;
  const std::pair<std::string, std::string> cases[] = {
      {"plain text\n", "plain text\n"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"},
      {"", ""},
      // Unicode's own example of maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xC0\xAF", r + r},                  // overlong: no valid lead
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9D\x84", r},                  // cut short at the end
      {"\xFF\n", r + "\n"},                 // line end kept
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(replaced(bytes), text);
  }
}

TEST(RunResultTest, StatusIsNotFoldedIntoTheText) {
  Outside::RunResult result{3, bytesOf("out")};
  EXPECT_EQ(result.text(), "out");
}

TEST(Base64Test, RoundTripsEveryLengthAndRejectsSloppyText) {
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i)
      bytes[i] = static_cast<std::uint8_t>(i * 37 + n);
    EXPECT_EQ(Base64::decode(Base64::encode(bytes)), bytes) << n;
  }
  EXPECT_EQ(Base64::encode(bytesOf("abc")), "YWJj");
  EXPECT_EQ(Base64::encode(bytesOf("ab")), "YWI=");
  EXPECT_EQ(Base64::encode(bytesOf("a")), "YQ==");
  for (const char* bad : {"YWJ", "YW=j", "Y===", "====", "YWJj=", "YW Jj", "YWJ\n",
                          "YR==", "YWK=", "-_==", "YWJj====", "\xC3\xA9\xC3\xA9"}) {
    EXPECT_FALSE(Base64::decode(bad)) << bad;
  }
}

TEST(OutsideTest, SandboxMarkerIsReadOnceWhateverItsValue) {
  // In a process of its own: the marker is read at the first question a process asks.
  struct Case {
    std::vector<std::string> environment;
    std::string expected;
  };
  const Case cases[] = {{{"APP_SANDBOX_CONTAINER_ID="}, "sandboxed: true true\n"},
                        {{}, "sandboxed: false false\n"}};
  for (const auto& c : cases) {
    const auto result =
        runProgram(VELMORA_OUTSIDE_PROBE_PROGRAM, {"sandbox-marker"}, c.environment);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, c.expected);
  }
}

TEST(OutsideTest, HomeIsTheUserDatabaseEntryNotTheEnvironment) {
  const char* saved = std::getenv("HOME");
  const std::string before = Outside::home();
  ::setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(Outside::home(), before);
  EXPECT_NE(Outside::home(), "/somewhere/else");
  EXPECT_EQ(HelperPolicy::realHome(), Outside::home());
  if (saved != nullptr) {
    ::setenv("HOME", saved, 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(OutsideTest, ToolEnvironmentDropsWhatBelongsToTheSandboxAndSetsTheRealHome) {
  const std::map<std::string, std::string> given = {
      {"APP_SANDBOX_CONTAINER_ID", "dev.velmora.app"},
      {"APP_SANDBOXED", "1"},
      {"TMPDIR", "/container/tmp"},
      {"CFFIXED_USER_HOME", "/container"},
      {"PATH", "/usr/bin:/bin"},
      {"HOME", "/container"},
  };
  EXPECT_EQ(
      Outside::toolEnvironment(given),
      (std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", Outside::home()}}));
  // Keys compare exactly, letter case included.
  const std::map<std::string, std::string> lowerCase = {{"app_sandbox_x", "kept"},
                                                        {"tmpdir", "kept"}};
  EXPECT_EQ(Outside::toolEnvironment(lowerCase),
            (std::map<std::string, std::string>{
                {"app_sandbox_x", "kept"}, {"tmpdir", "kept"}, {"HOME", Outside::home()}}));
}

TEST(OutsideTest, ToolEnvironmentDropsFlatpaksOwnVariablesAndOutsideAFlatpakKeepsTheRest) {
  // Outside a Flatpak, only the FLATPAK_ variables are the sandbox's alone: the rest of what
  // flatpak would set inside one means the same on the host.
  const std::map<std::string, std::string> given = {
      {"FLATPAK_ID", "dev.velmora.app"},
      {"FLATPAK_SANDBOX_DIR", "/home/u/.var/app/dev.velmora.app/sandbox"},
      {"FLATPAKX", "kept"},
      {"PATH", "/usr/bin"},
      {"XDG_CONFIG_HOME", "/home/u/.config"},
      {"container", "podman"},
  };
  EXPECT_EQ(Outside::toolEnvironment(given),
            (std::map<std::string, std::string>{{"FLATPAKX", "kept"},
                                                {"PATH", "/usr/bin"},
                                                {"XDG_CONFIG_HOME", "/home/u/.config"},
                                                {"container", "podman"},
                                                {"HOME", Outside::home()}}));
}

TEST(OutsideTest, TheDownloadPageIsTheHelperPageOnTheConfiguredHost) {
  EXPECT_EQ(VelmoraBuild::downloadPage(),
            "https://" + std::string(VelmoraBuild::downloadHost) + "/helper");
  EXPECT_EQ(&VelmoraBuild::downloadPage(), &VelmoraBuild::downloadPage());
}

TEST(OutsideTest, NotSandboxedTheHelperIsInstalledAndAvailableWithoutBusOrSocket) {
  ASSERT_FALSE(Outside::isSandboxed());
  ScopedVariable noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  EXPECT_TRUE(Outside::helperInstalled());
  asio::io_context loop;
  bool available = false;
  asio::co_spawn(loop, Outside::isAvailable(),
                 [&](std::exception_ptr, bool answer) { available = answer; });
  loop.run();
  EXPECT_TRUE(available);
}

TEST(OutsideTest, NotSandboxedIsExecutableAsksOnlyThisProcess) {
  TempHome home(/*withContainer=*/false);
  home.write("plain.txt", "text");
  EXPECT_TRUE(Outside::isExecutable("/bin/sh"));
  EXPECT_FALSE(Outside::isExecutable(home.path() + "/plain.txt"));
  EXPECT_FALSE(Outside::isExecutable(home.path() + "/missing"));
}

TEST(OutsideTest, HomeUrlIsAPercentEncodedFolderUrl) {
  TempHome scratch(/*withContainer=*/false);
  const std::pair<std::string, std::string> cases[] = {
      {"/home/me", "file:///home/me/"},
      {"/home/me/", "file:///home/me/"},
      {"/srv/a b/Caf\xC3\xA9 #1?%", "file:///srv/a%20b/Caf%C3%A9%20%231%3F%25/"},
      {"/srv/keep-._~!$&'()*+,;=@",
       "file:///srv/keep-._~!$&'()*+,;=@/"},  // no ":": it ends a field of the user database
  };
  for (const auto& [home, url] : cases) {
    SCOPED_TRACE(home);
    const std::string passwd = scratch.path() + "/passwd";
    std::ofstream(passwd) << "me:x:" << ::getuid() << ":" << ::getgid() << ":Me:" << home
                          << ":/bin/sh\n";
    const auto result = runProgram(
        VELMORA_OUTSIDE_PROBE_PROGRAM, {"home-url"},
        {"LD_PRELOAD=" VELMORA_NSS_WRAPPER, "NSS_WRAPPER_PASSWD=" + passwd,
         "NSS_WRAPPER_GROUP=/etc/group", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
    EXPECT_EQ(result.output, url + "\n");
  }
}

// A sandboxed process, for the probe: its home is a container folder of its own, and no session
// bus is to be found unless one is given.
std::vector<std::string> sandboxedProbe(const TempHome& container, const std::string& bus = "") {
  return {"APP_SANDBOX_CONTAINER_ID=", "HOME=" + container.path(),
          "DBUS_SESSION_BUS_ADDRESS=" + bus, "XDG_RUNTIME_DIR=" + container.path()};
}

TEST(OutsideSandboxedTest, AnswersComeFromTheHelpersReplyAlone) {
  TempHome container(/*withContainer=*/false);
  const auto result =
      runProgram(VELMORA_OUTSIDE_PROBE_PROGRAM, {"facade"}, sandboxedProbe(container));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(
      result.output,
      "run not run: absent\n"
      "run sent: "
      "{\"run\":{\"_0\":{\"id\":\"R1\",\"executable\":\"\\/usr\\/bin\\/yt-dlp\",\"arguments\":[],"
      "\"timeout\":60}}} with 70\n"
      "run status only: status 0, 0 bytes, text \n"
      "run data only: no status, 2 bytes, text 6869\n"
      "run bad UTF-8: status 1, 3 bytes, text efbfbd610a\n"
      "read refused: absent\n"
      "read sent: {\"read\":{\"path\":\"\\/x\",\"limit\":5,\"tail\":true}} with 30\n"
      "list refused: absent\n"
      "stat refused: absent\n"
      "read: abc\n"
      "executable through the helper: true\n"
      "executable sent: {\"stat\":{\"path\":\"\\/nowhere\\/yt-dlp\"}} with 2\n"
      "cancel sent: {\"cancel\":{\"id\":\"R9\"}} with 30\n"
      "available: true\n"
      "available sent: {\"hello\":{\"version\":\"" VELMORA_EXPECTED_VERSION
      "\"}} with 30\n"
      "available without a version: false\n");
}

TEST(OutsideSandboxedTest, WithoutAHelperItIsNotInstalledAndAnswersNothingAtOnce) {
  TempHome container(/*withContainer=*/false);
  const auto result =
      runProgram(VELMORA_OUTSIDE_PROBE_PROGRAM, {"unreachable"}, sandboxedProbe(container));
  EXPECT_EQ(result.output,
            "installed: false\n"
            "available: false, at once\n"
            "executable: false, at once\n"
            "executable seen here: true\n");
}

TEST(OutsideSandboxedTest, TheInstalledAnswerIsReusedForFiveSeconds) {
  SessionBus bus;
  TempHome container(/*withContainer=*/false);
  const auto result = runProgram(VELMORA_OUTSIDE_PROBE_PROGRAM, {"installed-cache"},
                                 sandboxedProbe(container, bus.address()));
  // Not installed; installed meanwhile but not asked again within 5 s; asked again after.
  EXPECT_EQ(result.output, "installed: false false true\n");
}

// An application runs a tool by its bare name, as `velmora run` does: it is found on the user's
// login PATH on the host (here a folder that only the login shell's start-up file adds), in this
// process and through the helper alike, by the facade and by OutsideGLib. A tool found nowhere
// is not run, and whyNotRun and OutsideGLib's error say that it is not installed, even when the
// working folder holds a file of its name (which a relative path with a "/" still names). The
// policy is unchanged: a name that is not a tool's is refused, also when the login PATH holds it.
TEST(OutsideByNameTest, ABareToolNameRunsTheToolOnTheLoginPathOfTheHostOrTellsItIsNotInstalled) {
  TempHome home;
  home.write(".profile", "PATH=\"$HOME/agents/bin:$PATH\"\nexport PATH\n");
  home.write("agents/bin/codex", "#!/bin/sh\necho codex on the host \"$@\"\n");
  home.write("agents/bin/python3", "#!/bin/sh\necho python3 on the host\n");
  home.write("work/claude", "#!/bin/sh\necho claude in the working folder \"$@\"\n");
  for (const char* program : {"agents/bin/codex", "agents/bin/python3", "work/claude"})
    std::filesystem::permissions(home.path() + "/" + program, std::filesystem::perms::owner_all);
  // Neither the application nor the helper has the folder on its own PATH.
  const std::string plainPath = "PATH=/usr/bin:/bin";
  HelperProcess helper(home, {plainPath});
  ASSERT_TRUE(helper.waitUntilServing());
  auto here = home.userDatabaseEnvironment();
  here.insert(here.end(), {"HOME=" + home.path(), plainPath});
  const std::vector<std::string> there = {
      "APP_SANDBOX_CONTAINER_ID=dev.velmora.app", "HOME=" + home.containerData(),
      "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=", plainPath};
  const std::string notInstalled =
      "claude is not installed on this computer: no folder of your login PATH holds it; install "
      "it so that a terminal finds it by its name, then try again";

  for (const auto& environment : {here, there}) {
    SCOPED_TRACE(environment == here ? "in this process" : "through the helper");
    const auto result = runProgram(VELMORA_OUTSIDE_PROBE_PROGRAM,
                                   {"by-name", home.path() + "/work"}, environment, 60);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output,
              "run codex: status 0, \"codex on the host --version\\n\"\n"
              "streamed codex: status 0, \"\", output \"codex on the host --version\\n\"\n"
              "run claude: absent; why: " +
                  notInstalled +
                  "\n"
                  "run python3: absent; why: served\n"
                  "run ./claude: status 0, \"claude in the working folder --version\\n\"; why: "
                  "served\n"
                  "codex installed: yes\n"
                  "claude installed: no\n"
                  "python3 installed: absent\n"
                  "glib run codex: status 0, \"codex on the host --version\\n\"\n"
                  "glib run claude: absent, error not found: " +
                  notInstalled +
                  "\n"
                  "glib run python3: absent\n");
  }
}

}  // namespace

}  // namespace velmora
