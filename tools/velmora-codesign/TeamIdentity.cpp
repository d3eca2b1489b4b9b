/*
 * Builds a two-level certificate chain in memory with OpenSSL and hands it back as PEM text. The
 * input is checked first, then the same certificate routine runs twice: without an issuer for the
 * self-signed CA, and with that CA as issuer for the team's certificate. The CA's certificate and
 * key must therefore stay alive until the second one is signed. A failure at any step makes the
 * whole result absent.
 */
#include "TeamIdentity.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>
#include <utility>
#include <vector>

#include "VelmoraOutside/helperside/OpenSslOwners.h"
#include "VelmoraOutside/messages/Utf8.h"

namespace velmora {

namespace TeamIdentity {

namespace {

using BignumOwner = std::unique_ptr<BIGNUM, OpenSslOwners::Deleter<BIGNUM, BN_free>>;

struct Certified {
  X509Owner certificate;
  KeyOwner key;
};

// Appends one entry to `name`. The length -1 has OpenSSL measure `value` up to its first NUL, so a
// value must hold none; isTeamID and isOrganization see to that.
bool addName(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                    0) == 1;
}

// The context gives OpenSSL both certificates, from which it works out values such as "hash" and
// "keyid", so the public key must be set before the first call. X509_add_ext stores a copy, which
// is why the extension is freed whether or not it was added.
bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A random positive serial number of 127 bits, as RFC 5280 asks of an issuer: unique without
// a register of the ones issued.
bool setRandomSerial(X509* certificate) {
  BignumOwner serial(BN_new());
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return false;
  return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

// A certificate for a new key with `subject`'s fields, issued by `issuer` (self-signed when
// null): a CA when `authority`, else a code-signing certificate.
std::optional<Certified> certify(const std::vector<std::pair<const char*, std::string>>& subject,
                                 bool authority, int days, const Certified* issuer) {
  Certified made{X509Owner(X509_new()), KeyOwner(EVP_EC_gen("P-256"))};
  X509* certificate = made.certificate.get();
  if (!certificate || !made.key) return std::nullopt;
  // The L makes the product a long: 36500 days are 3,153,600,000 seconds, more than a 32-bit int
  // holds. Once `ok` is false, the && chains below skip the remaining steps.
  bool ok = X509_set_version(certificate, X509_VERSION_3) == 1 && setRandomSerial(certificate) &&
            X509_gmtime_adj(X509_getm_notBefore(certificate), 0) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(certificate), days * 86400L) != nullptr;
  X509_NAME* name = X509_get_subject_name(certificate);
  for (const auto& [field, value] : subject)
    ok = ok && addName(name, field, value);
  // A self-signed certificate takes its issuer name from its own subject, so the subject entries
  // must be complete by now.
  X509* issuerCertificate = issuer ? issuer->certificate.get() : certificate;
  ok = ok && X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate)) == 1 &&
       X509_set_pubkey(certificate, made.key.get()) == 1 &&
       addExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
  // The key identifier is read from the issuer's certificate, which has one because certify gives
  // it to each certificate it makes.
  if (issuer) {
    ok = ok && addExtension(certificate, issuerCertificate, NID_authority_key_identifier, "keyid");
  }
  if (authority) {
    ok =
        ok &&
        addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE") &&
        addExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok &&
         addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(certificate, issuerCertificate, NID_key_usage, "critical,digitalSignature") &&
         addExtension(certificate, issuerCertificate, NID_ext_key_usage, "critical,codeSigning");
  }
  EVP_PKEY* signingKey = issuer ? issuer->key.get() : made.key.get();
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it. X509_sign returns the signature's size, hence the test for more than 0.
  ok = ok && X509_sign(certificate, signingKey, EVP_sha256()) > 0;
  if (!ok) return std::nullopt;
  return made;
}

std::optional<std::string> pemText(BIO* bio, bool written) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the caller frees the
  // BIO.
  const long length = written ? BIO_get_mem_data(bio, &data) : 0;
  if (length <= 0) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(length));
}

std::optional<std::string> certificatePem(X509* certificate) {
  BioOwner bio(BIO_new(BIO_s_mem()));
  if (!bio) return std::nullopt;
  return pemText(bio.get(), PEM_write_bio_X509(bio.get(), certificate) == 1);
}

std::optional<std::string> keyPem(EVP_PKEY* key) {
  BioOwner bio(BIO_new(BIO_s_mem()));
  if (!bio) return std::nullopt;
  return pemText(bio.get(), PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                     nullptr) == 1);
}

}  // namespace

bool isTeamID(std::string_view teamID) {
  if (teamID.size() != 10) return false;
  for (char c : teamID) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The limit counts bytes and leaves room for the longest common name that make builds: 50 + 2 for
// ": " + 10 for the team ID is 62, within the 64 characters X.509 allows there.
bool isOrganization(std::string_view organization) {
  if (organization.empty() || organization.size() > 50) return false;
  // With a signed char, the bytes of multi-byte UTF-8 characters would be negative, fall below
  // 0x20 and be refused.
  for (unsigned char c : organization) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return Utf8::replacingIllFormed(organization) == organization;
}

std::optional<Made> make(std::string_view teamID, std::string_view organization, int days) {
  if (!isTeamID(teamID) || !isOrganization(organization) || days < 1 || days > 36500) {
    return std::nullopt;
  }
  const std::string team(teamID);
  const std::string name(organization);
  auto authority = certify({{"O", name}, {"CN", name + " CA"}}, true, days, nullptr);
  if (!authority) return std::nullopt;
  auto member =
      certify({{"O", name}, {"OU", team}, {"CN", name + ": " + team}}, false, days, &*authority);
  if (!member) return std::nullopt;
  auto authorityPem = certificatePem(authority->certificate.get());
  auto authorityKeyPem = keyPem(authority->key.get());
  auto teamPem = certificatePem(member->certificate.get());
  auto teamKeyPem = keyPem(member->key.get());
  if (!authorityPem || !authorityKeyPem || !teamPem || !teamKeyPem) return std::nullopt;
  return Made{std::move(*authorityPem), std::move(*authorityKeyPem), std::move(*teamPem),
              std::move(*teamKeyPem)};
}

}  // namespace TeamIdentity

}  // namespace velmora
