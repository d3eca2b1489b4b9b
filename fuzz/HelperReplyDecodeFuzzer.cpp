// Fuzzes HelperReply::decode with the input as a reply document, and the round trip of
// what it decodes: decode, encode, decode again gives an identical reply, and encoding that
// gives the same document. The input decodes the same whether the parser copies it or parses
// it in place in a buffer with spare capacity, as frames read from the wire have.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/Identical.h"
#include "fuzz/SpareCapacity.h"

namespace velmora {

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  const Bytes exact(data, data + size);
  const std::optional<HelperReply> reply = HelperReply::decode(exact);
  const std::optional<HelperReply> inPlace = HelperReply::decode(withSpareCapacity(data, size));
  FUZZ_CHECK(reply.has_value() == inPlace.has_value());
  if (!reply) return 0;
  FUZZ_CHECK(Identical::same(*reply, *inPlace));

  const std::optional<Bytes> encoded = reply->encode();
  FUZZ_CHECK(encoded);  // a decoded reply holds no float that is not finite
  Bytes into = bytesOf("left over");
  FUZZ_CHECK(reply->encodeInto(into) && into == *encoded);
  const std::optional<HelperReply> back = HelperReply::decode(*encoded);
  FUZZ_CHECK(back && Identical::same(*reply, *back));
  FUZZ_CHECK(back->encode() == encoded);
  return 0;
}

}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velmora::fuzzOne(data, size);
}
