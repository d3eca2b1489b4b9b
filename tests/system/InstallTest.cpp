// `cmake --install` of this build into a temporary prefix: what lands where, that installed
// files name installed paths only, that the installed units start the installed helper, that
// debuggers find the installed programs' debug information, and that an application builds
// against the installed library, and signs itself for the installed helper, with CMake and with
// pkg-config.
#include <unistd.h>

#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "support/ChildProcess.h"
#include "support/ElfFacts.h"
#include "support/HelperProcess.h"
#include "support/RawClient.h"
#include "support/Sandbox.h"
#include "support/SanitizedBuild.h"
#include "support/TempHome.h"
#include "support/TextFile.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

const std::string kBundleProgram = "lib/velmora/VelmoraHelper.app/Contents/MacOS/velmora-helper";
const std::string kHelperId(VelmoraBuild::helperBundleID);
const std::string kSigning = "share/velmora/signing/";

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora-install-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    prefix_ = folder_ + "/prefix";
    const auto installed = runProgram(
        VELMORA_CMAKE_PROGRAM, {"--install", VELMORA_BUILD_DIR, "--prefix", prefix_}, {}, 120);
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::string installed(const std::string& relative) const { return prefix_ + "/" + relative; }

  // What the installed velmora-codesign says of `program` against the installed anchor.
  ProgramResult verifiedByInstalledAnchor(const std::string& program) const {
    return runProgram(installed("bin/velmora-codesign"),
                      {"verify", "--anchor", installed(kSigning + "anchor.pem"), program});
  }

  // Runs `program`, built against the installed library, in a sandbox of `home`, where it asks
  // the installed helper for the size of <home>/notes.txt; what it prints.
  std::string runSandboxedApplication(const std::string& program, const TempHome& home) const {
    home.write("notes.txt", "12345");
    HelperProcess helper(home, {}, std::nullopt, installed(kBundleProgram));
    if (!helper.waitUntilServing()) return "(the installed helper does not serve)";
    const auto result = Sandbox::run(home, program, {home.path() + "/notes.txt"});
    return result.exitCode == 0 ? result.output : "(exit " + std::to_string(result.exitCode) + ")";
  }

  // Runs the application built against the installed library for `home`, asking for the size
  // of <home>/notes.txt.
  std::string runApplication(const std::string& program, const TempHome& home) const {
    home.write("notes.txt", "12345");
    const auto result = runProgram(program, {"notes.txt"}, home.userDatabaseEnvironment());
    return result.exitCode == 0 ? result.output : "(exit " + std::to_string(result.exitCode) + ")";
  }

  // Configures and builds examples/<name> against the installed package with CMake, in
  // <folder_>/<name>.
  void buildExample(const std::string& name) const {
    const std::string build = folder_ + "/" + name;
    const auto configured =
        runProgram(VELMORA_CMAKE_PROGRAM,
                   {"-S", VELMORA_SOURCE_DIR "/examples/" + name, "-B", build, "-G", "Ninja",
                    "-DCMAKE_CXX_COMPILER=" VELMORA_CXX_COMPILER, "-DCMAKE_PREFIX_PATH=" + prefix_},
                   {}, 240);
    ASSERT_EQ(configured.exitCode, 0) << configured.output;
    const auto built = runProgram(VELMORA_CMAKE_PROGRAM, {"--build", build}, {}, 300);
    ASSERT_EQ(built.exitCode, 0) << built.output;
  }

  std::string folder_;
  std::string prefix_;
};

TEST_F(InstallTest, PutsEveryPartInItsPlaceWithItsSignatureIntact) {
  const std::string libdir = VELMORA_INSTALL_LIBDIR;
  for (const std::string& relative : {
           kBundleProgram,
           std::string("lib/velmora/VelmoraHelper.app/Contents/Info.plist"),
           std::string("bin/velmora"),
           std::string("bin/velmora-codesign"),
           "share/dbus-1/services/" + kHelperId + ".service",
           "share/applications/" + kHelperId + ".desktop",
           std::string("lib/systemd/user/velmora-helper.socket"),
           std::string("lib/systemd/user/velmora-helper-flatpak.socket"),
           std::string("lib/systemd/user/velmora-helper.service"),
           libdir + "/libVelmoraOutside.a",
           std::string("include/VelmoraOutside/Outside.h"),
           std::string("include/VelmoraOutside/HelperWork.h"),
           std::string("include/VelmoraOutside/BuildSettings.h"),
           std::string("include/VelmoraOutside/platform/UniqueFd.h"),
           libdir + "/cmake/VelmoraOutside/VelmoraOutsideConfig.cmake",
           libdir + "/cmake/VelmoraOutside/VelmoraOutsideConfigVersion.cmake",
           libdir + "/cmake/VelmoraOutside/VelmoraSignApplication.cmake",
           libdir + "/pkgconfig/velmora-outside.pc",
           kSigning + "anchor.pem",
           kSigning + "development-team.pem",
           kSigning + "development-team.key",
           libdir + "/libVelmoraOutsideGLib.a",
           std::string("include/VelmoraOutside/glib/OutsideGLib.h"),
           std::string("include/VelmoraOutside/HelperDiagnosis.h"),
           libdir + "/pkgconfig/velmora-outside-glib.pc",
           libdir + "/libVelmoraOutsideQt.a",
           std::string("include/VelmoraOutside/qt/OutsideQt.h"),
           libdir + "/cmake/VelmoraOutsideQt/VelmoraOutsideQtConfig.cmake",
           libdir + "/pkgconfig/velmora-outside-qt.pc",
       }) {
    EXPECT_TRUE(fs::is_regular_file(installed(relative))) << relative;
  }
  // The build's trust anchors are built into the programs, not handed to applications as code;
  // the anchor is installed as a certificate, for verifying.
  EXPECT_FALSE(fs::exists(installed("include/VelmoraOutside/TrustAnchorsPem.h")));
  EXPECT_EQ(TextFile::contents(installed(kSigning + "anchor.pem")),
            TextFile::contents(VELMORA_DEVELOPMENT_CA_CERT));
  // The development team identity, with which applications sign themselves for this helper;
  // never the CA's key, which could make an identity for any team.
  EXPECT_EQ(TextFile::contents(installed(kSigning + "development-team.pem")),
            TextFile::contents(VELMORA_SIGNING_CERT));
  EXPECT_EQ(TextFile::contents(installed(kSigning + "development-team.key")),
            TextFile::contents(VELMORA_SIGNING_KEY));
  for (const auto& entry : fs::recursive_directory_iterator(prefix_)) {
    if (entry.is_regular_file()) {
      EXPECT_NE(TextFile::contents(entry.path()), TextFile::contents(VELMORA_DEVELOPMENT_CA_KEY))
          << entry.path();
    }
  }

  // Copied byte for byte: each program still carries a signature that matches it.
  for (const std::string& program :
       {kBundleProgram, std::string("bin/velmora"), std::string("bin/velmora-codesign")}) {
    EXPECT_EQ(::access(installed(program).c_str(), X_OK), 0) << program;
    const auto verified =
        runProgram(installed("bin/velmora-codesign"), {"verify", installed(program)});
    EXPECT_EQ(verified.exitCode, 0) << program << ": " << verified.output;
  }
}

TEST_F(InstallTest, InstalledFilesNameInstalledPathsAndNeverTheBuildFolder) {
  // Every text file: the programs and the library name source files for debuggers only.
  int textFiles = 0;
  for (const auto& entry : fs::recursive_directory_iterator(prefix_)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = TextFile::contents(entry.path());
    if (text.find('\0') != std::string::npos) continue;
    ++textFiles;
    EXPECT_EQ(text.find(VELMORA_BUILD_DIR), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(VELMORA_SOURCE_DIR), std::string::npos) << entry.path();
  }
  EXPECT_GT(textFiles, 30);

  const std::string helper = installed(kBundleProgram);
  EXPECT_EQ(TextFile::value(installed("share/dbus-1/services/" + kHelperId + ".service"), "Exec"),
            helper);
  EXPECT_EQ(TextFile::value(installed("share/dbus-1/services/" + kHelperId + ".service"), "Name"),
            kHelperId);
  EXPECT_EQ(TextFile::value(installed("share/applications/" + kHelperId + ".desktop"), "Exec"),
            helper);
  EXPECT_EQ(TextFile::value(installed("lib/systemd/user/velmora-helper.service"), "ExecStart"),
            helper);
  EXPECT_EQ(
      TextFile::value(installed(VELMORA_INSTALL_LIBDIR "/pkgconfig/velmora-outside.pc"), "prefix"),
      prefix_);
  EXPECT_EQ(TextFile::value(installed(VELMORA_INSTALL_LIBDIR "/pkgconfig/velmora-outside-glib.pc"),
                            "prefix"),
            prefix_);
}

TEST_F(InstallTest, ProgramsComeWithoutDebugInformationWhichDebuggersFindByBuildId) {
  if (!VELMORA_SPLITS_DEBUG_INFO) GTEST_SKIP() << "a sanitizer build keeps it in the programs";
  const std::string debugFolder = installed("lib/debug");
  for (const std::string& program :
       {kBundleProgram, std::string("bin/velmora"), std::string("bin/velmora-codesign")}) {
    SCOPED_TRACE(program);
    EXPECT_FALSE(ElfFacts::hasDebugSections(installed(program)));
    const std::string id = ElfFacts::buildId(installed(program));
    ASSERT_GE(id.size(), 32u);
    const std::string debugFile = ElfFacts::debugFileByBuildId(debugFolder, id);
    EXPECT_TRUE(ElfFacts::hasDebugSections(debugFile));
    EXPECT_EQ(ElfFacts::buildId(debugFile), id);
  }

  // gdb on the installed velmora, told where the prefix keeps debug files before it reads the
  // program: names and lines.
  const auto debug = [&](const std::string& folder) {
    return runProgram(VELMORA_GDB_PROGRAM,
                      {"-batch", "-nx", "-iex", "set debug-file-directory " + folder, "-iex",
                       "set debuginfod enabled off", "-ex", "info functions ^velmora::run(", "-ex",
                       "break velmora::run", "-ex", "run", "-ex", "bt 1", "--args",
                       installed("bin/velmora"), "--help"},
                      {"DEBUGINFOD_URLS="}, 120);
  };
  const std::regex declared(
      R"(File \S*tools/velmora/main\.cpp:\s*\n\d+:\s+int velmora::run\(int, char ?\*\*\);)");
  const std::regex stopped(R"(#0 .*velmora::run.* at \S+:\d+)");
  const auto found = debug(debugFolder);
  EXPECT_TRUE(std::regex_search(found.output, declared)) << found.output;
  EXPECT_TRUE(std::regex_search(found.output, stopped)) << found.output;
  // Elsewhere it has the names of the symbol table, but no files or lines.
  const auto missing = debug(folder_ + "/nowhere");
  EXPECT_NE(missing.output.find("Non-debugging symbols:"), std::string::npos) << missing.output;
  EXPECT_NE(missing.output.find("velmora::run(int, char**)"), std::string::npos) << missing.output;
  EXPECT_FALSE(std::regex_search(missing.output, declared)) << missing.output;
  EXPECT_FALSE(std::regex_search(missing.output, stopped)) << missing.output;
}

TEST_F(InstallTest, InstalledUnitsStartTheInstalledHelperOnTheSocketItExpects) {
  // The service manager's own check of the pair: settings it knows, a program it can run.
  const std::string runtime = folder_ + "/runtime";
  fs::create_directories(runtime);
  const auto verified =
      runProgram(VELMORA_SYSTEMD_ANALYZE_PROGRAM,
                 {"verify", "--user", installed("lib/systemd/user/velmora-helper.socket"),
                  installed("lib/systemd/user/velmora-helper-flatpak.socket"),
                  installed("lib/systemd/user/velmora-helper.service")},
                 {"XDG_RUNTIME_DIR=" + runtime});
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  EXPECT_EQ(verified.output, "");

  // What the service manager would do with the unit pair, for a home of our own.
  TempHome home;
  std::string listen =
      TextFile::value(installed("lib/systemd/user/velmora-helper.socket"), "ListenStream");
  ASSERT_TRUE(listen.starts_with("%h/"));
  listen.replace(0, 2, home.path());
  EXPECT_EQ(listen, home.socketPath());
  EXPECT_EQ(TextFile::value(installed("lib/systemd/user/velmora-helper.socket"), "SocketMode"),
            "0600");

  // The Flatpak's socket, in the runtime folder (%t), its folder made owner-only as flatpak
  // makes it, handed to the same service.
  const std::string flatpakUnit = installed("lib/systemd/user/velmora-helper-flatpak.socket");
  EXPECT_EQ(TextFile::value(flatpakUnit, "ListenStream"),
            "%t/app/" + std::string(VelmoraBuild::appBundleID) + "/.velmora-helper.sock");
  EXPECT_EQ(HelperWire::flatpakSocketPath("%t"), TextFile::value(flatpakUnit, "ListenStream"));
  EXPECT_EQ(TextFile::value(flatpakUnit, "SocketMode"), "0600");
  EXPECT_EQ(TextFile::value(flatpakUnit, "DirectoryMode"), "0700");
  EXPECT_EQ(TextFile::value(flatpakUnit, "Service"), "velmora-helper.service");
  EXPECT_EQ(TextFile::value(installed("lib/systemd/user/velmora-helper.service"), "Sockets"),
            "velmora-helper.socket velmora-helper-flatpak.socket");

  std::vector<std::string> arguments = {"--listen=" + listen};
  for (const auto& variable : home.userDatabaseEnvironment())
    arguments.push_back("--setenv=" + variable);
  arguments.push_back(
      TextFile::value(installed("lib/systemd/user/velmora-helper.service"), "ExecStart"));
  ChildProcess manager(VELMORA_SOCKET_ACTIVATE_PROGRAM,
                       {.arguments = arguments, .environment = {"SYSTEMD_LOG_LEVEL=err"}});
  ASSERT_TRUE(RawClient::waitUntilListening(listen));
  // The installed helper reads its version from the Info.plist installed beside it.
  EXPECT_EQ(RawClient::exchange(listen, std::string_view(R"({"hello":{}})"), 20),
            R"({"version":")" VELMORA_EXPECTED_VERSION R"("})");
}

// Its build signs it with velmora_sign_application(installed_app STRIP).
TEST_F(InstallTest, AnApplicationBuildsWithFindPackageAndSignsItselfForTheInstalledHelper) {
  const std::string build = folder_ + "/app";
  const auto configured =
      runProgram(VELMORA_CMAKE_PROGRAM,
                 {"-S", VELMORA_SOURCE_DIR "/tests/installed_app", "-B", build, "-G", "Ninja",
                  "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_CXX_COMPILER=" VELMORA_CXX_COMPILER,
                  "-DCMAKE_PREFIX_PATH=" + prefix_},
                 {}, 240);
  ASSERT_EQ(configured.exitCode, 0) << configured.output;
  const auto built = runProgram(VELMORA_CMAKE_PROGRAM, {"--build", build}, {}, 240);
  ASSERT_EQ(built.exitCode, 0) << built.output;
  const std::string program = build + "/installed_app";

  // Stripped first, then signed: the signature holds, and the debug information is beside it.
  const auto verified = verifiedByInstalledAnchor(program);
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  EXPECT_FALSE(ElfFacts::hasDebugSections(program));
  EXPECT_TRUE(ElfFacts::hasDebugSections(program + ".debug"));
  EXPECT_EQ(ElfFacts::buildId(program + ".debug"), ElfFacts::buildId(program));

  TempHome home;
  EXPECT_EQ(runApplication(program, home), kHelperId + " " + home.path() + " 5\n");
  // In a sandbox it asks the installed helper, which serves it for its signature.
  TempHome sandboxed;
  EXPECT_TRUE(runSandboxedApplication(program, sandboxed).ends_with(" 5\n"));
}

// Built with pkg-config's flags, then stripped and signed with the commands doc/signing.md
// shows, using the files pkg-config names.
TEST_F(InstallTest, AnApplicationBuildsWithPkgConfigAndSignsItselfWithTheFilesItNames) {
  const std::string program = folder_ + "/installed_app";
  const std::vector<std::string> environment = {"PKG_CONFIG_PATH=" +
                                                installed(VELMORA_INSTALL_LIBDIR "/pkgconfig")};
  const auto built = runProgram(
      "/bin/sh",
      {"-c",
       "set -e; flags=$(\"$0\" --cflags --libs velmora-outside); \"$1\" -std=c++20 -g -O1 -o "
       "\"$2\" \"$3\" $flags",
       VELMORA_PKG_CONFIG_PROGRAM, VELMORA_CXX_COMPILER, program,
       VELMORA_SOURCE_DIR "/tests/installed_app/main.cpp"},
      environment, 240);
  ASSERT_EQ(built.exitCode, 0) << built.output;

  TempHome home;
  EXPECT_EQ(runApplication(program, home), kHelperId + " " + home.path() + " 5\n");

  const auto signedApp = runProgram(
      "/bin/sh",
      {"-c",
       "set -e; pc=\"$0\"; objcopy=\"$1\"; app=\"$2\"\n"
       "\"$objcopy\" --only-keep-debug --compress-debug-sections \"$app\" \"$app.debug\"\n"
       "\"$objcopy\" --strip-debug --add-gnu-debuglink=\"$app.debug\" \"$app\"\n"
       "\"$(\"$pc\" --variable=codesign velmora-outside)\" sign"
       " --cert \"$(\"$pc\" --variable=development_cert velmora-outside)\""
       " --key \"$(\"$pc\" --variable=development_key velmora-outside)\" \"$app\"",
       VELMORA_PKG_CONFIG_PROGRAM, VELMORA_OBJCOPY_PROGRAM, program},
      environment);
  ASSERT_EQ(signedApp.exitCode, 0) << signedApp.output;
  const auto verified = verifiedByInstalledAnchor(program);
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  EXPECT_FALSE(ElfFacts::hasDebugSections(program));
  EXPECT_TRUE(ElfFacts::hasDebugSections(program + ".debug"));
  TempHome sandboxed;
  EXPECT_TRUE(runSandboxedApplication(program, sandboxed).ends_with(" 5\n"));

  // Stripping after signing drops the signature.
  const auto stripped =
      runProgram(VELMORA_OBJCOPY_PROGRAM, {"--strip-all", program, program + ".stripped"});
  ASSERT_EQ(stripped.exitCode, 0) << stripped.output;
  const auto refused = verifiedByInstalledAnchor(program + ".stripped");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.output.find("not signed"), std::string::npos) << refused.output;
}

// The GTK example, built against the installed package with CMake and signed by it, under a
// virtual X server: the listing its window shows, read back from its widgets, is the real
// home's; it runs yt-dlp by its name, found on the login PATH of the host, and the run's output
// shows in its window as the tool writes it, before the run ends; a yt-dlp that is not
// installed is told as such. Sandboxed, the installed helper serves its run alike (it carries
// the package's signature); with no way to the helper, its status line tells why nothing came.
TEST_F(InstallTest, TheGtkExampleShowsTheRealHomeAndARunsOutputInItsWindow) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The example links the sanitizer's runtime from the installed package, and under nss_wrapper
  // GTK's start opens the C library with RTLD_DEEPBIND, which those runtimes refuse.
  GTEST_SKIP() << "the GTK example runs in builds without a sanitizer";
#endif
  ASSERT_NO_FATAL_FAILURE(buildExample("gtk_home"));
  const std::string build = folder_ + "/gtk_home";
  const std::string program = build + "/gtk_home";
  EXPECT_EQ(verifiedByInstalledAnchor(program).exitCode, 0);

  TempHome home;
  home.write("notes.txt", "kept outside");
  home.write("Music/song.txt", "la");
  // The login PATH holds nothing but the home's own bin folder, so that no yt-dlp of this
  // machine's is found.
  home.write(".profile", "PATH=\"$HOME/bin\"\nexport PATH\n");
  const std::vector<std::string> display = {"GDK_BACKEND=x11", "GSK_RENDERER=cairo",
                                            "NO_AT_BRIDGE=1", "GTK_A11Y=none"};
  auto environment = home.userDatabaseEnvironment();
  environment.insert(environment.end(), display.begin(), display.end());
  const auto shown = [&](const std::vector<std::string>& arguments,
                         const std::vector<std::string>& with) {
    std::vector<std::string> command = {"-a", "-s", "-screen 0 640x480x24", program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = runProgram("/usr/bin/xvfb-run", command, with, 120);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
  };
  const auto listsTheHome = [](const std::string& listing) {
    for (const char* row : {"\nLibrary/\n", "\nMusic/\n", "\nnotes.txt\n"})
      EXPECT_NE(("\n" + listing).find(row), std::string::npos) << row << " in " << listing;
  };
  listsTheHome(shown({"--print-listing"}, environment));

  std::string ran = shown({"--print-run"}, environment);
  EXPECT_NE(ran.find("status \"yt-dlp is not installed on this computer: no folder of your login "
                     "PATH holds it; install it so that a terminal finds it by its name, then try "
                     "again\"\n"),
            std::string::npos)
      << ran;

  // A stand-in tool on the login PATH that writes a line, and another a second later.
  home.write("bin/yt-dlp", "#!/bin/sh\necho one\nsleep 1\necho two\n");
  fs::permissions(home.path() + "/bin/yt-dlp", fs::perms::owner_all);
  const std::string streamed =
      "output \"one\\n\"\n"
      "output \"one\\ntwo\\n\"\n"
      "status \"yt-dlp ended with status 0\"\n";
  ran = shown({"--print-run"}, environment);
  EXPECT_NE(ran.find(streamed), std::string::npos) << ran;

  TempHome container(/*withContainer=*/false);
  {
    // Served by the installed helper, which finds yt-dlp on the login PATH of the host. The
    // window runs without nss_wrapper, whose LD_PRELOAD the helper refuses; so its own idea of
    // the real home is not the helper's, and only its run is looked at.
    HelperProcess helper(home, {}, std::nullopt, installed(kBundleProgram));
    ASSERT_TRUE(helper.waitUntilServing());
    auto served = display;
    served.insert(served.end(),
                  {"APP_SANDBOX_CONTAINER_ID=", "HOME=" + home.containerData(),
                   "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + container.path()});
    ran = shown({"--print-run"}, served);
    EXPECT_NE(ran.find(streamed), std::string::npos) << ran;
  }

  auto sandboxed = environment;
  sandboxed.insert(sandboxed.end(),
                   {"APP_SANDBOX_CONTAINER_ID=", "HOME=" + container.path(),
                    "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR=" + container.path()});
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{"--print-listing"}, {"--print-run"}}) {
    const std::string unserved = shown(arguments, sandboxed);
    EXPECT_NE(unserved.find("status \"Not served: there is no session bus"), std::string::npos)
        << arguments.front() << ": " << unserved;
  }
}

// The Qt example, built against the installed package with CMake (which signs it), run offscreen
// in a sandbox against the installed helper with a stand-in claude: the output shows in its
// window as the tool writes it, before the run ends, and the screenshot of its output view shows
// text (an empty view has no dark pixel); its Cancel button stops the tool.
TEST_F(InstallTest, TheQtExampleShowsAStandInClaudesOutputLiveThroughTheHelperAndCancelsIt) {
  if (SanitizedBuild::underThreadSanitizer()) {
    // As in OutsideQtTest: Qt hands the adapter's reports to the window's thread under locks
    // inside the uninstrumented Qt libraries, which the example's sanitizer cannot see.
    GTEST_SKIP() << "Qt's thread hand-off is invisible to ThreadSanitizer";
  }
  ASSERT_NO_FATAL_FAILURE(buildExample("qt_claude"));
  const std::string build = folder_ + "/qt_claude";

  TempHome home;
  HelperProcess helper(home, {}, std::nullopt, installed(kBundleProgram));
  ASSERT_TRUE(helper.waitUntilServing());
  const std::string claude = home.path() + "/bin/claude";
  const std::string shot = home.containerData() + "/shot.png";
  // Fonts come from the system's configuration; the picture goes to the container.
  const Sandbox::Openings openings{{"/etc/fonts"}, {}, {"QT_QPA_PLATFORM=offscreen"}};
  struct Case {
    std::string tool;                  // the stand-in claude's script
    std::vector<std::string> options;  // the example's, beyond --print-run and --screenshot
    std::vector<std::string> printed;  // the lines the example prints, in this order
    bool showsText;                    // whether the screenshot has dark pixels
  };
  const Case cases[] = {
      // A line, and another a second later: two pieces, each shown as it came.
      {"echo one\nsleep 1\necho two\n",
       {},
       {"output \"one\\n\"", "output \"one\\ntwo\\n\"", "status \"claude ended with status 0\""},
       true},
      {"echo started\nexec sleep 60\n",
       {"--cancel"},
       {"output \"started\\n\"", "status \"claude was cancelled\""},
       true},
      {"exit 3\n", {}, {"status \"claude ended with status 3\""}, false},
  };
  for (const auto& c : cases) {
    home.write("bin/claude", "#!/bin/sh\n" + c.tool);
    fs::permissions(claude, fs::perms::owner_all);
    fs::remove(shot);
    std::vector<std::string> arguments = {"--print-run", claude, "--screenshot", shot};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const auto ran = Sandbox::run(home, build + "/qt_claude", arguments, openings);
    EXPECT_EQ(ran.exitCode, 0) << ran.output;
    // Qt's own warnings may come between the lines, on standard error.
    std::size_t at = 0;
    for (const auto& line : c.printed) {
      at = ran.output.find(line + "\n", at);
      ASSERT_NE(at, std::string::npos) << line << " in " << ran.output;
    }
    const QImage picture(QString::fromStdString(shot));
    ASSERT_FALSE(picture.isNull()) << c.tool << ran.output;
    int dark = 0;
    for (int y = 0; y < picture.height(); ++y) {
      for (int x = 0; x < picture.width(); ++x)
        dark += qGray(picture.pixel(x, y)) < 96 ? 1 : 0;
    }
    EXPECT_EQ(dark > 20, c.showsText) << dark << " dark pixels, for " << c.tool;
  }
}

// The libraries an application links define every name of their own in the namespace velmora,
// so that none can collide with a name of the application's at link time.
TEST_F(InstallTest, InstalledLibrariesDefineNoNameOutsideTheirNamespace) {
  const fs::path libraries = installed(VELMORA_INSTALL_LIBDIR);
  int archives = 0;
  for (const auto& entry : fs::directory_iterator(libraries)) {
    if (entry.path().extension() != ".a") continue;
    ++archives;
    const auto symbols =
        runProgram(VELMORA_NM_PROGRAM, {"-C", "--defined-only", "-g", entry.path().string()});
    ASSERT_EQ(symbols.exitCode, 0) << symbols.output;
    std::istringstream lines(symbols.output);
    std::string outside;
    for (std::string line; std::getline(lines, line);) {
      // "<address> <type> <name>"; weak and unique definitions (templates and inline functions
      // of the standard library, asio, simdjson) are shared with the application by design.
      const std::size_t type = line.find(' ');
      if (type == std::string::npos || type + 2 >= line.size()) continue;
      if (std::string_view("TDBRGSC").find(line[type + 1]) == std::string_view::npos) continue;
      std::string name = line.substr(type + 3);
      for (const std::string_view prefix :
           {"typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ", "guard variable for ",
            "construction vtable for "}) {
        if (name.starts_with(prefix)) name.erase(0, prefix.size());
      }
      // AddressSanitizer adds an indicator beside each global, named after the global's
      // mangled name (a Qt object's meta-object here).
      if (name.starts_with("__odr_asan._ZN7velmora")) continue;
      if (!name.starts_with("velmora::")) outside += name + "\n";
    }
    EXPECT_EQ(outside, "") << entry.path();
  }
  EXPECT_GE(archives, 4) << "no libraries installed in " << libraries;
}

}  // namespace

}  // namespace velmora
