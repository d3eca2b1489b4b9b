// Whether a program carries the team's signature, as the helper would judge it.
#include "VelmoraOutside/helperside/TeamSignature.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/platform/UniqueFd.h"
#include "support/TempHome.h"
#include "support/TestCertificates.h"

namespace velmora {

namespace {

// Checks which programs are found to carry the team's signature: the running test, a client
// program in several signed and unsigned forms, and the command line tool. Files are judged
// through a read-only descriptor, and one that cannot be opened counts as not carrying it.
bool isOnFile(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return file && TeamSignature::isOn(file.get());
}

TEST(TeamSignatureTest, ThisSignedTestProgramCarriesIt) {
  // This test program is signed by the build's team after linking.
  EXPECT_TRUE(TeamSignature::isOnThisProgram());
}

TEST(TeamSignatureTest, TellsSignedProgramsFromOthers) {
  TempHome folder(false);
  const Bytes client = ProgramFiles::read(VELMORA_PEER_CLIENT_PROGRAM);
  const auto content = CodeSignature::unsignedContent(client);
  const Bytes unsignedClient(content.begin(), content.end());
  // The foreign certificate names the build's own team as its unit, so only the authority behind
  // it tells it apart. A matching unit alone must not be enough.
  TestIdentity foreignAuthority = TestCertificates::make({.authority = true});
  TestIdentity foreignTeam = TestCertificates::make(
      {.organizationalUnits = {std::string(VelmoraBuild::teamID)}}, &foreignAuthority);
  struct Case {
    const char* what;
    Bytes bytes;
    bool carriesIt;
  };
  const Case cases[] = {
      {"as the build signed it", client, true},
      {"unsigned", unsignedClient, false},
      {"signed under another anchor", *CodeSignature::sign(client, foreignTeam.signing()), false},
  };
  for (const auto& c : cases) {
    const std::string path = folder.path() + "/program";
    ProgramFiles::writeExecutable(path, c.bytes);
    EXPECT_EQ(isOnFile(path), c.carriesIt) << c.what;
  }
}

TEST(TeamSignatureTest, TheCommandLineIsSignedExactlyWhenTheBuildSaysSo) {
  // Compared with the build setting, so a build that does not sign its tools must give a program
  // without the team's signature.
  EXPECT_EQ(isOnFile(VELMORA_VELMORA_PROGRAM), VelmoraBuild::signsToolsWithTeamIdentity);
}

}  // namespace

}  // namespace velmora
