// The helper's Debian package, made by this build once for the suite: what it holds, and, as
// root, that `dpkg -i` lets a user's session bus (reading the standard service folders) start
// the installed helper for a sandboxed client, and that `dpkg --purge` leaves nothing behind.
// CTest runs this suite alone of its kind (resource lock "system_packages"): it installs into
// /usr.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/platform/Workspace.h"
#include "support/ChildProcess.h"
#include "support/ProcessFacts.h"
#include "support/ScopedVariable.h"
#include "support/SessionBus.h"
#include "support/TempHome.h"
#include "support/TextFile.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

const std::string kHelperId(VelmoraBuild::helperBundleID);
const std::string kHelper = "/usr/lib/velmora/VelmoraHelper.app/Contents/MacOS/velmora-helper";
const std::string kServiceFile = "/usr/share/dbus-1/services/" + kHelperId + ".service";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The processes whose program is `program` (also when its file has been removed meanwhile).
std::vector<pid_t> processesRunning(const std::string& program) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    const std::string exe = fs::read_symlink(entry.path() / "exe", error).string();
    if (!error && (exe == program || exe == program + " (deleted)")) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// Waits up to `seconds` until `condition` holds; whether it does.
template <typename Condition>
bool waitUntil(Condition condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Whether the package named `name` is installed (or half so) on this system.
bool isInstalled(const std::string& name) {
  const auto status = runProgram("/usr/bin/dpkg-query", {"-W", "-f=${Status}", name});
  return status.exitCode == 0 && status.output.find("not-installed") == std::string::npos;
}

class HelperPackageTest : public ::testing::Test {
 protected:
  // Makes the package with the build's own command, once, in a temporary folder, under a
  // umask that lets nobody else read what is made.
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "velmora-package-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = new std::string(pattern);
    const auto made = runProgram("/bin/sh",
                                 {"-c", "umask 077 && exec \"$0\" --config \"$1\" -B \"$2\"",
                                  VELMORA_CPACK_PROGRAM, VELMORA_HELPER_PACKAGE_CONFIG, *folder_},
                                 {}, 240);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    for (const auto& entry : fs::directory_iterator(*folder_)) {
      if (entry.path().extension() == ".deb") package_ = new std::string(entry.path());
    }
    ASSERT_NE(package_, nullptr) << "no package in " << *folder_ << ":\n" << made.output;
  }

  static void TearDownTestSuite() {
    std::error_code ignored;
    if (folder_ != nullptr) fs::remove_all(*folder_, ignored);
    delete folder_;
    delete package_;
    folder_ = nullptr;
    package_ = nullptr;
  }

  void SetUp() override {
    if (package_ == nullptr) GTEST_SKIP() << "the package was not made";
  }

  // A field of the package's control file.
  static std::string field(const std::string& name) {
    const auto read = runProgram("/usr/bin/dpkg-deb", {"--field", *package_, name});
    return read.exitCode == 0 ? read.output.substr(0, read.output.find_last_not_of('\n') + 1)
                              : "(dpkg-deb failed: " + read.output + ")";
  }

  static std::string name() { return field("Package"); }

  static inline std::string* folder_ = nullptr;
  static inline std::string* package_ = nullptr;
};

TEST_F(HelperPackageTest, IsNamedAfterTheHelperAndPointsAtTheDownloadPage) {
  EXPECT_EQ(name(), VELMORA_HELPER_PACKAGE_NAME);
  EXPECT_EQ(field("Version"), VELMORA_EXPECTED_VERSION);
  const std::string architecture = field("Architecture");
  EXPECT_EQ(fs::path(*package_).filename().string(), std::string(VELMORA_HELPER_PACKAGE_NAME) +
                                                         "_" VELMORA_EXPECTED_VERSION "_" +
                                                         architecture + ".deb");
  EXPECT_EQ(field("Homepage"), VelmoraBuild::downloadPage());
  // The libraries the helper links, as dpkg-shlibdeps found them.
  const std::string depends = field("Depends");
  for (const char* library : {"libc6 ", "libssl3 ", "libglib2.0-0 ", "libplist3 "})
    EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
}

TEST_F(HelperPackageTest, HoldsTheSignedHelperAndWhatStartsItUnderUsrAndNothingElse) {
  const std::string root = *folder_ + "/contents";
  const auto extracted = runProgram("/usr/bin/dpkg-deb", {"--extract", *package_, root});
  ASSERT_EQ(extracted.exitCode, 0) << extracted.output;

  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.insert(entry.path().string().substr(root.size()));
  }
  const std::string units = "/usr/lib/systemd/user/";
  EXPECT_EQ(files, (std::set<std::string>{
                       kHelper,
                       "/usr/lib/velmora/VelmoraHelper.app/Contents/Info.plist",
                       kServiceFile,
                       "/usr/share/applications/" + kHelperId + ".desktop",
                       units + "velmora-helper.socket",
                       units + "velmora-helper-flatpak.socket",
                       units + "velmora-helper.service",
                   }));

  // The helper is the build's, byte for byte: its signature holds.
  EXPECT_EQ(TextFile::contents(root + kHelper), TextFile::contents(VELMORA_HELPER_PROGRAM));
  const auto verified = runProgram(VELMORA_CODESIGN_PROGRAM, {"verify", root + kHelper});
  EXPECT_EQ(verified.exitCode, 0) << verified.output;

  // What starts it names it where the package puts it.
  EXPECT_EQ(TextFile::value(root + kServiceFile, "Name"), kHelperId);
  EXPECT_EQ(TextFile::value(root + kServiceFile, "Exec"), kHelper);
  EXPECT_EQ(TextFile::value(root + "/usr/share/applications/" + kHelperId + ".desktop", "Exec"),
            kHelper);
  EXPECT_EQ(TextFile::value(root + units + "velmora-helper.service", "ExecStart"), kHelper);

  // Owned by root, readable by all; only the helper (and the folders) executable.
  const auto listed = runProgram("/usr/bin/dpkg-deb", {"--contents", *package_});
  ASSERT_EQ(listed.exitCode, 0) << listed.output;
  for (const auto& line : linesOf(listed.output)) {
    EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
    const char* mode = line.starts_with("d")     ? "drwxr-xr-x "
                       : line.ends_with(kHelper) ? "-rwxr-xr-x "
                                                 : "-rw-r--r-- ";
    EXPECT_TRUE(line.starts_with(mode)) << line;
  }
}

TEST_F(HelperPackageTest, InstalledTheSessionBusStartsItForASandboxedClientAndPurgedNothingIsLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  if (!fs::exists("/usr/bin/dpkg")) GTEST_SKIP() << "no dpkg on this system";
  if (isInstalled(name()) || fs::exists(kServiceFile)) {
    GTEST_SKIP() << "a helper is installed on this system already; it is left alone";
  }
  // The package's folders that do not exist yet are made by it, and go with it.
  std::vector<std::string> newFolders;
  const auto listed = runProgram("/usr/bin/dpkg-deb", {"--contents", *package_});
  for (const auto& line : linesOf(listed.output)) {
    if (!line.starts_with("d")) continue;
    std::string folder = line.substr(line.find("./") + 1);
    if (folder.size() > 1 && folder.ends_with("/")) folder.pop_back();
    if (!fs::exists(folder)) newFolders.push_back(folder);
  }
  EXPECT_FALSE(newFolders.empty());

  // A session that runs already when the package is installed; the helper it starts finds its
  // home in the fake user database and ends after ten seconds of quiet (time enough to see it
  // run on a loaded machine).
  TempHome home;
  SessionBus bus(SessionBus::Services::alsoStandard);
  ASSERT_FALSE(bus.address().empty());
  auto environment = home.userDatabaseEnvironment();
  environment.push_back("VELMORA_HELPER_QUIET_SECONDS=10");
  ASSERT_TRUE(bus.setActivationEnvironment(environment));
  ScopedVariable address{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  ASSERT_FALSE(Workspace::isRegistered(kHelperId));

  struct Purge {
    std::string name;
    ~Purge() {
      if (isInstalled(name)) runProgram("/usr/bin/dpkg", {"--purge", name}, {}, 120);
    }
  } purge{name()};
  const auto installed = runProgram("/usr/bin/dpkg", {"--install", *package_}, {}, 120);
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
  const auto owned = runProgram("/usr/bin/dpkg", {"--listfiles", name()});
  ASSERT_EQ(owned.exitCode, 0) << owned.output;
  std::vector<std::string> files;
  for (const auto& path : linesOf(owned.output)) {
    if (!fs::is_directory(path)) files.push_back(path);
  }
  EXPECT_EQ(files.size(), 7u) << owned.output;

  // The running bus sees the new service file by itself, and starts the installed helper for
  // a sandboxed client, which lists the real home through it.
  EXPECT_TRUE(waitUntil([] { return Workspace::isRegistered(kHelperId); }, 20));
  home.write("notes.txt", "kept outside");
  const auto served =
      runProgram(VELMORA_VELMORA_PROGRAM, {"ls", home.path()},
                 {"APP_SANDBOX_CONTAINER_ID=" + std::string(VelmoraBuild::appBundleID),
                  "HOME=" + home.containerData(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                  "XDG_RUNTIME_DIR="},
                 60);
  EXPECT_EQ(served.exitCode, 0) << served.output;
  EXPECT_NE(served.output.find(" notes.txt\n"), std::string::npos) << served.output;
  // Answered by the installed helper, which ends once quiet.
  const auto helper = bus.ownerProcessId(kHelperId);
  ASSERT_TRUE(helper.has_value());
  std::error_code gone;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*helper) + "/exe", gone).string(), kHelper);
  EXPECT_TRUE(waitUntil([&] { return ProcessFacts::hasEnded(*helper); }, 60));

  const auto purged = runProgram("/usr/bin/dpkg", {"--purge", name()}, {}, 120);
  ASSERT_EQ(purged.exitCode, 0) << purged.output;
  EXPECT_FALSE(isInstalled(name()));
  for (const auto& file : files)
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
  for (const auto& folder : newFolders)
    EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_TRUE(processesRunning(kHelper).empty());
  EXPECT_TRUE(waitUntil([] { return !Workspace::isRegistered(kHelperId); }, 20));
}

}  // namespace

}  // namespace velmora
