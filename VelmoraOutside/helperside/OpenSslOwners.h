// OpenSslOwners: one owner for each kind of OpenSSL object the library makes, freeing it with
// OpenSSL's own free function.
//
//   X509Owner certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
//   if (!certificate) return std::nullopt;
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace velmora {

namespace OpenSslOwners {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* object) const { Free(object); }
};

inline void freeBio(BIO* bio) {
  BIO_free(bio);
}
inline void freeCertificates(STACK_OF(X509) * certificates) {
  sk_X509_pop_free(certificates, X509_free);
}

}  // namespace OpenSslOwners

using BioOwner = std::unique_ptr<BIO, OpenSslOwners::Deleter<BIO, OpenSslOwners::freeBio>>;
using X509Owner = std::unique_ptr<X509, OpenSslOwners::Deleter<X509, X509_free>>;
using KeyOwner = std::unique_ptr<EVP_PKEY, OpenSslOwners::Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CmsOwner =
    std::unique_ptr<CMS_ContentInfo, OpenSslOwners::Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StoreOwner = std::unique_ptr<X509_STORE, OpenSslOwners::Deleter<X509_STORE, X509_STORE_free>>;
using StoreContextOwner =
    std::unique_ptr<X509_STORE_CTX, OpenSslOwners::Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
// A stack of certificates that owns them too.
using CertificatesOwner =
    std::unique_ptr<STACK_OF(X509),
                    OpenSslOwners::Deleter<STACK_OF(X509), OpenSslOwners::freeCertificates>>;

}  // namespace velmora
