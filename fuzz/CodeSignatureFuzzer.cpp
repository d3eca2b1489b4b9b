// Fuzzes the signed-file format: the input is a program file that may carry a signature.
//
// CodeSignature::split finds the trailer exactly when the file's last 24 bytes are one whose
// length fits, and cuts the file there; unsignedContent and verify agree with it; verify never
// accepts a file whose signature does not decode. Signing the file gives one that verifies, is
// anchored and covers exactly the file's unsigned content (a signature it had is replaced). The
// input is also decoded as a bare CMS, and what decodes is checked against the anchors.
//
// The seeds in corpus/CodeSignatureFuzzer were signed under kSeedAnchor below (a CA made for
// them alone, its key thrown away), so that they exercise anchored chains; this program's own
// signatures come from a CA it makes when it starts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "VelmoraOutside/helperside/CodeSignature.h"
#include "VelmoraOutside/helperside/TrustAnchors.h"
#include "fuzz/FuzzCheck.h"
#include "support/TestCertificates.h"

namespace velmora {

namespace {

using CodeSignature::ByteSpan;

constexpr const char* kSeedAnchor = R"(
-----BEGIN CERTIFICATE-----
MIIB1TCCAXugAwIBAgIUDkLBFoobGAiNwbWinVx8VdeN4QswCgYIKoZIzj0EAwIw
NzEYMBYGA1UECgwPVmVsbW9yYSBGdXp6aW5nMRswGQYDVQQDDBJWZWxtb3JhIEZ1
enppbmcgQ0EwIBcNMjYxMjE2MDIwNzUxWhgPMjEyNjExMjIwMjA3NTFaMDcxGDAW
BgNVBAoMD1ZlbG1vcmEgRnV6emluZzEbMBkGA1UEAwwSVmVsbW9yYSBGdXp6aW5n
IENBMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEZuMCnd5J4YnXNRfDK+c17odG
qzDn3EOZzckkrCdXUufc8Ejul6YRogkna1P7CWzAz1wO/3JvJQSf4G9ULyyeVKNj
MGEwHQYDVR0OBBYEFNiBQDfuT0s5uWTJFY+2pCu8lWAKMB8GA1UdIwQYMBaAFNiB
QDfuT0s5uWTJFY+2pCu8lWAKMA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQD
AgEGMAoGCCqGSM49BAMCA0gAMEUCIE2QD0v/ljYXpMwUpGNqHcu0E7bYLcJwf12+
3j+F5xONAiEAuNZj/C7OQkanl1OR38Y+HREUrzwEPF7jC54oOVaurJE=
-----END CERTIFICATE-----
)";

struct Signing {
  TestIdentity authority = TestCertificates::make(
      {.commonName = "Velmora Fuzzing", .authority = true, .validUntilDays = 3650});
  TestIdentity team = TestCertificates::make({.organizationalUnits = {"VLM0RA7EAM"}}, &authority);
  TrustAnchors anchors = *TrustAnchors::fromPem(kSeedAnchor + authority.certificatePem());
  SigningIdentity identity = team.signing();
};

Signing& signing() {
  static Signing made;
  return made;
}

bool sameSpan(ByteSpan a, ByteSpan b) {
  return a.data() == b.data() && a.size() == b.size();
}

bool sameBytes(ByteSpan a, ByteSpan b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// split's promise, checked from the format's description.
void checkSplit(ByteSpan file, const std::optional<CodeSignature::Parts>& parts) {
  const std::size_t trailer = CodeSignature::trailerSize;
  bool expected = file.size() >= trailer &&
                  std::memcmp(file.data() + file.size() - CodeSignature::magic.size(),
                              CodeSignature::magic.data(), CodeSignature::magic.size()) == 0;
  std::size_t length = 0;
  if (expected) {
    for (std::size_t i = file.size() - trailer; i < file.size() - trailer + 4; ++i)
      length = length << 8 | file[i];
    expected =
        length >= 1 && length <= CodeSignature::maxSignatureSize && length <= file.size() - trailer;
  }
  FUZZ_CHECK(parts.has_value() == expected);
  if (!parts) return;
  FUZZ_CHECK(sameSpan(parts->content, file.first(file.size() - trailer - length)));
  FUZZ_CHECK(sameSpan(parts->signature, file.subspan(parts->content.size(), length)));
}

// A signature made now for `file` verifies, is anchored, and covers its unsigned content.
void checkSigning(ByteSpan file) {
  const std::optional<Bytes> signedFile = CodeSignature::sign(file, signing().identity);
  FUZZ_CHECK(signedFile);
  const auto parts = CodeSignature::split(*signedFile);
  FUZZ_CHECK(parts && sameBytes(parts->content, CodeSignature::unsignedContent(file)));
  FUZZ_CHECK(sameSpan(CodeSignature::unsignedContent(*signedFile), parts->content));
  const auto code = CodeSignature::verify(*signedFile, signing().anchors);
  FUZZ_CHECK(code && code->anchored);
  FUZZ_CHECK(code->signer.organizationalUnits == std::vector<std::string>{"VLM0RA7EAM"});
}

}  // namespace

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  const ByteSpan file(data, size);
  const auto parts = CodeSignature::split(file);
  checkSplit(file, parts);

  std::optional<CodeSignature::Envelope> envelope;
  if (parts) envelope = CodeSignature::Envelope::decode(parts->signature);
  const ByteSpan unsignedPart = CodeSignature::unsignedContent(file);
  FUZZ_CHECK(sameSpan(unsignedPart, envelope ? parts->content : file));

  const auto code = CodeSignature::verify(file, signing().anchors);
  if (code) {
    FUZZ_CHECK(envelope && envelope->signs(parts->content));
    FUZZ_CHECK(code->signer.subject == envelope->signer().subject);
    FUZZ_CHECK(code->anchored == envelope->chainReaches(signing().anchors).has_value());
  }

  // Signing an input that carries a signature replaces it (most seeds do).
  checkSigning(file);

  if (auto bare = CodeSignature::Envelope::decode(file)) {
    bare->chainReaches(signing().anchors);
    bare->signs(file.first(0));
  }
  return 0;
}

}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velmora::fuzzOne(data, size);
}
