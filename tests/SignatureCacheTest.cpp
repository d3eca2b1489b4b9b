// Reusing verifications of program files: only for the very same file and anchors.
#include "VelmoraOutside/SignatureCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "VelmoraOutside/platform/UniqueFd.h"
#include "support/TempHome.h"
#include "support/TestCertificates.h"

namespace {

// Each test starts with a signed file of its own and an empty cache. The members depend on their
// order: path_ needs folder_, and team_ and anchors_ need authority_, so they must stay declared
// after them.
class SignatureCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProgramFiles::writeExecutable(
        path_, *CodeSignature::sign(bytesOf(std::string(100000, 'x')), team_.signing()));
  }
  // Opens the path anew on each call, so a test sees whatever file lies there now. The temporary
  // descriptor stays open until the full expression calling verify ends.
  UniqueFd open() const { return UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)); }

  TempHome folder_{false};
  const std::string path_ = folder_.path() + "/program";
  TestIdentity authority_ = TestCertificates::make({.authority = true});
  TestIdentity team_ = TestCertificates::make({.organizationalUnits = {"T"}}, &authority_);
  TrustAnchors anchors_ = authority_.asAnchor();
  SignatureCache cache_;
};

TEST_F(SignatureCacheTest, TheSameFileVerifiesAgain) {
  // The later rounds may reuse the first result, which must still carry its anchored flag.
  for (int i = 0; i < 3; ++i) {
    auto code = cache_.verify(open().get(), anchors_);
    ASSERT_TRUE(code);
    EXPECT_TRUE(code->anchored);
  }
}

TEST_F(SignatureCacheTest, AChangedByteIsSeenEvenWithItsTimesPutBack) {
  ASSERT_TRUE(cache_.verify(open().get(), anchors_));
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  {
    UniqueFd writable(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(writable.get(), "y", 1, 500), 1);
    // Size and both times match the earlier state, so a cache keyed on these alone would return
    // the old success. The kernel still moves the change time, which futimens cannot set back.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(writable.get(), times), 0);  // same size, same modification time
  }
  EXPECT_FALSE(cache_.verify(open().get(), anchors_));
}

TEST_F(SignatureCacheTest, AnotherFileOrOtherAnchorsAreVerifiedAfresh) {
  ASSERT_TRUE(cache_.verify(open().get(), anchors_));
  // Another file in its place.
  Bytes unsignedCopy(100000, 'x');
  ProgramFiles::writeExecutable(path_ + ".new", unsignedCopy);
  // Renaming puts a different inode under the same path, so a result remembered by path would be
  // wrong here.
  std::filesystem::rename(path_ + ".new", path_);
  EXPECT_FALSE(cache_.verify(open().get(), anchors_));
  // The signed file again, checked against other anchors.
  SetUp();
  ASSERT_TRUE(cache_.verify(open().get(), anchors_));
  // The call before this one leaves a result for the same file under anchors_. With an unrelated
  // authority the signature itself still verifies, but its chain no longer reaches an anchor.
  auto code = cache_.verify(open().get(), TestCertificates::make({.authority = true}).asAnchor());
  ASSERT_TRUE(code);
  EXPECT_FALSE(code->anchored);
}

TEST_F(SignatureCacheTest, OnlyRegularFilesThatCanBeRead) {
  UniqueFd folder(::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  UniqueFd reading(pipeEnds[0]), writing(pipeEnds[1]);
  UniqueFd writeOnly(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
  // The write end of the pipe stays open, so reading the empty pipe would block rather than fail.
  // The write-only descriptor refers to the properly signed file and must fail just because it
  // cannot be read.
  for (int fd : {-1, folder.get(), reading.get(), writeOnly.get()}) {
    EXPECT_FALSE(cache_.verify(fd, anchors_)) << fd;
  }
}

}  // namespace
