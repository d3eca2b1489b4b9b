#include "Diagnosis.h"

#include "VelmoraOutside/HelperClient.h"
#include "VelmoraOutside/HelperDiagnosis.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/helperside/TeamSignature.h"

namespace velmora {

namespace {

const HelperDiagnosis& diagnosis() {
  static const HelperDiagnosis found =
      Outside::isSandboxed() ? HelperDiagnoses::examine(HelperClient::shared(), /*starts=*/true)
                             : HelperDiagnosis{};
  return found;
}

}  // namespace

Nothing whyNothing() {
  return diagnosis().reason == HelperReason::served ? Nothing::refused : Nothing::noHelper;
}

std::string noHelperMessage() {
  return messageFor(diagnosis());
}

std::string messageFor(const HelperDiagnosis& found) {
  if (found.reason != HelperReason::refused || found.loaderVariable) return found.message();
  // The library cannot tell which signature the helper wants; this tool checks its own.
  if (!TeamSignature::isOnThisProgram()) return kNotSignedMessage;
  return found.message() +
         "; this velmora carries the team's signature as this build knows it, so the helper "
         "trusts another team or another anchor";
}

}  // namespace velmora
