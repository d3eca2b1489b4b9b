// A helper started again answers the programs an earlier start verified from what that start
// kept in the user's runtime folder, and verifies afresh a program file changed since.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "VelmoraOutside/helperside/CodeSignature.h"
#include "VelmoraOutside/helperside/KeptVerifications.h"
#include "support/ChildProcess.h"
#include "support/HelperProcess.h"
#include "support/TempHome.h"
#include "support/TestCertificates.h"

namespace velmora {
namespace {

const std::string kAnswered = R"(reply: {"version":")" VELMORA_EXPECTED_VERSION R"("})";

std::string lastLine(std::string output) {
  while (!output.empty() && output.back() == '\n')
    output.pop_back();
  return output.substr(output.rfind('\n') + 1);
}

class HelperKeptVerificationsTest : public ::testing::Test {
 protected:
  // A helper for the home, with the runtime folder, serving.
  std::unique_ptr<HelperProcess> startHelper() const {
    auto helper = std::make_unique<HelperProcess>(
        home_, std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime_.path()});
    EXPECT_TRUE(helper->waitUntilServing());
    return helper;
  }
  // The signed test client, written at client_ and answered by a helper that then ends; its
  // bytes.
  Bytes answeredByAnEarlierStart() const {
    const Bytes signedClient = ProgramFiles::read(VELMORA_PEER_CLIENT_PROGRAM);
    ProgramFiles::writeExecutable(client_, signedClient);
    const auto helper = startHelper();
    EXPECT_EQ(ask(client_), kAnswered);
    return signedClient;
  }
  // What the client at `path` got from the helper (its last line of output).
  std::string ask(const std::string& path) const {
    const auto result = runProgram(path, {home_.socketPath(), R"({"hello":{}})"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return lastLine(result.output);
  }

  TempHome home_;
  TempHome runtime_{false};
  const std::string client_ = home_.path() + "/client";
  const std::string keptFile_ =
      KeptVerifications::folderIn(runtime_.path()) + "/" + KeptVerifications::fileName;
};

TEST_F(HelperKeptVerificationsTest, AStartAgainAnswersWhatAnEarlierStartVerified) {
  const Bytes signedClient = answeredByAnEarlierStart();
  struct stat facts {};
  ASSERT_EQ(::stat(keptFile_.c_str(), &facts), 0) << "kept in the runtime folder";
  EXPECT_EQ(facts.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(keptFile_).parent_path().c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0700u);

  const auto helper = startHelper();
  EXPECT_EQ(ask(client_), kAnswered);
  // The same path, other bytes: not the file that was verified.
  const auto content = CodeSignature::unsignedContent(signedClient);
  ProgramFiles::writeExecutable(client_, Bytes(content.begin(), content.end()));
  EXPECT_EQ(ask(client_), "refused");
}

TEST_F(HelperKeptVerificationsTest, AChangedProgramIsNotAnsweredByALaterStartEither) {
  const Bytes signedClient = answeredByAnEarlierStart();
  // Rewritten in place while no helper runs, its times put back.
  struct stat before {};
  ASSERT_EQ(::stat(client_.c_str(), &before), 0);
  Bytes changed = signedClient;
  const std::string marker = "velmora peer client: bytes tests may change";
  auto at = std::search(changed.begin(), changed.end(), marker.begin(), marker.end());
  ASSERT_NE(at, changed.end());
  at[marker.size() - 1] ^= 0x20;  // still runs the same way
  {
    std::ofstream(client_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(changed.data()),
               static_cast<std::streamsize>(changed.size()));
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, client_.c_str(), times, 0), 0);

  const auto helper = startHelper();
  EXPECT_EQ(ask(client_), "refused");
}

}  // namespace
}  // namespace velmora
