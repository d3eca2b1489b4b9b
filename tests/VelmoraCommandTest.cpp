// The `velmora` command line, as a person uses it.
#include <gtest/gtest.h>

#include "VelmoraOutside/CodeSignature.h"
#include "support/ChildProcess.h"
#include "support/HelperProcess.h"
#include "support/Sandbox.h"
#include "support/TempHome.h"
#include "support/TestCertificates.h"

namespace {

// The environment of a sandboxed application of `home`: its home is the container data folder.
std::vector<std::string> sandboxed(const TempHome& home) {
  // Both variables are needed: the first marks the process as sandboxed, and the second gives it
  // the container path that a sandboxed program sees as its home.
  return {"APP_SANDBOX_CONTAINER_ID=dev.velmora.app", "HOME=" + home.containerData()};
}

TEST(VelmoraCommandTest, SendPrintsTheRawReply) {
  TempHome home;
  HelperProcess helper(home);
  // Without this wait the command could run before the socket exists and fail for the wrong
  // reason.
  ASSERT_TRUE(helper.waitUntilServing());
  auto result = runProgram(VELMORA_VELMORA_PROGRAM, {"send", R"({"hello":{}})"}, sandboxed(home));
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // The raw string ends before the version, so the closing part is an ordinary literal and its \n
  // is a real line end. Comparing the whole output also rules out extra messages.
  EXPECT_EQ(result.output, R"({"version":")" VELMORA_EXPECTED_VERSION "\"}\n");

  result =
      runProgram(VELMORA_VELMORA_PROGRAM, {"send", "--timeout", "5", "not json"}, sandboxed(home));
  // The helper closes on a request it cannot decode without replying, and the command reports that
  // as a failed exchange with code 1, not as a usage error with code 2.
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("no reply came"), std::string::npos) << result.output;
}

TEST(VelmoraCommandTest, ReachesTheHelperFromInsideARealSandbox) {
  TempHome home;
  home.write("notes.txt", "kept outside the sandbox");
  HelperProcess helper(home);
  ASSERT_TRUE(helper.waitUntilServing());

  // Inside, the real home folder is out of sight...
  auto direct = Sandbox::run(home, "/usr/bin/cat", {home.path() + "/notes.txt"});
  // Shows that the sandbox hides the file just written to the real home, so the reply below cannot
  // come from running unconfined.
  EXPECT_NE(direct.exitCode, 0) << direct.output;
  // ...but the helper's socket in the container answers.
  auto result = Sandbox::run(home, VELMORA_VELMORA_PROGRAM, {"send", R"({"hello":{}})"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, R"({"version":")" VELMORA_EXPECTED_VERSION "\"}\n");
}

TEST(VelmoraCommandTest, AnUnsignedCopySaysInOneLineThatTheHelperServesOnlySignedPrograms) {
  TempHome home;
  HelperProcess helper(home);
  ASSERT_TRUE(helper.waitUntilServing());
  const Bytes velmora = ProgramFiles::read(VELMORA_VELMORA_PROGRAM);
  const auto content = CodeSignature::unsignedContent(velmora);
  const std::string copy = home.path() + "/velmora";
  // The copy has the same program content without its signature and runs with the same request and
  // environment as a signed one would, so the refusal comes down to the signature.
  ProgramFiles::writeExecutable(copy, Bytes(content.begin(), content.end()));
  auto result = runProgram(copy, {"send", R"({"hello":{}})"}, sandboxed(home));
  EXPECT_EQ(result.exitCode, 1);
  // An exact match keeps the explanation to a single line, with no second, more general error
  // after it.
  EXPECT_EQ(result.output,
            "velmora: the helper closed the connection: it serves only programs signed by the "
            "team, and this velmora is not\n");
}

TEST(VelmoraCommandTest, SaysSoWhenNoHelperAnswers) {
  TempHome home;
  // No helper was started for this home, so there is nothing to connect to. The message has to
  // name the container folder in which the command looked.
  auto result = runProgram(VELMORA_VELMORA_PROGRAM, {"send", R"({"hello":{}})"}, sandboxed(home));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("no helper answers at " + home.containerData()), std::string::npos)
      << result.output;
}

TEST(VelmoraCommandTest, BadCommandLinesGetUsage) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, "usage: velmora send"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"send"}, "send needs a JSON request document"},
      {{"send", "{}", "{}"}, "exactly one JSON document"},
      {{"send", "--timeout"}, "--timeout needs a number"},
      {{"send", "--timeout", "soon", "{}"}, "--timeout takes a number of seconds"},
      {{"send", "--timeout", "0", "{}"}, "--timeout takes a number of seconds"},
  };
  // These runs get no helper and no sandbox variables, so each mistake must be reported from the
  // arguments alone. Zero is a number but still refused as a timeout, with the same message as
  // "soon".
  for (const auto& [arguments, message] : cases) {
    auto result = runProgram(VELMORA_VELMORA_PROGRAM, arguments);
    EXPECT_EQ(result.exitCode, 2) << message;
    EXPECT_NE(result.output.find(message), std::string::npos) << result.output;
  }
  // Asking for help is not a mistake, so it exits with 0 where the bad command lines give 2.
  EXPECT_EQ(runProgram(VELMORA_VELMORA_PROGRAM, {"--help"}).exitCode, 0);
}

}  // namespace
