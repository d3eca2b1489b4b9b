// Encoding and decoding a reply that carries 32 MiB of data, against Base64-encoding and
// decoding the same bytes alone (the least any JSON carrying them must do).
#include <cstdio>
#include <random>

#include "VelmoraOutside/messages/Base64.h"
#include "VelmoraOutside/messages/HelperMessages.h"
#include "support/Timing.h"

namespace velmora {

int run() {
  Bytes data(32 << 20);
  std::mt19937_64 random(7);
  for (auto& byte : data)
    byte = static_cast<std::uint8_t>(random());

  HelperReply reply;
  reply.status = 0;
  reply.data = data;

  const double baseline = Timing::medianSeconds(7, [&] {
    auto text = Base64::encode(data);
    auto back = Base64::decode(text);
    if (!back || back->size() != data.size()) std::abort();
  });
  Bytes encoded;
  const double measured = Timing::medianSeconds(7, [&] {
    if (!reply.encodeInto(encoded)) std::abort();
    auto back = HelperReply::decode(encoded);
    if (!back || !back->data || back->data->size() != data.size()) std::abort();
  });
  Timing::report("messages.reply_32mib", "reply with 32 MiB: encode + decode vs Base64 alone",
                 measured, baseline, 2.0);
  return 0;
}

}  // namespace velmora

int main() {
  return velmora::run();
}
