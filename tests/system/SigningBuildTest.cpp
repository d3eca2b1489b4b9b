// What the build signs with the team identity: a release build (one given its own anchor and
// signing identity) signs the helper and nothing that would send requests for anyone. Every
// program it signs or installs is stripped of its debug information first, which stays beside
// it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "support/ChildProcess.h"
#include "support/ElfFacts.h"
#include "support/TempHome.h"
#include "support/TestCertificates.h"

namespace velmora {

namespace {

// Checks what the build signs and strips, from two sides. One test configures a fresh build tree
// with a throwaway CA and team certificate, then reads the generated build.ninja and
// BuildSettings.h as text through fileText and signedPrograms, without building that tree. The
// other inspects programs already built, this test's own executable among them: it compares each
// with the .debug file beside it and runs the signing tool's verify on it.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The names of the programs the build in `folder` signs after linking them.
std::set<std::string> signedPrograms(const std::string& folder) {
  const std::string rules = fileText(folder + "/build.ninja");
  // The optional --chain group keeps capture 1 on the signed file: for "codesign sign --cert a.pem
  // --key a.key --chain c.pem bin/velmora-helper" it is bin/velmora-helper, where without the
  // group it would be "--chain".
  const std::regex signing(R"(codesign sign --cert \S+ --key \S+ (?:--chain \S+ )?(\S+))");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), signing);
       it != std::sregex_iterator(); ++it) {
    // Only the file name is kept, so the result does not depend on where the build puts its
    // programs, and a program signed by several rules counts once.
    names.insert(std::filesystem::path((*it)[1].str()).filename().string());
  }
  return names;
}

TEST(SigningBuildTest, AReleaseBuildSignsOnlyTheHelper) {
  TempHome folder(false);
  TestIdentity authority = TestCertificates::make({.commonName = "Release CA", .authority = true});
  TestIdentity team = TestCertificates::make({.organizationalUnits = {"RELEASE001"}}, &authority);
  const std::string anchor = folder.path() + "/anchor.pem";
  const std::string cert = folder.path() + "/team.pem";
  const std::string key = folder.path() + "/team.key";
  writeText(anchor, authority.certificatePem());
  writeText(cert, team.certificatePem());
  writeText(key, team.keyPem());
  const std::string build = folder.path() + "/build";

  auto configured = runProgram(VELMORA_CMAKE_PROGRAM,
                               {"-S", VELMORA_SOURCE_DIR, "-B", build, "-G", "Ninja",
                                "-DVELMORA_TEAM_ID=RELEASE001", "-DVELMORA_TRUST_ANCHOR=" + anchor,
                                "-DVELMORA_SIGNING_CERT=" + cert, "-DVELMORA_SIGNING_KEY=" + key},
                               {}, 240);
  // Must stop here on failure: fileText gives an empty string for a missing file, so the checks
  // below would fail without showing CMake's output.
  ASSERT_EQ(configured.exitCode, 0) << configured.output;
  // Comparing whole sets fails on an additional signed program as well as on a missing helper.
  EXPECT_EQ(signedPrograms(build), std::set<std::string>{"velmora-helper"});
  // Stripped all the same, and the helper before it is signed.
  const std::string rules = fileText(build + "/build.ninja");
  for (const std::string program : {"velmora-helper", "velmora", "velmora-codesign"}) {
    EXPECT_TRUE(std::regex_search(
        rules, std::regex("--strip-debug --add-gnu-debuglink=\\S+/" + program + "\\.debug")))
        << program;
  }
  // [^\n]* cannot cross a line end, so both steps must stand in one command, stripping first.
  // Stripping after signing would change bytes the signature covers.
  EXPECT_TRUE(std::regex_search(
      rules, std::regex(R"(--strip-debug [^\n]*/velmora-helper [^\n]*codesign sign )")));
  EXPECT_NE(fileText(build + "/VelmoraOutside/generated/VelmoraOutside/BuildSettings.h")
                .find("signsToolsWithTeamIdentity = false;"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(build + "/signing")) << "no development identity made";
}

TEST(SigningBuildTest, TheProgramsThisBuildSignsKeepTheirDebugInformationBesideThem) {
  if (!VELMORA_SPLITS_DEBUG_INFO) GTEST_SKIP() << "a sanitizer build keeps it in the programs";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const std::string& program :
       {std::string(VELMORA_HELPER_PROGRAM), std::string(VELMORA_VELMORA_PROGRAM),
        std::string(VELMORA_CODESIGN_PROGRAM), std::string(VELMORA_PEER_CLIENT_PROGRAM), self}) {
    SCOPED_TRACE(program);
    EXPECT_FALSE(ElfFacts::hasDebugSections(program));
    EXPECT_TRUE(ElfFacts::sectionNames(program).contains(".symtab"));  // names for backtraces
    EXPECT_TRUE(ElfFacts::sectionNames(program).contains(".gnu_debuglink"));
    EXPECT_TRUE(ElfFacts::hasDebugSections(program + ".debug"));
    // Checked for being empty first, since two missing ids would otherwise compare equal below.
    const std::string id = ElfFacts::buildId(program);
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(ElfFacts::buildId(program + ".debug"), id);
    const auto verified = runProgram(VELMORA_CODESIGN_PROGRAM, {"verify", program});
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
  }
}

}  // namespace

}  // namespace velmora
