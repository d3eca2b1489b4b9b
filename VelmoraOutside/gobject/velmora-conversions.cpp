/*
 * Turns the diagnosis of a failed action into a GError in the library's own domain: the reason
 * picks the code, and the diagnosis or the caller supplies the text.
 */
#include "VelmoraOutside/gobject/velmora-conversions.h"

#include <string>

#include "VelmoraOutside/gobject/velmora-error.h"

namespace velmora {

GError* GObjectValues::errorOf(const HelperDiagnosis& diagnosis, std::string_view failure) {
  // Kept when the reason matches no case below, so a new reason needs its own case to be told
  // apart.
  VelmoraError code = VELMORA_ERROR_FAILED;
  switch (diagnosis.reason) {
    case HelperReason::served:
      // The copy ends in a null, which a string_view need not; "%s" keeps percent signs in the
      // text from being read as format directives.
      return g_error_new(VELMORA_ERROR, VELMORA_ERROR_FAILED, "%s", std::string(failure).c_str());
    case HelperReason::startsOnRequest:
      code = VELMORA_ERROR_STARTS_ON_REQUEST;
      break;
    case HelperReason::noSessionBus:
      code = VELMORA_ERROR_NO_SESSION_BUS;
      break;
    case HelperReason::notRegistered:
      code = VELMORA_ERROR_NOT_REGISTERED;
      break;
    case HelperReason::nameTaken:
      code = VELMORA_ERROR_NAME_TAKEN;
      break;
    case HelperReason::notStarted:
      code = VELMORA_ERROR_NOT_STARTED;
      break;
    case HelperReason::notAnswering:
      code = VELMORA_ERROR_NOT_ANSWERING;
      break;
    case HelperReason::otherUser:
      code = VELMORA_ERROR_OTHER_USER;
      break;
    case HelperReason::notTheHelper:
      code = VELMORA_ERROR_NOT_THE_HELPER;
      break;
    case HelperReason::refused:
      code = VELMORA_ERROR_REFUSED;
      break;
    case HelperReason::toolMissing:
      code = VELMORA_ERROR_TOOL_MISSING;
      break;
  }
  return g_error_new(VELMORA_ERROR, code, "%s", diagnosis.message().c_str());
}

}  // namespace velmora
