// Fuzzes HelperRequest::decode with the input as a request document, and the round trip of
// what it decodes: decode, encode, decode again gives an identical request, and encoding that
// gives the same document. The input decodes the same whether the parser copies it or parses
// it in place in a buffer with spare capacity, as frames read from the wire have.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/Identical.h"
#include "fuzz/SpareCapacity.h"

namespace velmora {

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  const Bytes exact(data, data + size);
  std::string error;
  const std::optional<HelperRequest> request = HelperRequest::decode(exact, &error);
  const std::optional<HelperRequest> inPlace = HelperRequest::decode(withSpareCapacity(data, size));
  FUZZ_CHECK(request.has_value() == inPlace.has_value());
  if (!request) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(Identical::same(*request, *inPlace));

  const std::optional<Bytes> encoded = request->encode();
  FUZZ_CHECK(encoded);  // a decoded request holds no float that is not finite
  const std::optional<HelperRequest> back = HelperRequest::decode(*encoded);
  FUZZ_CHECK(back && Identical::same(*request, *back));
  FUZZ_CHECK(back->encode() == encoded);
  return 0;
}

}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velmora::fuzzOne(data, size);
}
