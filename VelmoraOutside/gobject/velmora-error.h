/* VelmoraError: why an action of VelmoraOutside failed, as a GError of the VELMORA_ERROR
 * domain. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

/**
 * VELMORA_ERROR:
 *
 * The error domain of Velmora's actions. Its codes are #VelmoraError.
 */
#define VELMORA_ERROR (velmora_error_quark())

/**
 * VelmoraError:
 * @VELMORA_ERROR_FAILED: the action was served and its work refused or failed (the tool was not
 *   run, the file is missing or may not be read, the folder may not be listed).
 * @VELMORA_ERROR_STARTS_ON_REQUEST: the helper is registered and not running; the next action
 *   starts it.
 * @VELMORA_ERROR_NO_SESSION_BUS: sandboxed, and there is no session bus to find or start the
 *   helper by.
 * @VELMORA_ERROR_NOT_REGISTERED: the session bus knows no helper: it is not installed.
 * @VELMORA_ERROR_NAME_TAKEN: another process owns the helper's bus name and nothing answers at
 *   its socket.
 * @VELMORA_ERROR_NOT_STARTED: the helper is registered, but the session bus could not start it.
 * @VELMORA_ERROR_NOT_ANSWERING: the helper runs or was started, but nothing answers at its
 *   socket.
 * @VELMORA_ERROR_OTHER_USER: the socket's listener runs as another user; nothing was sent to it.
 * @VELMORA_ERROR_NOT_THE_HELPER: something answers at the socket, but not as the helper does.
 * @VELMORA_ERROR_REFUSED: the helper serves only programs signed by the team, and refused this
 *   one.
 * @VELMORA_ERROR_TOOL_MISSING: a run names its tool by its bare name, and the host has no such
 *   tool on the user's login PATH: it is not installed there.
 *
 * Why an action failed. Every code but %VELMORA_ERROR_FAILED is a reason why the helper does not
 * serve this program, found as velmora_outside_check_served() finds it; the error's message
 * says it in a line for a person.
 */
typedef enum {
  VELMORA_ERROR_FAILED,
  VELMORA_ERROR_STARTS_ON_REQUEST,
  VELMORA_ERROR_NO_SESSION_BUS,
  VELMORA_ERROR_NOT_REGISTERED,
  VELMORA_ERROR_NAME_TAKEN,
  VELMORA_ERROR_NOT_STARTED,
  VELMORA_ERROR_NOT_ANSWERING,
  VELMORA_ERROR_OTHER_USER,
  VELMORA_ERROR_NOT_THE_HELPER,
  VELMORA_ERROR_REFUSED,
  VELMORA_ERROR_TOOL_MISSING,
} VelmoraError;

GQuark velmora_error_quark(void);

#define VELMORA_TYPE_ERROR (velmora_error_get_type())
GType velmora_error_get_type(void);

G_END_DECLS
