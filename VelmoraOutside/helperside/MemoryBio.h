// memoryBio: an OpenSSL BIO that reads the given bytes, for OpenSSL's readers (PEM text, the
// signed content of a file). The BIO does not copy them: they must outlive it.
//
//   BioOwner bio = memoryBio(pemText);
//   if (!bio) return std::nullopt;
//   X509Owner certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "VelmoraOutside/helperside/OpenSslOwners.h"

namespace velmora {

// A read-only BIO over `bytes` (none is a valid, empty source); empty when there are more than
// INT_MAX bytes or OpenSSL cannot make one.
BioOwner memoryBio(std::span<const std::uint8_t> bytes);

inline BioOwner memoryBio(std::string_view text) {
  return memoryBio({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace velmora
