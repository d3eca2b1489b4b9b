#include "VelmoraOutside/helperside/Pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "VelmoraOutside/helperside/MemoryBio.h"

namespace velmora {

namespace Pem {

std::optional<std::vector<X509Owner>> certificates(std::string_view text) {
  BioOwner bio = memoryBio(text);
  if (!bio) return std::nullopt;
  ERR_clear_error();
  std::vector<X509Owner> found;
  for (;;) {
    X509Owner certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    found.push_back(std::move(certificate));
  }
  // Reading stops at the end of the text (no start line left) or at something unreadable.
  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  if (found.empty() || ERR_GET_LIB(error) != ERR_LIB_PEM ||
      ERR_GET_REASON(error) != PEM_R_NO_START_LINE) {
    return std::nullopt;
  }
  return found;
}

KeyOwner privateKey(std::string_view text) {
  BioOwner bio = memoryBio(text);
  if (!bio) return {};
  // No passphrase: an encrypted key is not read, and nothing prompts.
  pem_password_cb* noPassphrase = [](char*, int, int, void*) { return 0; };
  KeyOwner key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  ERR_clear_error();
  return key;
}

}  // namespace Pem

}  // namespace velmora
