/*
 * Registers with GLib the two things that make the library's errors usable at run time: the quark
 * that names their domain and the enumeration type that describes their codes.
 */
#include "VelmoraOutside/gobject/velmora-error.h"

GQuark velmora_error_quark(void) {
  return g_quark_from_static_string("velmora-error-quark");
}

// Each code of VelmoraError is listed here with its nick; a code added to the header needs an
// entry too, or GLib's enumeration lookups will not find it.
G_DEFINE_ENUM_TYPE(VelmoraError, velmora_error, G_DEFINE_ENUM_VALUE(VELMORA_ERROR_FAILED, "failed"),
                   G_DEFINE_ENUM_VALUE(VELMORA_ERROR_STARTS_ON_REQUEST, "starts-on-request"),
                   G_DEFINE_ENUM_VALUE(VELMORA_ERROR_NO_SESSION_BUS, "no-session-bus"),
                   G_DEFINE_ENUM_VALUE(VELMORA_ERROR_NOT_REGISTERED, "not-registered"),
                   G_DEFINE_ENUM_VALUE(VELMORA_ERROR_NAME_TAKEN, "name-taken"),
                   G_DEFINE_ENUM_VALUE(VELMORA_ERROR_NOT_STARTED, "not-started"),
                   G_DEFINE_ENUM_VALUE(VELMORA_ERROR_NOT_ANSWERING, "not-answering"),
                   G_DEFINE_ENUM_VALUE(VELMORA_ERROR_OTHER_USER, "other-user"),
                   G_DEFINE_ENUM_VALUE(VELMORA_ERROR_NOT_THE_HELPER, "not-the-helper"),
                   G_DEFINE_ENUM_VALUE(VELMORA_ERROR_REFUSED, "refused"),
                   G_DEFINE_ENUM_VALUE(VELMORA_ERROR_TOOL_MISSING, "tool-missing"))
