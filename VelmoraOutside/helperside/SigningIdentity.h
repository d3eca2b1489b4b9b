// SigningIdentity: what signs a program: the signer's certificate, its private key, and the
// certificates that lead from it towards a trust anchor.
//
//   auto certificates = Pem::certificates(certificatePem);
//   auto identity = SigningIdentity::make(std::move(certificates->front()),
//                                         Pem::privateKey(keyPem), {});
//   if (!identity) ...;  // the key is not the certificate's
#pragma once

#include <optional>
#include <vector>

#include "VelmoraOutside/helperside/OpenSslOwners.h"

namespace velmora {

class SigningIdentity {
 public:
  // The identity, or absent when either is missing or `key` is not the private key of
  // `certificate`.
  static std::optional<SigningIdentity> make(X509Owner certificate, KeyOwner key,
                                             std::vector<X509Owner> chain);

  X509* certificate() const { return certificate_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  const std::vector<X509Owner>& chain() const { return chain_; }

 private:
  SigningIdentity(X509Owner certificate, KeyOwner key, std::vector<X509Owner> chain)
      : certificate_(std::move(certificate)), key_(std::move(key)), chain_(std::move(chain)) {}

  X509Owner certificate_;
  KeyOwner key_;
  std::vector<X509Owner> chain_;
};

}  // namespace velmora
