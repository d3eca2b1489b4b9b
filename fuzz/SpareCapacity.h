// SpareCapacity: a fuzz input copied into a buffer with room to spare after it, as the wire
// hands documents to the decoders.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/Bytes.h"

namespace velmora {

// `data` in a buffer with HelperWire::readSlack bytes to spare after it, the spare bytes set to
// ones a reader must not take as part of the document.
inline Bytes withSpareCapacity(const std::uint8_t* data, std::size_t size) {
  Bytes buffer(size + HelperWire::readSlack, '"');
  buffer.resize(size);
  std::copy(data, data + size, buffer.begin());
  return buffer;
}

}  // namespace velmora
