// Verifications a helper keeps for its later starts: recalled only by a start of the very same
// helper program, for the very same program file, while the chain stays valid; a file that is
// not one of ours, or a folder open to others, is never trusted.
#include "VelmoraOutside/helperside/KeptVerifications.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "VelmoraOutside/platform/PrivateFolder.h"
#include "support/TempHome.h"

namespace velmora {
namespace {

// Exercises the stored verifications by opening them several times on one folder, as successive
// helper starts would. A test keeps a result through one object, then asks that object or a
// freshly opened one what it recalls. The fixture supplies the folder's path, one helper identity,
// one program identity and a chain end an hour ahead, and the tests vary these to see what is
// refused. Some tests also plant file contents or change the folder's mode between two opens.
class KeptVerificationsTest : public ::testing::Test {
 protected:
  // Two units, one of them beyond ASCII, make the round trip through the file cover a list and
  // multibyte text. Only the end of the anchoring varies: notAfter is a fixed text, so the expiry
  // case rests on anchoredUntil alone.
  static CodeSignature::SignedCode signedCode(std::time_t until) {
    return {.signer = {.subject = "CN=Team,OU=T,O=Velmora",
                       .issuer = "CN=Velmora Development CA",
                       .organizationalUnits = {"T", "Ü"},
                       .notBefore = "2025-01-31T12:00:00Z",
                       .notAfter = "2035-01-31T12:00:00Z"},
            .anchored = true,
            .anchoredUntil = until};
  }
  std::unique_ptr<KeptVerifications> open(const FileSystem::FileIdentity& helper) const {
    return KeptVerifications::open(folder_, helper);
  }
  // The folder is opened through PrivateFolder first, so that the planted text is what gets
  // judged. A failed ASSERT_TRUE returns from this function only, not from the test that called
  // it.
  void writeFile(const std::string& text) const {
    ASSERT_TRUE(PrivateFolder::open(folder_));
    std::ofstream(folder_ + "/" + KeptVerifications::fileName) << text;
  }

  // Must stay above folder_, whose initializer reads root_.path(): members are initialized in the
  // order they are declared.
  TempHome root_{false};
  const std::string folder_ = root_.path() + "/kept";
  const std::time_t inAnHour_ = std::time(nullptr) + 3600;
  // The fields all differ, so mixing up two of them on writing or reading would give an unequal
  // identity.
  const FileSystem::FileIdentity helper_{1, 2, 3, 4, 5, 6, 7};
  const FileSystem::FileIdentity program_{10, 20, 30, 40, 50, 60, 70};
};

TEST_F(KeptVerificationsTest, ALaterStartOfTheSameHelperRecallsWhatAnEarlierOneKept) {
  {
    auto kept = open(helper_);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->empty());
    EXPECT_FALSE(kept->recall(program_));
    kept->keep(program_, signedCode(inAnHour_));
    EXPECT_TRUE(kept->recall(program_));
  }
  // The first object is gone by now, so what this one recalls can only come from the folder.
  auto later = open(helper_);
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->empty());
  const auto recalled = later->recall(program_);
  ASSERT_TRUE(recalled);
  const auto expected = signedCode(inAnHour_);
  EXPECT_EQ(recalled->signer.subject, expected.signer.subject);
  EXPECT_EQ(recalled->signer.issuer, expected.signer.issuer);
  EXPECT_EQ(recalled->signer.organizationalUnits, expected.signer.organizationalUnits);
  EXPECT_EQ(recalled->signer.notBefore, expected.signer.notBefore);
  EXPECT_EQ(recalled->signer.notAfter, expected.signer.notAfter);
  EXPECT_TRUE(recalled->anchored);
  EXPECT_EQ(recalled->anchoredUntil, inAnHour_);
  struct stat facts {};
  ASSERT_EQ(::stat((folder_ + "/" + KeptVerifications::fileName).c_str(), &facts), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(facts.st_mode & 0777, 0600u);
}

TEST_F(KeptVerificationsTest, NothingElseIsRecalled) {
  FileSystem::FileIdentity otherHelper = helper_;
  otherHelper.changedNanoseconds += 1;  // the helper's program file written again
  FileSystem::FileIdentity otherProgram = program_;
  otherProgram.modifiedNanoseconds += 1;
  auto unanchored = signedCode(inAnHour_);
  unanchored.anchored = false;
  struct Case {
    const char* what;
    CodeSignature::SignedCode kept;
    FileSystem::FileIdentity recalledBy;
    FileSystem::FileIdentity program;
  };
  const Case cases[] = {
      {"another helper program file", signedCode(inAnHour_), otherHelper, program_},
      {"another program file", signedCode(inAnHour_), helper_, otherProgram},
      {"a chain no longer valid", signedCode(std::time(nullptr) - 1), helper_, program_},
      {"a chain that did not reach the anchors", unanchored, helper_, program_},
  };
  for (const auto& c : cases) {
    // Each case starts without a folder, so an entry kept by the case before cannot be recalled.
    std::filesystem::remove_all(folder_);
    {
      auto kept = open(helper_);
      ASSERT_TRUE(kept);
      kept->keep(program_, c.kept);
      // The object that kept the entry must refuse as well, without a reopening. The case of
      // another helper is left out here, because this object was opened for helper_ and does
      // recall program_.
      if (c.recalledBy == helper_) {
        EXPECT_FALSE(kept->recall(c.program)) << c.what;
      }
    }
    auto later = open(c.recalledBy);
    ASSERT_TRUE(later) << c.what;
    EXPECT_FALSE(later->recall(c.program)) << c.what;
  }
}

TEST_F(KeptVerificationsTest, AFileThatIsNotWhollyOursIsIgnoredAndReplacedByTheNextKeep) {
  // A real file, kept for this helper, to cut short.
  {
    auto kept = open(helper_);
    ASSERT_TRUE(kept);
    kept->keep(program_, signedCode(inAnHour_));
  }
  std::string real;
  std::getline(std::ifstream(folder_ + "/" + KeptVerifications::fileName), real, '\0');
  ASSERT_GT(real.size(), 40u);
  // The last two texts are valid JSON that comes close: the first names the right helper and file
  // but gives no signer, the second has six numbers for the helper instead of seven.
  const char* const texts[] = {
      "",
      "not json",
      "{}",
      R"({"helper":[1,2,3,4,5,6,7],"programs":[{"file":[10,20,30,40,50,60,70]}]})",
      R"({"helper":[1,2,3,4,5,6],"programs":[]})",
  };
  std::vector<std::string> cases(std::begin(texts), std::end(texts));
  cases.push_back(real.substr(0, real.size() - 5));
  for (const auto& text : cases) {
    writeFile(text);
    {
      auto kept = open(helper_);
      // A bad file does not make open fail: the object starts empty, and its next keep must leave
      // a file that the open after it can use.
      ASSERT_TRUE(kept) << text;
      EXPECT_TRUE(kept->empty()) << text;
      EXPECT_FALSE(kept->recall(program_)) << text;
      kept->keep(program_, signedCode(inAnHour_));
    }
    auto later = open(helper_);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->recall(program_)) << text;
  }
}

TEST_F(KeptVerificationsTest, AFolderOthersMayUseIsNotUsed) {
  writeFile("");
  {
    auto kept = open(helper_);
    ASSERT_TRUE(kept);
    kept->keep(program_, signedCode(inAnHour_));
  }
  // Only the folder's mode changes, to give the group full access. The file inside was just kept
  // by this helper, so the refusal comes from the folder.
  ASSERT_EQ(::chmod(folder_.c_str(), 0770), 0);
  EXPECT_FALSE(open(helper_));
}

TEST_F(KeptVerificationsTest, BeyondItsCapacityTheNewestIsKept) {
  auto kept = open(helper_);
  ASSERT_TRUE(kept);
  FileSystem::FileIdentity program = program_;
  for (std::size_t i = 0; i < KeptVerifications::capacity; ++i) {
    program.number = 1000 + i;
    kept->keep(program, signedCode(inAnHour_));
  }
  // Exactly capacity entries, numbered from 1000, are in by now. The oldest must still be there:
  // nothing is dropped before the limit is passed.
  program.number = 1000;
  EXPECT_TRUE(kept->recall(program));
  program.number = 5000;
  kept->keep(program, signedCode(inAnHour_));
  EXPECT_TRUE(open(helper_)->recall(program));
}

}  // namespace
}  // namespace velmora
