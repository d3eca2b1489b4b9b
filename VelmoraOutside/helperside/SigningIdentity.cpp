/*
 * Pairs a certificate with its private key, refusing a mismatch; the chain is stored as passed.
 */
#include "VelmoraOutside/helperside/SigningIdentity.h"

#include <openssl/err.h>

namespace velmora {

std::optional<SigningIdentity> SigningIdentity::make(X509Owner certificate, KeyOwner key,
                                                     std::vector<X509Owner> chain) {
  if (!certificate || !key) return std::nullopt;
  const bool matches = X509_check_private_key(certificate.get(), key.get()) == 1;
  // A failed comparison queues OpenSSL errors, which a later reader of the queue could mistake for
  // its own.
  ERR_clear_error();
  if (!matches) return std::nullopt;
  return SigningIdentity(std::move(certificate), std::move(key), std::move(chain));
}

}  // namespace velmora
