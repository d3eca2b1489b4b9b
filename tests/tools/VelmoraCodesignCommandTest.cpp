// The velmora-codesign command line.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "VelmoraOutside/helperside/CodeSignature.h"
#include "VelmoraOutside/helperside/SigningRequirement.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "support/ChildProcess.h"
#include "support/TempHome.h"
#include "support/TestCertificates.h"

namespace velmora {

namespace {

// Runs the built velmora-codesign as a child process and judges it by its exit code, its printed
// text and the files it leaves. SetUp gives each test a fresh folder with certificates, keys and
// one unsigned program, which tests name through path() and mostly sign before they verify or
// display it. Two chains hang from one CA: authority_ issues team_ directly, and deep_ by way of
// intermediate_. The identity tests instead let the tool make a CA and team of its own. An exit
// code of 1 stands for a refused operation, 2 for a command line answered with the usage.
class VelmoraCodesignCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write("ca.pem", authority_.certificatePem());
    write("team.pem", team_.certificatePem());
    write("team.key", team_.keyPem());
    write("intermediate.pem", intermediate_.certificatePem());
    write("deep.pem", deep_.certificatePem());
    write("deep.key", deep_.keyPem());
    // The key of an unrelated certificate that is itself not kept, for the case where key and
    // certificate do not match.
    write("other.key", TestCertificates::make({}).keyPem());
    // Readable, but neither PEM nor signed, so it serves both as a bad certificate or anchor and
    // as an unsigned file to verify.
    write("not-pem.txt", "hello\n");
    ProgramFiles::writeExecutable(path("program"), unsigned_);
  }

  std::string path(const std::string& name) const { return folder_.path() + "/" + name; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  ProgramResult codesign(std::vector<std::string> arguments) const {
    return runProgram(VELMORA_CODESIGN_PROGRAM, arguments);
  }
  // Takes bare file names and resolves each in the test's folder; a test that needs --chain or
  // files elsewhere calls codesign() itself.
  ProgramResult sign(const std::string& cert, const std::string& key, const std::string& file) {
    return codesign({"sign", "--cert", path(cert), "--key", path(key), path(file)});
  }

  TempHome folder_{false};
  // Tests rely on both the length and the fill: display must print 3000 signed bytes and a fixed
  // SHA-256 digest of them, so changing either needs a new digest there.
  const Bytes unsigned_ = bytesOf(std::string(3000, 'u'));
  // Members are built in the order they are declared, and the identities below take a pointer to
  // their issuer. An issuer must therefore stay above whatever it issues.
  TestIdentity authority_ = TestCertificates::make({.authority = true});
  TestIdentity team_ = TestCertificates::make(
      {.commonName = "Team", .organizationalUnits = {"TEAM000001"}}, &authority_);
  TestIdentity intermediate_ =
      TestCertificates::make({.commonName = "Intermediate", .authority = true}, &authority_);
  // Has the same organizational unit as team_ but is issued by the intermediate, so ca.pem alone
  // does not connect to it: the intermediate certificate is needed in between.
  TestIdentity deep_ =
      TestCertificates::make({.organizationalUnits = {"TEAM000001"}}, &intermediate_);
};

TEST_F(VelmoraCodesignCommandTest, SignsVerifiesAndDisplays) {
  ASSERT_EQ(sign("team.pem", "team.key", "program").exitCode, 0);
  // Kept from before the second signing, to show at the end that the first one left the original
  // bytes in place at the front of the file.
  const Bytes signedOnce = ProgramFiles::read(path("program"));
  struct stat status {};
  ASSERT_EQ(::stat(path("program").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);  // the file keeps its permissions

  const std::string requirement =
      R"(anchor apple generic and certificate leaf[subject.OU] = "TEAM000001")";
  auto verified =
      codesign({"verify", "--anchor", path("ca.pem"), "-R", requirement, path("program")});
  EXPECT_EQ(verified.exitCode, 0) << verified.output;

  auto shown = codesign({"display", path("program")});
  EXPECT_EQ(shown.exitCode, 0);
  EXPECT_NE(shown.output.find("Team:       TEAM000001\n"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("Subject:    CN=Team,OU=TEAM000001,O=Velmora Tests"),
            std::string::npos);
  EXPECT_NE(shown.output.find("Issuer:     CN=Velmora Test,O=Velmora Tests"), std::string::npos);
  EXPECT_NE(shown.output.find("Valid:      "), std::string::npos);
  EXPECT_NE(shown.output.find("Digest:     sha256 "
                              "fd3eed5b36723506746ab7231ab890e2e2b507594d9984316dc1241efbb87942"),
            std::string::npos);  // of the 3000 signed bytes
  EXPECT_NE(shown.output.find("(3000 signed bytes)"), std::string::npos);

  // Signing again replaces the signature.
  ASSERT_EQ(sign("team.pem", "team.key", "program").exitCode, 0);
  const Bytes signedTwice = ProgramFiles::read(path("program"));
  // Had the second signing been added behind the first, the content split off here would be longer
  // than the 3000 original bytes.
  auto parts = CodeSignature::split(signedTwice);
  ASSERT_TRUE(parts);
  EXPECT_EQ(Bytes(parts->content.begin(), parts->content.end()), unsigned_);
  EXPECT_EQ(Bytes(signedOnce.begin(), signedOnce.begin() + 3000), unsigned_);
}

TEST_F(VelmoraCodesignCommandTest, SignsWithAChain) {
  EXPECT_EQ(codesign({"sign", "--cert", path("deep.pem"), "--key", path("deep.key"), "--chain",
                      path("intermediate.pem"), path("program")})
                .exitCode,
            0);
  // The intermediate is not named here, so verify can reach the anchor only through what signing
  // stored in the program.
  EXPECT_EQ(codesign({"verify", "--anchor", path("ca.pem"), "-R", "anchor apple generic",
                      path("program")})
                .exitCode,
            0);
}

TEST_F(VelmoraCodesignCommandTest, VerifyFailuresSayWhyInOneLine) {
  ASSERT_EQ(sign("team.pem", "team.key", "program").exitCode, 0);
  Bytes tampered = ProgramFiles::read(path("program"));
  // Flips one bit inside the 3000 signed bytes ('u', 0x75, becomes 't', 0x74) and leaves the
  // signature behind them untouched, so the failure must be a mismatch and not "not signed".
  tampered[10] ^= 1;
  ProgramFiles::writeExecutable(path("tampered"), tampered);
  struct Case {
    std::vector<std::string> arguments;
    std::string says;
  };
  // Each case spoils one thing. With intermediate.pem as the anchor the program is intact, but its
  // certificate was issued by authority_ directly; with "OTHER" the anchor is right and only the
  // organizational unit differs.
  const Case cases[] = {
      {{"verify", "--anchor", path("ca.pem"), path("missing")}, "No such file or directory"},
      {{"verify", "--anchor", path("ca.pem"), path("not-pem.txt")}, "not signed"},
      {{"verify", "--anchor", path("ca.pem"), path("tampered")}, "does not match"},
      {{"verify", "--anchor", path("intermediate.pem"), "-R", "anchor apple generic",
        path("program")},
       "does not lead to the anchor"},
      {{"verify", "--anchor", path("ca.pem"), "-R", R"(certificate leaf[subject.OU] = "OTHER")",
        path("program")},
       "does not satisfy"},
      // By default, the requirement the helper asks of its peers and the build's anchor.
      {{"verify", path("program")}, "does not satisfy"},
      {{"verify", "--anchor", path("ca.pem"), "-R", "anchor or else", path("program")},
       "cannot be parsed"},
      {{"verify", "--anchor", path("not-pem.txt"), path("program")}, "no readable"},
  };
  for (const auto& c : cases) {
    auto result = codesign(c.arguments);
    // The last argument is the file to verify in each case, which makes it a usable label for a
    // failure.
    EXPECT_EQ(result.exitCode, 1) << c.arguments.back();
    EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
    // Exactly one newline means one complete line: neither a missing line end nor a second line
    // passes.
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
  }
}

TEST_F(VelmoraCodesignCommandTest, SignAndDisplayErrorsAreClear) {
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string says;
  };
  // The cases run in order on the same program, which must stay unsigned: the display case expects
  // "not signed" after three signings of that file have failed. Passing team.pem as the key offers
  // a valid PEM file that holds a certificate and no private key.
  const Case cases[] = {
      {{"sign", "--cert", path("team.pem"), "--key", path("team.key"), path("missing")},
       1,
       "cannot read " + path("missing") + ": No such file or directory"},
      {{"sign", "--cert", path("team.pem"), "--key", path("other.key"), path("program")},
       1,
       "does not belong to the certificate"},
      {{"sign", "--cert", path("not-pem.txt"), "--key", path("team.key"), path("program")},
       1,
       "no readable PEM certificate"},
      {{"sign", "--cert", path("team.pem"), "--key", path("team.pem"), path("program")},
       1,
       "no readable unencrypted PEM private key"},
      {{"sign", "--cert", path("team.pem"), path("program")}, 2, "usage"},
      {{"display", path("program")}, 1, "not signed"},
      {{"display", path("missing")}, 1, "No such file or directory"},
      {{"frobnicate", path("program")}, 2, "usage"},
  };
  for (const auto& c : cases) {
    auto result = codesign(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
  }
  // Nothing was changed by the failed signings.
  EXPECT_EQ(ProgramFiles::read(path("program")), unsigned_);
}

TEST_F(VelmoraCodesignCommandTest, MakesATeamIdentityTrustedAgainstItsOwnAnchorOnly) {
  const std::string identity = path("identity");
  auto made = codesign({"identity", "--team", "OWNTEAM042", "--out", identity});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  // It says how to configure a release build with it.
  EXPECT_NE(made.output.find("-DVELMORA_TEAM_ID=OWNTEAM042 -DVELMORA_TRUST_ANCHOR=" + identity +
                             "/ca.pem -DVELMORA_SIGNING_CERT=" + identity +
                             "/team.pem -DVELMORA_SIGNING_KEY=" + identity + "/team.key"),
            std::string::npos)
      << made.output;
  // The private keys and their folder are their owner's alone.
  for (const auto& [name, mode] :
       std::vector<std::pair<std::string, unsigned>>{{"", 0700},
                                                     {"/ca.pem", 0644},
                                                     {"/ca.key", 0600},
                                                     {"/team.pem", 0644},
                                                     {"/team.key", 0600}}) {
    // The empty name in the first pair makes this the identity folder itself, so its mode is
    // checked in the same loop as the files.
    struct stat status {};
    ASSERT_EQ(::stat((identity + name).c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_mode & 0777, mode) << name;
  }

  ASSERT_EQ(codesign({"sign", "--cert", identity + "/team.pem", "--key", identity + "/team.key",
                      path("program")})
                .exitCode,
            0);
  // Used for the verifications against all three anchors below, so that their different outcomes
  // come from the anchor and not from the requirement.
  const std::string requirement = SigningRequirement::forTeam("OWNTEAM042");
  auto verified =
      codesign({"verify", "--anchor", identity + "/ca.pem", "-R", requirement, path("program")});
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  auto shown = codesign({"display", path("program")});
  EXPECT_NE(shown.output.find("Team:       OWNTEAM042\n"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("Issuer:     CN=Team OWNTEAM042 CA,O=Team OWNTEAM042"),
            std::string::npos)
      << shown.output;

  // Neither the build's anchor (a development CA) nor another team's CA leads to it.
  auto againstBuild = codesign({"verify", "-R", requirement, path("program")});
  EXPECT_EQ(againstBuild.exitCode, 1);
  EXPECT_NE(againstBuild.output.find("does not lead to the anchor"), std::string::npos)
      << againstBuild.output;
  // A second identity for the same team id gets a CA of its own. The id in the certificate is thus
  // not enough: the program must lead to the very CA that issued its certificate.
  ASSERT_EQ(codesign({"identity", "--team", "OWNTEAM042", "--out", path("other")}).exitCode, 0);
  auto againstOther =
      codesign({"verify", "--anchor", path("other/ca.pem"), "-R", requirement, path("program")});
  EXPECT_EQ(againstOther.exitCode, 1);
  EXPECT_NE(againstOther.output.find("does not lead to the anchor"), std::string::npos)
      << againstOther.output;
  // Nor does it pass for the build's own team.
  EXPECT_EQ(codesign({"verify", "--anchor", identity + "/ca.pem", path("program")}).exitCode, 1);
  // The CA's key is a CA's: a program signed with it satisfies no requirement.
  ASSERT_EQ(codesign({"sign", "--cert", identity + "/ca.pem", "--key", identity + "/ca.key",
                      path("program")})
                .exitCode,
            0);
  // This requirement names no team, and a program signed by way of an intermediate satisfies it in
  // SignsWithAChain. The refusal here therefore comes from signing with the CA certificate itself,
  // although that certificate is also the anchor.
  EXPECT_EQ(codesign({"verify", "--anchor", identity + "/ca.pem", "-R", "anchor apple generic",
                      path("program")})
                .exitCode,
            1);
}

TEST_F(VelmoraCodesignCommandTest, IdentityRefusesWhatCannotBeAndOverwritesNothing) {
  ASSERT_EQ(codesign({"identity", "--team", "OWNTEAM042", "--out", path("kept")}).exitCode, 0);
  // Read before the refused commands run, so that the comparison after the loop shows whether the
  // existing key was replaced.
  const Bytes keptKey = ProgramFiles::read(path("kept/team.key"));
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string says;
  };
  // Each bad team id breaks one rule: "ownteam042" has ten characters but in lower case, "SHORT"
  // is upper case but has five. "12x" shows that a number with trailing text is refused, not read
  // as 12. The refused cases share the folder a, so one check after the loop covers them.
  const Case cases[] = {
      {{"identity", "--team", "OWNTEAM042", "--out", path("kept")}, 1, "is there already"},
      {{"identity", "--team", "ownteam042", "--out", path("a")}, 1, "ten upper-case"},
      {{"identity", "--team", "SHORT", "--out", path("a")}, 1, "ten upper-case"},
      {{"identity", "--team", "OWNTEAM042", "--out", path("a"), "--days", "0"}, 1, "--days"},
      {{"identity", "--team", "OWNTEAM042", "--out", path("a"), "--days", "12x"}, 1, "--days"},
      {{"identity", "--team", "OWNTEAM042", "--out", path("a"), "--organization", "A\nB"},
       1,
       "--organization"},
      {{"identity", "--team", "OWNTEAM042", "--out", path("a"), "--organization",
        std::string(51, 'o')},
       1,
       "--organization"},
      {{"identity", "--team", "OWNTEAM042", "--out", path("missing/a")},
       1,
       "No such file or directory"},
      {{"identity", "--team", "OWNTEAM042"}, 2, "usage"},
      {{"identity", "--team", "OWNTEAM042", "--out", path("a"), path("extra")}, 2, "usage"},
  };
  for (const auto& c : cases) {
    auto result = codesign(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
  }
  EXPECT_EQ(ProgramFiles::read(path("kept/team.key")), keptKey);
  EXPECT_FALSE(std::filesystem::exists(path("a/team.key")));
  // Only the four files: nothing left over from writing them.
  int files = 0;
  // The iterator also returns names that start with a dot, so a hidden temporary file would be
  // counted too.
  for (const auto& entry : std::filesystem::directory_iterator(path("kept"))) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 4);
}

TEST_F(VelmoraCodesignCommandTest, TheBuildsProgramsSatisfyTheTeamRequirement) {
  // The signing tool is in the list as well, so it also verifies its own file.
  for (const char* program : {VELMORA_HELPER_PROGRAM, VELMORA_VELMORA_PROGRAM,
                              VELMORA_PEER_CLIENT_PROGRAM, VELMORA_CODESIGN_PROGRAM}) {
    // With neither --anchor nor -R the build's own defaults apply, the same ones that refuse the
    // test's team in VerifyFailuresSayWhyInOneLine.
    auto result = codesign({"verify", program});
    EXPECT_EQ(result.exitCode, 0) << result.output;
  }
}

}  // namespace

}  // namespace velmora
