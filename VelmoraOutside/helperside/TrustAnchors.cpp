/*
 * Turns PEM text into an OpenSSL certificate store and, in the same pass, hashes each
 * certificate's DER into one SHA-256 fingerprint, so both describe the same anchors in the same
 * order. A step that fails gives an absent result, not a partly filled store. The built-in anchors
 * take this path once, on first use, and are shared from then on.
 */
#include "VelmoraOutside/helperside/TrustAnchors.h"

#include "VelmoraOutside/TrustAnchorsPem.h"
#include "VelmoraOutside/helperside/OpenSslOwners.h"
#include "VelmoraOutside/helperside/Pem.h"
#include "VelmoraOutside/platform/NeverDestroyed.h"

namespace velmora {

namespace {

using DigestContextOwner =
    std::unique_ptr<EVP_MD_CTX, OpenSslOwners::Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

}  // namespace

std::optional<TrustAnchors> TrustAnchors::fromPem(std::string_view pem) {
  auto certificates = Pem::certificates(pem);
  StoreOwner store(X509_STORE_new());
  DigestContextOwner digest(EVP_MD_CTX_new());
  if (!certificates || !store || !digest ||
      EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  for (const auto& certificate : *certificates) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    if (length <= 0) return std::nullopt;
    const int hashed = EVP_DigestUpdate(digest.get(), der, static_cast<std::size_t>(length));
    // i2d_X509 allocated this buffer because `der` was null; freeing it before `hashed` is checked
    // keeps the early return from leaking it.
    OPENSSL_free(der);
    if (hashed != 1 || X509_STORE_add_cert(store.get(), certificate.get()) != 1) {
      return std::nullopt;
    }
  }
  // Any anchor ends a chain, also one that is not self-signed.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);

  std::array<std::uint8_t, 32> fingerprint{};
  if (EVP_DigestFinal_ex(digest.get(), fingerprint.data(), nullptr) != 1) return std::nullopt;
  // The store's ownership passes to the shared pointer, so copies share one store.
  return TrustAnchors(std::shared_ptr<X509_STORE>(store.release(), X509_STORE_free), fingerprint);
}

const std::optional<TrustAnchors>& TrustAnchors::embedded() {
  // Never destroyed: connection tasks may still be checking peers while the process exits.
  static const NeverDestroyed<std::optional<TrustAnchors>> anchors(
      fromPem(VelmoraBuild::trustAnchorsPem));
  return *anchors;
}

}  // namespace velmora
