// CodeSignature: the signature a program file carries at its end, made and checked with
// OpenSSL.
//
// A signed file is its signed bytes, then a DER CMS (PKCS #7) SignedData that signs them
// detached (SHA-256, one signer, the signer's certificate and its chain inside), then a
// 24-byte trailer: the length of the CMS as a 4-byte big-endian number and the 20 bytes
// "~Velmora signature~\n". doc/code-signature.md describes the format in full.
//
//   std::optional<Bytes> signedFile = CodeSignature::sign(file, identity);
//   std::optional<SignedCode> code = CodeSignature::verify(*signedFile, anchors);
//   // code->anchored: the signer's chain leads to one of `anchors`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VelmoraOutside/helperside/OpenSslOwners.h"
#include "VelmoraOutside/helperside/SigningIdentity.h"
#include "VelmoraOutside/helperside/TrustAnchors.h"
#include "VelmoraOutside/platform/Bytes.h"

namespace velmora {

namespace CodeSignature {

using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::string_view magic = "~Velmora signature~\n";
inline constexpr std::size_t trailerSize = 4 + magic.size();
// The largest signature (CMS) a file may carry.
inline constexpr std::size_t maxSignatureSize = 1 << 20;

// A signed file cut at its signature: the signed bytes and the CMS after them (both point
// into the file's bytes).
struct Parts {
  ByteSpan content;
  ByteSpan signature;
};

// Where the parts of a signed file lie, as its trailer states them: the signed bytes are the
// first contentSize bytes, the CMS the signatureSize bytes after them.
struct Layout {
  std::uint64_t contentSize = 0;
  std::size_t signatureSize = 0;
};

// The layout of a file of `fileSize` bytes whose last trailerSize bytes are `trailer`, or
// absent when they are not a trailer whose length fits the file (at most maxSignatureSize).
// Lets a reader bound the signature before it reads any of it.
std::optional<Layout> layout(ByteSpan trailer, std::uint64_t fileSize);

// The parts of `file`, or absent when its last 24 bytes are not a trailer whose length fits
// the file (at most maxSignatureSize). The CMS itself is not looked at.
std::optional<Parts> split(ByteSpan file);

// The bytes a new signature of `file` covers: the file without its signature when it carries a
// readable one, otherwise the whole file.
ByteSpan unsignedContent(ByteSpan file);

// What a signature says of its signer's certificate.
struct Signer {
  std::string subject;  // RFC 2253 form, e.g. "CN=Team,OU=VLM0RA7EAM,O=Velmora"
  std::string issuer;
  std::vector<std::string> organizationalUnits;  // the subject's OU values, in order
  std::string notBefore;                         // UTC, "2025-01-31T12:00:00Z"
  std::string notAfter;
};

// A decoded signature (the CMS). Use from one thread at a time.
class Envelope {
 public:
  // Absent unless `der` is exactly one DER CMS SignedData, detached, with one signer whose
  // certificate it carries.
  static std::optional<Envelope> decode(ByteSpan der);

  const Signer& signer() const { return signer_; }

  // True when the signature is the signer's key's over exactly `content` (the certificate
  // itself is not judged here).
  bool signs(ByteSpan content);

  // The same over the first `contentSize` bytes of the file open for reading at `fd`, read in
  // chunks from its start whatever its offset: no copy of the content is held. False too when
  // those bytes cannot all be read.
  bool signsFile(int fd, std::uint64_t contentSize);

  // When the signer's certificate leads, through the certificates the signature carries, to
  // one of `anchors` and every certificate on the way is valid now (and the signer's may sign
  // code): the earliest end of validity along that chain. Absent otherwise.
  std::optional<std::time_t> chainReaches(const TrustAnchors& anchors) const;

 private:
  // True when the signature is over exactly the bytes `content` gives up to its end.
  bool signsContentOf(BIO* content);

  Envelope(CmsOwner cms, X509Owner signerCertificate, Signer signer)
      : cms_(std::move(cms)),
        signerCertificate_(std::move(signerCertificate)),
        signer_(std::move(signer)) {}

  CmsOwner cms_;
  X509Owner signerCertificate_;
  Signer signer_;
};

// A program file whose signature matches its bytes.
struct SignedCode {
  Signer signer;
  bool anchored = false;          // the signer's chain leads to the anchors it was checked with
  std::time_t anchoredUntil = 0;  // when anchored: the earliest end of validity on that chain
};

// The signer of `file`, or absent when the file is unsigned, its signature unreadable, or the
// signature does not match the signed bytes.
std::optional<SignedCode> verify(ByteSpan file, const TrustAnchors& anchors);

// `file` signed by `identity` (an existing signature is replaced), or absent when OpenSSL
// cannot make the signature or it would be larger than maxSignatureSize.
std::optional<Bytes> sign(ByteSpan file, const SigningIdentity& identity);

}  // namespace CodeSignature

}  // namespace velmora
