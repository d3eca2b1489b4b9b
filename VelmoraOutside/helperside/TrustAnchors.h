// TrustAnchors: the certificate authorities a program's signing certificate must lead to.
//
// The helper trusts only the anchors fixed when it was built (embedded(); the build setting
// VELMORA_TRUST_ANCHOR, or the build folder's development CA); tools and tests may make others
// from PEM text.
//
//   const auto& anchors = TrustAnchors::embedded();
//   if (!anchors) return false;
//   auto code = CodeSignature::verify(file, *anchors);
#pragma once

#include <openssl/x509_vfy.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace velmora {

class TrustAnchors {
 public:
  // The anchors of one or more PEM certificates; absent when the text holds no certificate or
  // anything that is not one.
  static std::optional<TrustAnchors> fromPem(std::string_view pem);

  // The anchors built into this program; absent only when the build embedded unusable text.
  static const std::optional<TrustAnchors>& embedded();

  // A certificate store holding exactly these anchors, any of which may end a chain. Safe to
  // use from several threads at once.
  X509_STORE* store() const { return store_.get(); }

  // SHA-256 over the DER of the anchors, in order: tells one set of anchors from another.
  const std::array<std::uint8_t, 32>& fingerprint() const { return fingerprint_; }

 private:
  TrustAnchors(std::shared_ptr<X509_STORE> store, const std::array<std::uint8_t, 32>& fingerprint)
      : store_(std::move(store)), fingerprint_(fingerprint) {}

  std::shared_ptr<X509_STORE> store_;
  std::array<std::uint8_t, 32> fingerprint_;
};

}  // namespace velmora
