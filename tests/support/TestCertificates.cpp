/*
 * Builds X.509 certificates with fresh keys in memory, converts them to PEM, trust anchors or
 * signing identities, and reads and writes program files. A chain is made from the top down:
 * make() without an issuer gives a self-signed certificate, which is then passed as issuer of the
 * next. Failures go through require(), which throws, so a test stops at the step that failed;
 * load() instead returns nothing when its input does not parse.
 */
#include "support/TestCertificates.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "VelmoraOutside/helperside/CodeSignature.h"

namespace velmora {

namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

// Adds one extension written in OpenSSL's configuration syntax, such as "critical,CA:TRUE". The
// context supplies the two certificates from which values like "hash" and "keyid" are computed.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr, "extension");
  const int added = X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so this one is freed here, before the check that may throw.
  X509_EXTENSION_free(extension);
  require(added == 1, "add extension");
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The memory still belongs to the BIO and has no terminating zero, so the text is copied by
  // length.
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string TestIdentity::certificatePem() const {
  BioOwner bio(BIO_new(BIO_s_mem()));
  require(PEM_write_bio_X509(bio.get(), certificate.get()) == 1, "write certificate");
  return bioText(bio.get());
}

std::string TestIdentity::keyPem() const {
  BioOwner bio(BIO_new(BIO_s_mem()));
  require(
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
      "write key");
  return bioText(bio.get());
}

TrustAnchors TestIdentity::asAnchor() const {
  auto anchors = TrustAnchors::fromPem(certificatePem());
  require(anchors.has_value(), "anchor");
  return std::move(*anchors);
}

SigningIdentity TestIdentity::signing(const std::vector<const TestIdentity*>& chain) const {
  std::vector<X509Owner> certificates;
  for (const TestIdentity* link : chain) {
    // The owners put into the list each free one reference. Taking an extra one first lets this
    // TestIdentity and the signing identity share the certificate without freeing it twice; the
    // same goes for the leaf certificate and key below.
    X509_up_ref(link->certificate.get());
    certificates.emplace_back(link->certificate.get());
  }
  X509_up_ref(certificate.get());
  EVP_PKEY_up_ref(key.get());
  auto identity = SigningIdentity::make(X509Owner(certificate.get()), KeyOwner(key.get()),
                                        std::move(certificates));
  require(identity.has_value(), "signing identity");
  return std::move(*identity);
}

namespace TestCertificates {

// Fills in the certificate field by field and signs it last, because the signature covers
// everything set before it.
TestIdentity make(const Profile& profile, const TestIdentity* issuer) {
  TestIdentity made;
  made.key.reset(EVP_EC_gen("P-256"));
  made.certificate.reset(X509_new());
  X509* certificate = made.certificate.get();
  require(made.key && certificate, "new key or certificate");
  // Serial numbers count up from 1 across all calls in the process, so certificates of one issuer
  // differ in theirs.
  static long serial = 1;
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
  // Days become seconds from now: -1 gives -86400, a start one day ago. A negative validUntilDays
  // makes a certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(certificate), profile.validFromDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(certificate), profile.validUntilDays * 86400L);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Velmora Tests"), -1, -1, 0);
  for (const auto& unit : profile.organizationalUnits) {
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(unit.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(profile.commonName.c_str()), -1,
                             -1, 0);
  // Without an issuer the certificate stands as its own, so its subject, already complete here, is
  // also its issuer name.
  X509* issuerCertificate = issuer ? issuer->certificate.get() : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
  X509_set_pubkey(certificate, made.key.get());
  // "hash" is computed from the public key, so the key must be set before this.
  addExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
  // "keyid" copies the issuer's subject key identifier, which the line above gives to each
  // certificate made here.
  if (issuer) addExtension(certificate, issuerCertificate, NID_authority_key_identifier, "keyid");
  // An authority gets no extended key usage, whatever the profile says.
  if (profile.authority) {
    addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, issuerCertificate, NID_key_usage, "critical,digitalSignature");
    if (!profile.extendedKeyUsage.empty()) {
      addExtension(certificate, issuerCertificate, NID_ext_key_usage, profile.extendedKeyUsage);
    }
  }
  EVP_PKEY* signingKey = issuer ? issuer->key.get() : made.key.get();
  require(X509_sign(certificate, signingKey, EVP_sha256()) > 0, "sign certificate");
  return made;
}

std::optional<TestIdentity> load(const std::string& certificatePath, const std::string& keyPath) {
  auto certificates = Pem::certificates(fileText(certificatePath));
  KeyOwner key = Pem::privateKey(fileText(keyPath));
  // Both files must parse; of several certificates in the first file, the front one is taken. That
  // the key belongs to the certificate is not checked here.
  if (!certificates || !key) return std::nullopt;
  return TestIdentity{std::move(certificates->front()), std::move(key)};
}

}  // namespace TestCertificates

namespace ProgramFiles {

Bytes read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  require(in.good(), "read program");
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeExecutable(const std::string& path, const Bytes& bytes) {
  // Removing the old file first makes the new one a separate file: a process still running the old
  // program keeps it, and opening for writing does not fail because it is busy.
  std::filesystem::remove(path);
  {
    // The inner block closes the stream before the function returns, since Linux refuses to
    // execute a file that is open for writing.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    require(out.good(), "write program");
  }
  ::chmod(path.c_str(), 0700);
}

Bytes trailer(std::uint32_t signatureSize) {
  Bytes bytes;
  // The size goes first, most significant byte first: 0x00001234 becomes 00 00 12 34, followed by
  // the magic bytes.
  for (int shift : {24, 16, 8, 0})
    bytes.push_back(static_cast<std::uint8_t>(signatureSize >> shift));
  bytes.insert(bytes.end(), CodeSignature::magic.begin(), CodeSignature::magic.end());
  return bytes;
}

}  // namespace ProgramFiles

}  // namespace velmora
