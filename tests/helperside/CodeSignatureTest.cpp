// Signing program files and verifying their signatures, with certificates made by the test.
#include "VelmoraOutside/helperside/CodeSignature.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/TestCertificates.h"

namespace velmora {

namespace {

using TestCertificates::Profile;

// 5022 bytes: 5000 fill bytes and a 22-byte ending. The distinct ending makes a cut at the wrong
// place show up in the comparisons of content.
const Bytes kProgram = bytesOf(std::string(5000, 'p') + "the end of the program");

// Every test gets a fresh authority, a signer issued by it and the anchors that hold it. The tests
// sign kProgram, alter or replace the result, then pass it to verify with anchors_. The members
// are initialized in the order they are declared, and authority_ has to come first because the
// other two are made from it.
class CodeSignatureTest : public ::testing::Test {
 protected:
  TestIdentity authority_ = TestCertificates::make({.commonName = "Test CA", .authority = true});
  TestIdentity team_ = TestCertificates::make(
      {.commonName = "Team", .organizationalUnits = {"TEAM000001"}}, &authority_);
  // Taken when the fixture is built, so it stays usable after a test has moved authority_ away.
  TrustAnchors anchors_ = authority_.asAnchor();
};

TEST_F(CodeSignatureTest, SignedFileIsTheProgramThenTheSignatureThenTheTrailer) {
  auto signedFile = CodeSignature::sign(kProgram, team_.signing());
  ASSERT_TRUE(signedFile);
  auto parts = CodeSignature::split(*signedFile);
  ASSERT_TRUE(parts);
  EXPECT_TRUE(
      std::equal(parts->content.begin(), parts->content.end(), kProgram.begin(), kProgram.end()));
  const std::size_t length = parts->signature.size();
  // The trailer is 24 bytes: a 4-byte length, then 20 bytes of magic.
  EXPECT_EQ(signedFile->size(), kProgram.size() + length + 24);
  const std::string trailer(signedFile->end() - 24, signedFile->end());
  EXPECT_EQ(trailer.substr(4), "~Velmora signature~\n");
  // The length is big-endian and counts the signature without the trailer, so 00 00 00 64 means
  // 100. Each char passes through uint8_t first, since a signed char of 0x80 or more would
  // otherwise be sign-extended and spoil the sum.
  EXPECT_EQ((std::size_t{std::uint8_t(trailer[0])} << 24) |
                (std::size_t{std::uint8_t(trailer[1])} << 16) |
                (std::size_t{std::uint8_t(trailer[2])} << 8) | std::uint8_t(trailer[3]),
            length);
  EXPECT_EQ(parts->signature[0], 0x30);  // a DER SEQUENCE: the CMS ContentInfo
}

TEST_F(CodeSignatureTest, VerifiesAndNamesTheSigner) {
  // The signed file is a temporary that is gone after this statement, so the result read below
  // must not point into it.
  auto code = CodeSignature::verify(*CodeSignature::sign(kProgram, team_.signing()), anchors_);
  ASSERT_TRUE(code);
  EXPECT_TRUE(code->anchored);
  EXPECT_GT(code->anchoredUntil, std::time(nullptr));
  EXPECT_EQ(code->signer.organizationalUnits, std::vector<std::string>{"TEAM000001"});
  // The profile sets only the name and the unit; the O part is added by TestCertificates.
  EXPECT_EQ(code->signer.subject, "CN=Team,OU=TEAM000001,O=Velmora Tests");
  EXPECT_EQ(code->signer.issuer, "CN=Test CA,O=Velmora Tests");
}

TEST_F(CodeSignatureTest, SigningAgainReplacesTheSignature) {
  auto once = CodeSignature::sign(kProgram, team_.signing());
  TestIdentity other = TestCertificates::make({.organizationalUnits = {"TEAM000002"}}, &authority_);
  // The input already carries a signature. Were it not removed first, the content below would be
  // longer than 5022 bytes by the old signature and its trailer.
  auto twice = CodeSignature::sign(*once, other.signing());
  ASSERT_TRUE(twice);
  auto parts = CodeSignature::split(*twice);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->content.size(), kProgram.size());
  auto code = CodeSignature::verify(*twice, anchors_);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->signer.organizationalUnits, std::vector<std::string>{"TEAM000002"});
  // The begin and end come from two separate calls, so they form a range only as long as
  // unsignedContent returns a view into the same bytes and not a copy.
  EXPECT_TRUE(std::equal(CodeSignature::unsignedContent(*twice).begin(),
                         CodeSignature::unsignedContent(*twice).end(), kProgram.begin(),
                         kProgram.end()));
}

TEST_F(CodeSignatureTest, AnyChangedByteBreaksTheSignature) {
  const Bytes signedFile = *CodeSignature::sign(kProgram, team_.signing());
  // Three positions lie in the program and two in the trailer: the newline that ends the magic,
  // and the top byte of the length, where the flipped bit adds 16777216 and points far beyond the
  // file.
  for (std::size_t at : {std::size_t{0}, kProgram.size() / 2, kProgram.size() - 1,
                         signedFile.size() - 1, signedFile.size() - 24}) {
    Bytes changed = signedFile;
    changed[at] ^= 0x01;
    EXPECT_FALSE(CodeSignature::verify(changed, anchors_)) << "byte " << at;
  }
  // CMS leaves some of its own fields unsigned, but no change inside the signature makes an
  // anchored signature of another signer, or crashes the reader.
  for (std::size_t at = kProgram.size(); at < signedFile.size() - 24; ++at) {
    Bytes changed = signedFile;
    changed[at] ^= 0x01;
    auto code = CodeSignature::verify(changed, anchors_);
    // Three outcomes pass: no readable signature, one that is not anchored, or one that still
    // names the original signer. The test for a missing result has to stay first, as the others
    // dereference it.
    EXPECT_TRUE(!code || !code->anchored ||
                code->signer.subject == "CN=Team,OU=TEAM000001,O=Velmora Tests")
        << "byte " << at;
  }
}

TEST_F(CodeSignatureTest, TruncatedOrGarbageTrailersMeanUnsigned) {
  const Bytes signedFile = *CodeSignature::sign(kProgram, team_.signing());
  // Drops the last cut bytes, then appends extra. With a cut of 24 the real signature stays in
  // place and extra stands in for its trailer.
  const auto withTail = [&](std::size_t cut, const std::string& extra) {
    Bytes bytes(signedFile.begin(), signedFile.end() - static_cast<long>(cut));
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    return bytes;
  };
  const std::string magic = "~Velmora signature~\n";
  struct Case {
    const char* what;
    Bytes file;
  };
  // The explicit count of 4 is needed for lengths containing zero bytes: a string built from the
  // bare literal would stop at the first one.
  const Case cases[] = {
      {"unsigned", kProgram},
      {"empty", {}},
      {"shorter than a trailer", bytesOf("~Velmora")},
      {"last byte cut", withTail(1, "")},
      {"trailer cut off", withTail(24, "")},
      {"magic changed", withTail(1, "\r")},
      {"zero length", withTail(24, std::string(4, '\0') + magic)},
      {"length beyond the file", withTail(24, std::string("\x7f\xff\xff\xff", 4) + magic)},
      {"length above the bound", withTail(24, std::string("\x00\x10\x00\x01", 4) + magic)},
      {"trailer only", bytesOf(std::string("\x00\x00\x00\x01", 4) + "x" + magic)},
      {"garbage signature",
       [&] {
         Bytes bytes = kProgram;
         // 0x64 is 100, the number of 'g' bytes, so the framing is consistent and only the
         // signature's content is unreadable.
         const std::string tail =
             std::string(100, 'g') + std::string("\x00\x00\x00\x64", 4) + magic;
         bytes.insert(bytes.end(), tail.begin(), tail.end());
         return bytes;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(CodeSignature::verify(c.file, anchors_)) << c.what;
  }
  // Unreadable signatures are not taken away when signing: only a real one is replaced.
  EXPECT_EQ(CodeSignature::unsignedContent(cases[10].file).size(), cases[10].file.size());
}

TEST_F(CodeSignatureTest, ChainsThatDoNotLeadToTheAnchorAreNotAnchored) {
  // Shares only its name with the authority behind anchors_, so a match by name alone would
  // wrongly anchor its row.
  TestIdentity foreign = TestCertificates::make({.commonName = "Test CA", .authority = true});
  TestIdentity intermediate =
      TestCertificates::make({.commonName = "Intermediate", .authority = true}, &authority_);
  struct Case {
    const char* what;
    TestIdentity signer;
    // Borrowed pointers to the certificates sent along with the signature; the identities must
    // outlive the table.
    std::vector<const TestIdentity*> chain;
    bool anchored;
  };
  // The last row moves authority_ away. Rows are initialized in order, so the ones that issue from
  // &authority_ must stay above it.
  Case cases[] = {
      {"issued by the anchor",
       TestCertificates::make({.organizationalUnits = {"T"}}, &authority_),
       {},
       true},
      {"through an intermediate it carries",
       TestCertificates::make({.organizationalUnits = {"T"}}, &intermediate),
       {&intermediate},
       true},
      {"through an intermediate it does not carry",
       TestCertificates::make({.organizationalUnits = {"T"}}, &intermediate),
       {},
       false},
      {"self-signed (ad hoc)", TestCertificates::make({.organizationalUnits = {"T"}}), {}, false},
      {"another CA of the same name",
       TestCertificates::make({.organizationalUnits = {"T"}}, &foreign),
       {&foreign},
       false},
      {"expired",
       TestCertificates::make(
           {.organizationalUnits = {"T"}, .validFromDays = -30, .validUntilDays = -1}, &authority_),
       {},
       false},
      {"not yet valid",
       TestCertificates::make({.organizationalUnits = {"T"}, .validFromDays = 2}, &authority_),
       {},
       false},
      {"for servers, not code",
       TestCertificates::make({.organizationalUnits = {"T"}, .extendedKeyUsage = "serverAuth"},
                              &authority_),
       {},
       false},
      {"without an extended key usage",
       TestCertificates::make({.organizationalUnits = {"T"}, .extendedKeyUsage = ""}, &authority_),
       {},
       true},
      {"the CA itself, which may not sign code", std::move(authority_), {}, false},
  };
  for (auto& c : cases) {
    auto signedFile = CodeSignature::sign(kProgram, c.signer.signing(c.chain));
    ASSERT_TRUE(signedFile) << c.what;
    // A result says only that signature and bytes belong together. Whether the signer leads to an
    // anchor is the separate anchored flag, so callers have to check both.
    auto code = CodeSignature::verify(*signedFile, anchors_);
    ASSERT_TRUE(code) << c.what;  // the signature itself matches the bytes
    EXPECT_EQ(code->anchored, c.anchored) << c.what;
  }
}

TEST_F(CodeSignatureTest, AnchoredUntilTheEarliestEndOfTheChain) {
  TestIdentity shortLived = TestCertificates::make(
      {.commonName = "Short CA", .authority = true, .validUntilDays = 10}, &authority_);
  // Keeps the default end date, which must lie more than ten days ahead for the CA's end to be the
  // earliest.
  TestIdentity leaf = TestCertificates::make({.organizationalUnits = {"T"}}, &shortLived);
  auto code =
      CodeSignature::verify(*CodeSignature::sign(kProgram, leaf.signing({&shortLived})), anchors_);
  ASSERT_TRUE(code && code->anchored);
  // Ten days are 864000 seconds; the 60 seconds of slack cover the time between making the
  // certificates and reading the clock.
  EXPECT_NEAR(static_cast<double>(code->anchoredUntil), std::time(nullptr) + 10 * 86400.0, 60);
}

TEST_F(CodeSignatureTest, KeyOfAnotherCertificateMakesNoIdentity) {
  TestIdentity other = TestCertificates::make({});
  // Each owner built below releases one reference, and team_ and other still release their own.
  // Without the extra references the certificate and the key would be freed twice.
  X509_up_ref(team_.certificate.get());
  EVP_PKEY_up_ref(other.key.get());
  EXPECT_FALSE(
      SigningIdentity::make(X509Owner(team_.certificate.get()), KeyOwner(other.key.get()), {}));
}

TEST(TrustAnchorsTest, ReadsEveryCertificateAndRefusesAnythingElse) {
  TestIdentity first = TestCertificates::make({.authority = true});
  TestIdentity second = TestCertificates::make({.authority = true});
  auto both = TrustAnchors::fromPem(first.certificatePem() + second.certificatePem());
  ASSERT_TRUE(both);
  // The fingerprint depends on the whole set, so adding a certificate changes it, while separately
  // built equal sets agree.
  EXPECT_NE(both->fingerprint(), first.asAnchor().fingerprint());
  EXPECT_EQ(first.asAnchor().fingerprint(), first.asAnchor().fingerprint());
  EXPECT_FALSE(TrustAnchors::fromPem(""));
  EXPECT_FALSE(TrustAnchors::fromPem("no certificate here"));
  std::string broken = first.certificatePem();
  // '!' is not a base64 character, so the block keeps its BEGIN and END lines but cannot be
  // decoded.
  broken[broken.size() / 2] = '!';
  EXPECT_FALSE(TrustAnchors::fromPem(broken));
  // A readable certificate ahead of the broken one does not help: the whole text is refused, not
  // cut down to a smaller set.
  EXPECT_FALSE(TrustAnchors::fromPem(first.certificatePem() + broken));
}

TEST(TrustAnchorsTest, TheBuildEmbedsItsAnchor) {
  // The other tests make their own authorities, so only this one fails when a build has no usable
  // anchor.
  ASSERT_TRUE(TrustAnchors::embedded());
}

}  // namespace

}  // namespace velmora
