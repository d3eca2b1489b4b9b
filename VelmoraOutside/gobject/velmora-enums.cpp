/*
 * Registers the library's C enumerations with GObject's type system, so that properties, signals
 * and language bindings can use them by value, name or nick. Each macro defines the enumeration's
 * _get_type() function, which registers the type on its first call and returns the same GType
 * afterwards.
 */
#include "VelmoraOutside/gobject/velmora-enums.h"

// The quoted word is the nick, which g_enum_get_value_by_nick() matches exactly, so changing one
// breaks lookups by it. A constant not listed here is unknown to the type: g_enum_get_value()
// gives null for it.
G_DEFINE_ENUM_TYPE(VelmoraRunStream, velmora_run_stream,
                   G_DEFINE_ENUM_VALUE(VELMORA_RUN_STREAM_OUTPUT, "output"),
                   G_DEFINE_ENUM_VALUE(VELMORA_RUN_STREAM_ERRORS, "errors"))

G_DEFINE_ENUM_TYPE(VelmoraRunStop, velmora_run_stop,
                   G_DEFINE_ENUM_VALUE(VELMORA_RUN_STOP_NONE, "none"),
                   G_DEFINE_ENUM_VALUE(VELMORA_RUN_STOP_TIME_LIMIT, "time-limit"),
                   G_DEFINE_ENUM_VALUE(VELMORA_RUN_STOP_CANCEL, "cancel"),
                   G_DEFINE_ENUM_VALUE(VELMORA_RUN_STOP_OUTPUT_LIMIT, "output-limit"))

G_DEFINE_ENUM_TYPE(VelmoraHomeGrant, velmora_home_grant,
                   G_DEFINE_ENUM_VALUE(VELMORA_HOME_GRANT_GRANTED, "granted"),
                   G_DEFINE_ENUM_VALUE(VELMORA_HOME_GRANT_ALREADY_GRANTED, "already-granted"),
                   G_DEFINE_ENUM_VALUE(VELMORA_HOME_GRANT_NOT_SANDBOXED, "not-sandboxed"),
                   G_DEFINE_ENUM_VALUE(VELMORA_HOME_GRANT_NO_CHOOSER, "no-chooser"),
                   G_DEFINE_ENUM_VALUE(VELMORA_HOME_GRANT_CANCELLED, "cancelled"),
                   G_DEFINE_ENUM_VALUE(VELMORA_HOME_GRANT_WRONG_FOLDER, "wrong-folder"),
                   G_DEFINE_ENUM_VALUE(VELMORA_HOME_GRANT_NOT_ACCESSIBLE, "not-accessible"),
                   G_DEFINE_ENUM_VALUE(VELMORA_HOME_GRANT_NOT_KEPT, "not-kept"))
