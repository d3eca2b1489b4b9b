// Pem: certificates and private keys read from PEM text.
//
//   auto certificates = Pem::certificates(text);  // absent when unreadable
//   KeyOwner key = Pem::privateKey(text);         // empty when there is none
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "VelmoraOutside/helperside/OpenSslOwners.h"

namespace velmora {

namespace Pem {

// Every certificate of the text, in order; absent when there is none or a block cannot be read.
// Text between blocks is ignored.
std::optional<std::vector<X509Owner>> certificates(std::string_view text);

// The first private key of the text (not encrypted); empty when there is none.
KeyOwner privateKey(std::string_view text);

}  // namespace Pem

}  // namespace velmora
