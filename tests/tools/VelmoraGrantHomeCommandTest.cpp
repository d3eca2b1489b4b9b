// `velmora grant-home` as a person uses it: run in a real sandbox (bubblewrap) that sees the
// test's private session bus, where a stand-in portal answers for the desktop's folder chooser.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "VelmoraOutside/HomeGrant.h"
#include "VelmoraOutside/platform/Bookmark.h"
#include "VelmoraOutside/platform/UserDefaults.h"
#include "support/ChildProcess.h"
#include "support/FakePortal.h"
#include "support/Sandbox.h"
#include "support/SessionBus.h"
#include "support/TempHome.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Where the sandboxed application keeps its defaults: in its container.
std::string defaultsFile(const TempHome& home) {
  // The tests read and write this file from outside the sandbox, so the path must match the place
  // where the sandboxed program stores its defaults. If the two drifted apart, a check that the
  // file does not exist would pass without proving anything.
  return home.containerData() + "/.config/dev.velmora.app/defaults.plist";
}

// A sandbox that sees `bus` (when given), has `home` as the real home folder in its user
// database, and shows that folder read-only.
Sandbox::Openings openings(const TempHome& home, const SessionBus* bus) {
  // A null `bus` adds neither a socket folder nor an address, which is how a test runs the command
  // with no session bus to reach.
  Sandbox::Openings openings{.readOnly = home.userDatabaseFiles(),
                             .environment = home.userDatabaseEnvironment()};
  openings.readOnly.push_back(home.path());
  if (bus != nullptr) {
    // The prefix is cut by length without being checked, so the address has to begin with
    // `unix:path=`. For example, `unix:path=/tmp/b/bus` gives `/tmp/b/bus`, and its parent
    // `/tmp/b` is the folder opened below.
    const std::string socket = bus->address().substr(std::string("unix:path=").size());
    openings.writable.push_back(fs::path(socket).parent_path().string());
    openings.environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus->address());
  }
  return openings;
}

// `arguments` go after the subcommand name, so a caller passes only the options of `grant-home`.
// Each call is a separate launch; what one launch leaves for the next is whatever it stored under
// `home`.
ProgramResult grantHome(const TempHome& home, const Sandbox::Openings& openings,
                        const std::vector<std::string>& arguments = {}) {
  std::vector<std::string> all = {"grant-home"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return Sandbox::run(home, VELMORA_VELMORA_PROGRAM, all, openings);
}

// Nothing is percent-encoded here, so `path` must consist of characters that may stand in a URI as
// they are.
std::string fileUri(const std::string& path) {
  return "file://" + path;
}

TEST(VelmoraGrantHomeCommandTest, GrantsOnceInASandboxAndRestoresTheGrantAtTheNextLaunch) {
  TempHome home;
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  FakePortal portal(bus, {"--uri", fileUri(home.path())});
  ASSERT_TRUE(portal.ready());

  auto result = grantHome(home, openings(home, &bus));
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "granted: this application may now read your home folder " +
                               home.path() + "; the grant is kept for later launches\n");
  auto requests = portal.requests();
  // This has to be an assertion that stops the test, because the lines below index the first
  // request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["title"],
            "Choose your home folder (" + home.path() + ") to let Velmora read your files");
  EXPECT_EQ(requests[0]["accept_label"], "Grant Access");
  EXPECT_EQ(requests[0]["current_folder"], home.path());
  EXPECT_EQ(requests[0]["directory"], "true");

  // The bookmark is kept in the container, and names the home folder.
  const auto stored = UserDefaults(defaultsFile(home)).data(HomeGrant::kBookmarkKey);
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(Bookmark::resolve(*stored).has_value());
  EXPECT_EQ(Bookmark::resolve(*stored)->path, home.path());

  // The next launch restores the grant without asking.
  result = grantHome(home, openings(home, &bus));
  // Status 3 tells a restored grant apart from a new one, which ends with 0. The launch needs the
  // same `home` as the first, since the bookmark lives in its container.
  EXPECT_EQ(result.exitCode, 3) << result.output;
  EXPECT_EQ(result.output,
            "already granted: this application may read your home folder " + home.path() + "\n");
  // The portal is still running and would have answered, so a count that stays at 1 shows that the
  // second launch sent no request.
  EXPECT_EQ(portal.requests().size(), 1u);
}

TEST(VelmoraGrantHomeCommandTest, TakesTheChoosersTextsFromTheCommandLine) {
  TempHome home;
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  // A cancelled chooser is enough here: the portal records the request's texts before any grant
  // matters, and the command then ends with 5.
  FakePortal portal(bus, {"--answer", "cancelled"});
  ASSERT_TRUE(portal.ready());
  const auto result = grantHome(home, openings(home, &bus),
                                {"--prompt", "Allow", "--message", "Pick your home, ünïcode"});
  EXPECT_EQ(result.exitCode, 5) << result.output;
  const auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("title"), "Pick your home, ünïcode");
  EXPECT_EQ(requests[0].at("accept_label"), "Allow");
}

// One way for the command to end without a grant: what the portal is told to answer, whether the
// sandbox sees the bus, and the status and text expected. Status 5 stands for no choice, 6 for a
// wrong folder and 7 for no chooser.
struct RefusalCase {
  const char* name;
  std::vector<std::string> portal;  // absent portal when empty
  bool withBus;
  int exitCode;
  std::string line;  // the start of the one line printed
};

TEST(VelmoraGrantHomeCommandTest, SaysWhyNothingWasGranted) {
  const RefusalCase cases[] = {
      {"cancelled", {"--answer", "cancelled"}, true, 5, "cancelled: no folder was chosen"},
      {"accepted without a folder", {"--answer", "nothing"}, true, 5, "cancelled: "},
      {"a subfolder", {"--uri", "SUB"}, true, 6, "wrong folder chosen: "},
      {"the parent", {"--uri", "PARENT"}, true, 6, "wrong folder chosen: "},
      {"a document the portal cannot map",
       {"--uri", "file:///run/user/0/doc/Q1/HOMENAME"},
       true,
       6,
       "wrong folder chosen: "},
      {"no portal on the bus", {}, true, 7, "no folder chooser on this desktop"},
      {"no bus", {}, false, 7, "no folder chooser on this desktop"},
      {"the portal goes away",
       {"--answer", "vanish"},
       true,
       7,
       "no folder chooser on this desktop"},
  };
  // Home, bus and portal are made anew for each case, so a bookmark or request from one cannot
  // affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    fs::create_directories(home.path() + "/sub");
    std::vector<std::string> arguments = c.portal;
    for (auto& argument : arguments) {
      if (argument == "SUB") argument = fileUri(home.path() + "/sub");
      if (argument == "PARENT") argument = fileUri(fs::path(home.path()).parent_path().string());
      // This placeholder sits inside a longer URI, so it is searched for rather than compared; 8
      // is the length of `HOMENAME`. The folder name then matches the home's, and only the
      // unmapped location is left as a reason to refuse.
      if (const auto at = argument.find("HOMENAME"); at != std::string::npos) {
        argument.replace(at, 8, fs::path(home.path()).filename().string());
      }
    }
    SessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    // Declared after `bus`, the portal is destroyed before the bus it is connected to.
    std::unique_ptr<FakePortal> portal;
    if (!arguments.empty()) {
      portal = std::make_unique<FakePortal>(bus, arguments);
      ASSERT_TRUE(portal->ready());
    }
    const auto result = grantHome(home, openings(home, c.withBus ? &bus : nullptr));
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    EXPECT_TRUE(result.output.starts_with(c.line)) << result.output;
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
    // A refusal must leave no defaults behind, not even an empty file, or a later launch could
    // find something to restore.
    EXPECT_FALSE(fs::exists(defaultsFile(home)));
  }
}

// A grant restored from a stale bookmark whose renewal cannot be stored (a dangling link in the
// place of the defaults' lock) gives access for this launch, and says that it was not kept.
TEST(VelmoraGrantHomeCommandTest, ARestoredGrantWhoseRenewalCannotBeStoredSaysSo) {
  TempHome home;
  auto bookmark = Bookmark::make(home.path());
  ASSERT_TRUE(bookmark.has_value());
  (*bookmark)[20] ^= 1;  // the last byte of the inode: the bookmark is stale
  // The stale bookmark must be stored before the lock is replaced, since the dangling link is
  // there to make storing fail.
  ASSERT_TRUE(UserDefaults(defaultsFile(home)).setData(HomeGrant::kBookmarkKey, *bookmark));
  const std::string lock = defaultsFile(home) + ".lock";
  // Storing may have left a lock file, and `create_symlink` throws if the name is taken. `remove`
  // does not mind a missing file.
  fs::remove(lock);
  fs::create_symlink(home.path() + "/nowhere", lock);

  // Without a bus no chooser can be asked, so the access reported below can come only from the
  // stored bookmark.
  const auto result = grantHome(home, openings(home, nullptr));
  EXPECT_EQ(result.exitCode, 9) << result.output;
  EXPECT_TRUE(
      result.output.starts_with("not kept: your home folder " + home.path() + " may be read now"))
      << result.output;
  EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
}

TEST(VelmoraGrantHomeCommandTest, AMappedDocumentPortalPathGrants) {
  TempHome home;
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  const std::string name = fs::path(home.path()).filename().string();
  // The URI has the same form as in the refused document case. What differs is `--documents`,
  // which gives the portal a mount point and maps the identifier `Q1` to the real home folder.
  FakePortal portal(bus, {"--uri", "file:///run/user/0/doc/Q1/" + name, "--documents",
                          "/run/user/0/doc", "Q1", home.path()});
  ASSERT_TRUE(portal.ready());
  const auto result = grantHome(home, openings(home, &bus));
  EXPECT_EQ(result.exitCode, 0) << result.output;
  const auto stored = UserDefaults(defaultsFile(home)).data(HomeGrant::kBookmarkKey);
  ASSERT_TRUE(stored.has_value());
  // The bookmark holds the real home path, not the `/run/user/0/doc` path the chooser returned.
  EXPECT_EQ(Bookmark::resolve(*stored)->path, home.path());
}

TEST(VelmoraGrantHomeCommandTest, OutsideASandboxThereIsNothingToGrant) {
  TempHome home;
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  // The portal is ready to hand over the home folder, so the empty request list below means the
  // command never asked.
  FakePortal portal(bus, {"--uri", fileUri(home.path())});
  ASSERT_TRUE(portal.ready());
  auto environment = home.userDatabaseEnvironment();
  environment.insert(
      environment.end(),
      {"HOME=" + home.path(), "XDG_CONFIG_HOME=", "DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  // Started directly instead of through `Sandbox::run`, with `HOME` set to the test's folder so
  // that any settings written there would show up in the last check.
  const auto result = runProgram(VELMORA_VELMORA_PROGRAM, {"grant-home"}, environment);
  EXPECT_EQ(result.exitCode, 4) << result.output;
  EXPECT_EQ(result.output, "not sandboxed: this program reads your home folder " + home.path() +
                               " as it is; there is nothing to grant\n");
  EXPECT_TRUE(portal.requests().empty());
  EXPECT_FALSE(fs::exists(home.path() + "/.config"));
}

TEST(VelmoraGrantHomeCommandTest, BadCommandLinesGetUsage) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"grant-home", "--message"}, "option '--message' needs a value"},
      {{"grant-home", "--prompt"}, "option '--prompt' needs a value"},
      {{"grant-home", "--frobnicate"}, "unrecognized option '--frobnicate'"},
      {{"grant-home", "extra"}, "extra operand 'extra'"},
  };
  // These runs get no sandbox, portal or home of their own, as the command line is refused before
  // any is needed. The message is searched for within the output, which may hold more text.
  for (const auto& [arguments, message] : cases) {
    const auto result = runProgram(VELMORA_VELMORA_PROGRAM, arguments);
    EXPECT_EQ(result.exitCode, 125) << message;  // velmora's one status for a bad command line
    EXPECT_NE(result.output.find(message), std::string::npos) << result.output;
  }
  // Help that was asked for counts as success, so it ends with 0 rather than the 125 of a bad
  // command line.
  const auto help = runProgram(VELMORA_VELMORA_PROGRAM, {"grant-home", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("Exit status"), std::string::npos) << help.output;
}

}  // namespace

}  // namespace velmora
