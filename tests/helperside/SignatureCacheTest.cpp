// Verifying program files read in chunks, and reusing verifications: only for the very same
// file and anchors.
#include "VelmoraOutside/helperside/SignatureCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "VelmoraOutside/platform/UniqueFd.h"
#include "support/TempHome.h"
#include "support/TestCertificates.h"

namespace velmora {

namespace {

// Checks how signed program files are verified through descriptors and when an earlier verdict is
// reused. The fixture writes a program signed by a team certificate and takes that certificate's
// authority as the anchor; the tests then alter the file, the descriptor or the anchors. A call to
// verify gives the signed code or nothing, while recall only reports a verdict already held, with
// code present for a success and absent for a failure. Tests of reuse make their calls on the
// shared cache_, so the order of calls within them matters.
class SignatureCacheTest : public ::testing::Test {
 protected:
  // Also called in the middle of a test, to put the signed program back at path_ after another
  // file took its place.
  void SetUp() override {
    ProgramFiles::writeExecutable(
        path_, *CodeSignature::sign(bytesOf(std::string(100000, 'x')), team_.signing()));
  }
  // Opens by path on every call, so the file standing there at that moment is judged. The
  // temporary lives to the end of the full expression, which keeps the descriptor open during the
  // call it is passed to.
  UniqueFd open() const { return UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)); }

  TempHome folder_{false};
  const std::string path_ = folder_.path() + "/program";
  // The order of these three matters: team_ is made with the address of authority_, and anchors_
  // is taken from it.
  TestIdentity authority_ = TestCertificates::make({.authority = true});
  TestIdentity team_ = TestCertificates::make({.organizationalUnits = {"T"}}, &authority_);
  TrustAnchors anchors_ = authority_.asAnchor();
  SignatureCache cache_;
};

TEST_F(SignatureCacheTest, TheSameFileVerifiesAgain) {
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
    // Access and modification times can be put back, but the kernel sets the status change time
    // itself on both the write and this call. That time still gives the change away.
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
  // The name stays the same but now leads to another inode, so a verdict tied to the path would
  // wrongly survive.
  std::filesystem::rename(path_ + ".new", path_);
  EXPECT_FALSE(cache_.verify(open().get(), anchors_));
  // The signed file again, checked against other anchors: its chain does not lead to them.
  SetUp();
  // Puts a success for this very file into the cache, so that the next check shows it is not
  // handed out for other anchors.
  ASSERT_TRUE(cache_.verify(open().get(), anchors_));
  EXPECT_FALSE(cache_.verify(open().get(), TestCertificates::make({.authority = true}).asAnchor()));
}

TEST_F(SignatureCacheTest, FilesAreJudgedAsTheirBytesWouldBe) {
  // Signed bytes spanning many of the chunks the file is read in, and a part of one.
  Bytes large(3 * 1024 * 1024 + 17);
  // As 7 is odd, the products cut to a byte run through all 256 values before repeating: index 37
  // gives 259, stored as 3. Neighbouring bytes thus differ.
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes signedLarge = *CodeSignature::sign(large, team_.signing());
  const auto parts = CodeSignature::split(signedLarge);
  ASSERT_TRUE(parts);
  // Takes the bytes by value, leaving signedLarge untouched for the other cases. Flipping the
  // lowest bit changes the byte whatever it was.
  const auto withByte = [](Bytes bytes, std::size_t at) {
    bytes[at] ^= 1;
    return bytes;
  };
  const auto joined = [](Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  // Another program's signature and trailer after these bytes.
  const Bytes signatureAndTrailer(signedLarge.begin() + static_cast<long>(large.size()),
                                  signedLarge.end());
  struct Case {
    const char* what;
    Bytes file;
    bool verifies;
  };
  // A byte put in front makes the content 3145746 bytes long instead of 3145745, while signature
  // and trailer stay intact. The length 0x7fffffff claims about 2 GiB in a file of 3 MiB, and
  // maxSignatureSize + 1 is the smallest length above the bound.
  const Case cases[] = {
      {"signed, 3 MiB", signedLarge, true},
      {"first signed byte changed", withByte(signedLarge, 0), false},
      {"last signed byte changed", withByte(signedLarge, large.size() - 1), false},
      {"a byte of the signature changed", withByte(signedLarge, large.size() + 100), false},
      {"unsigned", large, false},
      {"another program's signature", joined(Bytes(large.size(), 0), signatureAndTrailer), false},
      {"a signed byte more", joined(Bytes(1, 0), signedLarge), false},
      {"trailer only", ProgramFiles::trailer(1), false},
      {"shorter than a trailer", Bytes(10, 0), false},
      {"empty", {}, false},
      {"length beyond the file", joined(large, ProgramFiles::trailer(0x7fffffff)), false},
      {"length above the bound",
       joined(large, ProgramFiles::trailer(
                         static_cast<std::uint32_t>(CodeSignature::maxSignatureSize) + 1)),
       false},
      {"garbage signature", joined(joined(large, Bytes(100, 'g')), ProgramFiles::trailer(100)),
       false},
  };
  for (const auto& c : cases) {
    ProgramFiles::writeExecutable(path_, c.file);
    // A fresh cache for each file, so that every verdict comes from reading the bytes.
    SignatureCache cache;
    auto code = cache.verify(open().get(), anchors_);
    EXPECT_EQ(code.has_value(), c.verifies) << c.what;
    if (code) {
      EXPECT_EQ(code->signer.organizationalUnits, std::vector<std::string>{"T"});
    }
  }
}

TEST_F(SignatureCacheTest, FailuresFoundByHashingAreRememberedForAWhile) {
  // A file the team's signature of other bytes ends: it takes hashing to find it fails.
  const Bytes signedFile = ProgramFiles::read(path_);
  const auto parts = CodeSignature::split(signedFile);
  ASSERT_TRUE(parts);
  // As long as the real content and followed by the real signature and trailer, so the file splits
  // properly and only its hash betrays it.
  Bytes forged(parts->content.size(), 'y');
  forged.insert(forged.end(), signedFile.begin() + static_cast<long>(parts->content.size()),
                signedFile.end());
  const std::string forgedPath = path_ + "-forged";
  ProgramFiles::writeExecutable(forgedPath, forged);
  UniqueFd forgedFile(::open(forgedPath.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(cache_.recall(forgedFile.get(), anchors_).known);
  EXPECT_FALSE(cache_.verify(forgedFile.get(), anchors_));
  auto known = cache_.recall(forgedFile.get(), anchors_);
  // Known without code means a remembered failure; not known means that the file has yet to be
  // verified.
  EXPECT_TRUE(known.known);
  EXPECT_FALSE(known.code);
  // The same bytes as another file are judged afresh.
  ProgramFiles::writeExecutable(forgedPath + "2", forged);
  UniqueFd other(::open((forgedPath + "2").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(cache_.recall(other.get(), anchors_).known);

  // A failure found without hashing is cheap to find again: not kept.
  ProgramFiles::writeExecutable(path_ + "-unsigned", Bytes(1000, 'z'));
  UniqueFd unsignedFile(::open((path_ + "-unsigned").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(cache_.verify(unsignedFile.get(), anchors_));
  EXPECT_FALSE(cache_.recall(unsignedFile.get(), anchors_).known);

  // A success is kept with its signer.
  EXPECT_FALSE(cache_.recall(open().get(), anchors_).known);
  ASSERT_TRUE(cache_.verify(open().get(), anchors_));
  known = cache_.recall(open().get(), anchors_);
  EXPECT_TRUE(known.known);
  ASSERT_TRUE(known.code);
  EXPECT_EQ(known.code->signer.organizationalUnits, std::vector<std::string>{"T"});
}

TEST_F(SignatureCacheTest, OnlyRegularFilesThatCanBeRead) {
  UniqueFd folder(::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  UniqueFd reading(pipeEnds[0]), writing(pipeEnds[1]);
  UniqueFd writeOnly(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
  // The writing end stays open, so reading the empty pipe would block: it has to be turned down
  // before any read. The write-only descriptor leads to the properly signed program and fails only
  // because it cannot be read.
  for (int fd : {-1, folder.get(), reading.get(), writeOnly.get()}) {
    EXPECT_FALSE(cache_.verify(fd, anchors_)) << fd;
  }
}

}  // namespace

}  // namespace velmora
