#include "VelmoraOutside/helperwork/RunResult.h"

#include "VelmoraOutside/messages/Utf8.h"

namespace velmora {

std::string RunResult::text() const {
  return Utf8::replacingIllFormed(textOf(output));
}

}  // namespace velmora
