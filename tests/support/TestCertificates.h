// TestCertificates: certificate authorities and signing certificates that tests make for
// themselves (EC P-256 keys, OpenSSL), and program files written for tests to run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VelmoraOutside/helperside/OpenSslOwners.h"
#include "VelmoraOutside/helperside/Pem.h"
#include "VelmoraOutside/helperside/SigningIdentity.h"
#include "VelmoraOutside/helperside/TrustAnchors.h"
#include "VelmoraOutside/platform/Bytes.h"

namespace velmora {

struct TestIdentity {
  X509Owner certificate;
  KeyOwner key;

  std::string certificatePem() const;
  std::string keyPem() const;
  // This certificate as the only trust anchor.
  TrustAnchors asAnchor() const;
  // A signing identity of this certificate and key, carrying `chain`.
  SigningIdentity signing(const std::vector<const TestIdentity*>& chain = {}) const;
};

namespace TestCertificates {

struct Profile {
  std::string commonName = "Velmora Test";
  std::vector<std::string> organizationalUnits;
  bool authority = false;                        // a CA (may sign certificates, not code)
  int validFromDays = -1;                        // relative to now
  int validUntilDays = 365;                      // relative to now
  std::string extendedKeyUsage = "codeSigning";  // empty: no such extension
};

// A certificate for `profile`, issued by `issuer`, or self-signed when `issuer` is null.
TestIdentity make(const Profile& profile, const TestIdentity* issuer = nullptr);

// The certificate and key in two PEM files (the build's development CA, for instance).
std::optional<TestIdentity> load(const std::string& certificatePath, const std::string& keyPath);

}  // namespace TestCertificates

namespace ProgramFiles {

Bytes read(const std::string& path);
// Writes `bytes` to `path` as an executable (mode 0700), replacing any file there.
void writeExecutable(const std::string& path, const Bytes& bytes);
// The trailer that ends a signed file whose signature has `signatureSize` bytes (whatever
// that size, so that tests can make false ones).
Bytes trailer(std::uint32_t signatureSize);

}  // namespace ProgramFiles

}  // namespace velmora
