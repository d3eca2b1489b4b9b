/*
 * Appends signatures to files and checks them. A signed file is its content, then a detached CMS
 * signature in DER, then a trailer with the signature's length and a magic value. Checking goes
 * from the trailer to the parts, decodes the signature into an Envelope, compares it with the
 * content, and only then asks whether the signer's chain reaches an anchor. Those last two answers
 * are separate: a file can be validly signed without being anchored. Signing writes the same
 * layout and replaces a signature already there.
 */
#include "VelmoraOutside/helperside/CodeSignature.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "VelmoraOutside/helperside/MemoryBio.h"
#include "VelmoraOutside/platform/BigEndian.h"
#include "VelmoraOutside/platform/Eintr.h"

namespace velmora {

namespace CodeSignature {
namespace {

// Clears OpenSSL's error queue of the calling thread when it goes away, so that failures
// leave nothing behind.
struct ErrorsCleared {
  // Declared first in the functions that use it, so it is destroyed last and also clears errors
  // raised while the other locals are freed.
  ~ErrorsCleared() { ERR_clear_error(); }
};

std::optional<std::string> text(const X509_NAME* name) {
  BioOwner bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return std::nullopt;
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // The data still belongs to the BIO, so it is copied into the string before the BIO goes away.
  return std::string(data, static_cast<std::size_t>(std::max(length, 0L)));
}

std::optional<std::tm> calendarTime(const ASN1_TIME* time) {
  std::tm result{};
  // The null check matters: ASN1_TIME_to_tm takes null to mean the current time, which would pass
  // for a real date.
  if (time == nullptr || ASN1_TIME_to_tm(time, &result) != 1) return std::nullopt;
  return result;
}

std::optional<std::string> isoText(const ASN1_TIME* time) {
  auto calendar = calendarTime(time);
  if (!calendar) return std::nullopt;
  // A date such as 2031-05-09T12:00:00Z takes 20 characters and the ending zero; strftime gives 0
  // for a text that does not fit.
  char buffer[32];
  if (std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &*calendar) == 0) {
    return std::nullopt;
  }
  return std::string(buffer);
}

std::optional<std::vector<std::string>> organizationalUnits(const X509_NAME* name) {
  std::vector<std::string> units;
  // The search starts after index -1, then after each hit, so every unit of a name that has
  // several is kept, in order.
  for (int at = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1); at >= 0;
       at = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, at)) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) return std::nullopt;
    units.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    // ASN1_STRING_to_UTF8 allocates the text, so it is freed once copied.
    OPENSSL_free(utf8);
  }
  return units;
}

std::optional<Signer> describe(X509* certificate) {
  auto subject = text(X509_get_subject_name(certificate));
  auto issuer = text(X509_get_issuer_name(certificate));
  auto units = organizationalUnits(X509_get_subject_name(certificate));
  auto notBefore = isoText(X509_get0_notBefore(certificate));
  auto notAfter = isoText(X509_get0_notAfter(certificate));
  // All or nothing: one field that cannot be read makes the whole certificate undescribed, and
  // Envelope::decode then refuses the signature.
  if (!subject || !issuer || !units || !notBefore || !notAfter) return std::nullopt;
  return Signer{*subject, *issuer, *units, *notBefore, *notAfter};
}

// True when the certificate may sign code: a key usage, if it has one, allows digital
// signatures, and an extended key usage, if it has one, names code signing.
bool maySignCode(X509* certificate) {
  // OpenSSL reports all bits set when the certificate has no key usage extension, so this test
  // then passes.
  if ((X509_get_key_usage(certificate) & KU_DIGITAL_SIGNATURE) == 0) return false;
  if ((X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) != 0 &&
      (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) == 0) {
    return false;
  }
  return true;
}

// A source of the first bytes of an open file, read with pread in chunks of its own, so that
// OpenSSL's small reads do not each cost a system call. Gives the bytes, then an end; an error
// when the file ends early or cannot be read.
class FileRange {
 public:
  FileRange(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  // A BIO that reads this range; it must not outlive this object.
  BioOwner bio() {
    if (method() == nullptr) return {};
    BioOwner bio(BIO_new(method()));
    if (bio) BIO_set_data(bio.get(), this);
    return bio;
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  static BIO_METHOD* method() {
    // Made once, never freed: BIOs may be made on any thread until the process ends.
    static BIO_METHOD* made = [] {
      BIO_METHOD* m =
          BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmora file range");
      if (m == nullptr) return m;
      BIO_meth_set_create(m, [](BIO* bio) {
        // OpenSSL refuses to read from a BIO that is not marked as initialized.
        BIO_set_init(bio, 1);
        return 1;
      });
      BIO_meth_set_read(m, [](BIO* bio, char* out, int size) {
        return static_cast<FileRange*>(BIO_get_data(bio))->read(out, size);
      });
      BIO_meth_set_ctrl(m, [](BIO* bio, int command, long, void*) -> long {
        const auto* range = static_cast<FileRange*>(BIO_get_data(bio));
        // The end is reached only when the file part is read and the buffer is drained too; bytes
        // may still wait in the buffer after the last pread.
        if (command == BIO_CTRL_EOF) return range->at_ == range->size_ && range->empty() ? 1 : 0;
        return command == BIO_CTRL_FLUSH ? 1 : 0;
      });
      return m;
    }();
    return made;
  }

  bool empty() const { return begin_ == end_; }

  // Up to `size` bytes into `out`: their count, 0 at the end of the range, -1 on failure.
  int read(char* out, int size) {
    if (size <= 0) return 0;
    if (empty()) {
      if (at_ == size_) return 0;
      if (!buffer_) buffer_ = std::make_unique<std::uint8_t[]>(kChunk);
      // Never asks beyond the range, so the signature behind the content is not read as content. A
      // range of 100000 bytes is read as 65536 and then 34464.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size_ - at_));
      // pread takes its offset from at_ and leaves the descriptor's own position alone.
      const ssize_t n =
          retryOnEintr([&] { return ::pread(fd_, buffer_.get(), want, static_cast<off_t>(at_)); });
      // A count of 0 here means that the file is shorter than the range. It is reported as a
      // failure, not as an end, so that a cut file is not taken for complete content.
      if (n <= 0) return -1;
      at_ += static_cast<std::uint64_t>(n);
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t given = std::min(end_ - begin_, static_cast<std::size_t>(size));
    std::memcpy(out, buffer_.get() + begin_, given);
    begin_ += given;
    return static_cast<int>(given);
  }

  const int fd_;
  const std::uint64_t size_;
  std::uint64_t at_ = 0;  // the file offset up to which bytes have been read into the buffer
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;  // the part of the buffer not given out yet
  std::size_t end_ = 0;
};

}  // namespace

// Reads the trailer as a four-byte big-endian length followed by the magic value. The file size is
// compared with trailerSize first, so the later subtractions cannot wrap below zero. A length that
// takes up all the rest of the file is accepted and means empty content.
std::optional<Layout> layout(ByteSpan trailer, std::uint64_t fileSize) {
  if (trailer.size() != trailerSize || fileSize < trailerSize) return std::nullopt;
  if (std::memcmp(trailer.data() + 4, magic.data(), magic.size()) != 0) return std::nullopt;
  const std::size_t length = BigEndian::decode32(trailer.data());
  if (length == 0 || length > maxSignatureSize || length > fileSize - trailerSize) {
    return std::nullopt;
  }
  return Layout{fileSize - trailerSize - length, length};
}

std::optional<Parts> split(ByteSpan file) {
  if (file.size() < trailerSize) return std::nullopt;
  auto found = layout(file.last(trailerSize), file.size());
  if (!found) return std::nullopt;
  const auto contentSize = static_cast<std::size_t>(found->contentSize);
  return Parts{file.first(contentSize), file.subspan(contentSize, found->signatureSize)};
}

// Drops the tail only when it also decodes as a signature, so a file that merely ends like a
// trailer stays whole. Whether the signature matches the content is not asked here.
ByteSpan unsignedContent(ByteSpan file) {
  auto parts = split(file);
  if (parts && Envelope::decode(parts->signature)) return parts->content;
  return file;
}

std::optional<Envelope> Envelope::decode(ByteSpan der) {
  ErrorsCleared cleared;
  const unsigned char* cursor = der.data();
  CmsOwner cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
  // d2i moves the cursor past what it parsed; the comparison refuses extra bytes after the
  // structure.
  if (!cms || cursor != der.data() + der.size()) return std::nullopt;
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      CMS_is_detached(cms.get()) != 1) {
    return std::nullopt;
  }
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  // Exactly one signer is accepted, so that signer() names the one whose signature is checked.
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) return std::nullopt;
  CMS_SignerInfo* signerInfo = sk_CMS_SignerInfo_value(signers, 0);

  CertificatesOwner carried(CMS_get1_certs(cms.get()));
  X509Owner signerCertificate;
  for (int i = 0; carried && i < sk_X509_num(carried.get()); ++i) {
    X509* candidate = sk_X509_value(carried.get(), i);
    // The list releases its references when it goes away, so the match needs one of its own, which
    // the owner then takes over.
    if (CMS_SignerInfo_cert_cmp(signerInfo, candidate) == 0 && X509_up_ref(candidate) == 1) {
      signerCertificate.reset(candidate);
      break;
    }
  }
  // The signer's certificate has to travel inside the signature; without it there is nothing to
  // describe or to build a chain from.
  if (!signerCertificate) return std::nullopt;
  auto signer = describe(signerCertificate.get());
  if (!signer) return std::nullopt;
  return Envelope(std::move(cms), std::move(signerCertificate), std::move(*signer));
}

// Tells only that the signer's key signed exactly these bytes; who the signer is and whether an
// anchor vouches for it is left to chainReaches.
bool Envelope::signs(ByteSpan content) {
  ErrorsCleared cleared;
  BioOwner data = memoryBio(content);
  return data && signsContentOf(data.get());
}

bool Envelope::signsFile(int fd, std::uint64_t contentSize) {
  ErrorsCleared cleared;
  // The range is declared before its BIO so that it outlives it, since the BIO holds a plain
  // pointer to it.
  FileRange range(fd, contentSize);
  BioOwner data = range.bio();
  return data && signsContentOf(data.get());
}

bool Envelope::signsContentOf(BIO* content) {
  // The content goes in behind a pass-through filter: given a memory BIO itself, OpenSSL 3.0
  // copies all of it first, and loses that copy when the signature cannot be read.
  BioOwner passThrough(BIO_new(BIO_f_null()));
  if (!passThrough) return false;
  BIO_push(passThrough.get(), content);
  // The certificate check is switched off here because chainReaches does it, so no store is
  // passed. CMS_BINARY keeps line endings from being converted, which would change the digest.
  const bool verified = CMS_verify(cms_.get(), nullptr, nullptr, passThrough.get(), nullptr,
                                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
  // Unlinks the content, which the caller still owns, before the filter is freed.
  BIO_pop(passThrough.get());
  return verified;
}

// Gives the time at which the first certificate of the chain expires, or nothing when no chain
// reaches an anchor.
std::optional<std::time_t> Envelope::chainReaches(const TrustAnchors& anchors) const {
  ErrorsCleared cleared;
  if (!maySignCode(signerCertificate_.get())) return std::nullopt;
  CertificatesOwner carried(CMS_get1_certs(cms_.get()));
  StoreContextOwner context(X509_STORE_CTX_new());
  if (!carried || !context ||
      X509_STORE_CTX_init(context.get(), anchors.store(), signerCertificate_.get(),
                          carried.get()) != 1 ||
      X509_verify_cert(context.get()) != 1) {
    return std::nullopt;
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
  std::optional<std::time_t> earliestEnd;
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    auto end = calendarTime(X509_get0_notAfter(sk_X509_value(chain, i)));
    if (!end) return std::nullopt;
    // timegm reads the calendar time as UTC; mktime would shift it by the local time zone.
    const std::time_t seconds = ::timegm(&*end);
    // Keeps the minimum: certificates ending in 2030, 2028 and 2035 give 2028.
    if (!earliestEnd || seconds < *earliestEnd) earliestEnd = seconds;
  }
  return earliestEnd;
}

std::optional<SignedCode> verify(ByteSpan file, const TrustAnchors& anchors) {
  auto parts = split(file);
  if (!parts) return std::nullopt;
  auto envelope = Envelope::decode(parts->signature);
  if (!envelope || !envelope->signs(parts->content)) return std::nullopt;
  SignedCode code{envelope->signer()};
  // A chain that fails does not make the result empty, so callers have to look at anchored as well
  // as at whether there is a result.
  if (auto until = envelope->chainReaches(anchors)) {
    code.anchored = true;
    code.anchoredUntil = *until;
  }
  return code;
}

std::optional<Bytes> sign(ByteSpan file, const SigningIdentity& identity) {
  ErrorsCleared cleared;
  // Signing a signed file starts from its bare content, so signatures do not pile up.
  const ByteSpan content = unsignedContent(file);
  BioOwner data = memoryBio(content);
  if (!data) return std::nullopt;
  constexpr unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP;
  // CMS_PARTIAL keeps the structure open, so that certificates and the signer can be added before
  // CMS_final computes the signature.
  CmsOwner cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL));
  if (!cms) return std::nullopt;
  // The signer's certificate goes in with the signer; the chain adds each other one once.
  std::vector<X509*> added{identity.certificate()};
  for (const auto& certificate : identity.chain()) {
    const bool known = std::any_of(added.begin(), added.end(), [&](X509* other) {
      return X509_cmp(other, certificate.get()) == 0;
    });
    if (known) continue;
    if (CMS_add1_cert(cms.get(), certificate.get()) != 1) return std::nullopt;
    added.push_back(certificate.get());
  }
  if (CMS_add1_signer(cms.get(), identity.certificate(), identity.key(), EVP_sha256(), flags) ==
          nullptr ||
      CMS_final(cms.get(), data.get(), nullptr, flags) != 1) {
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  const int length = i2d_CMS_ContentInfo(cms.get(), &der);
  if (length <= 0) return std::nullopt;
  const auto size = static_cast<std::size_t>(length);
  Bytes result;
  // A signature above the limit, which layout would refuse, leaves the result empty; the function
  // then still frees the DER before it gives nothing.
  if (size <= maxSignatureSize) {
    result.reserve(content.size() + size + trailerSize);
    result.assign(content.begin(), content.end());
    result.insert(result.end(), der, der + size);
    // The length goes before the magic value, as layout reads it: 300 becomes the bytes 00 00 01
    // 2C.
    const auto sizeBytes = BigEndian::encode32(static_cast<std::uint32_t>(size));
    result.insert(result.end(), sizeBytes.begin(), sizeBytes.end());
    result.insert(result.end(), magic.begin(), magic.end());
  }
  OPENSSL_free(der);
  if (result.empty()) return std::nullopt;
  return result;
}

}  // namespace CodeSignature

}  // namespace velmora
