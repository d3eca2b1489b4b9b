#include "Diagnosis.h"

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/HelperClient.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/helperside/TeamSignature.h"

namespace velmora {

Nothing whyNothing() {
  if (!Outside::isSandboxed()) return Nothing::refused;
  const auto reply = HelperClient::shared().sendNow(HelperRequest{HelperRequest::Hello{}}, 2);
  return reply && reply->version ? Nothing::refused : Nothing::noHelper;
}

std::string noHelperMessage() {
  if (!TeamSignature::isOnThisProgram()) return kNotSignedMessage;
  if (!Outside::helperInstalled()) {
    return "the helper is not installed; get it from " + VelmoraBuild::downloadPage();
  }
  return "the helper does not answer at " + HelperClient::shared().socketPath();
}

}  // namespace velmora
