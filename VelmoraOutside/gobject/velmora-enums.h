/* The small enumerations of Velmora's GObject library. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

/**
 * VelmoraRunStream:
 * @VELMORA_RUN_STREAM_OUTPUT: the tool's standard output (with its standard error, unless the
 *   run separates them).
 * @VELMORA_RUN_STREAM_ERRORS: the tool's standard error, when the run separates it.
 *
 * Which of a tool's streams a piece of a streamed run's output comes from.
 */
typedef enum {
  VELMORA_RUN_STREAM_OUTPUT,
  VELMORA_RUN_STREAM_ERRORS,
} VelmoraRunStream;

#define VELMORA_TYPE_RUN_STREAM (velmora_run_stream_get_type())
GType velmora_run_stream_get_type(void);

/**
 * VelmoraRunStop:
 * @VELMORA_RUN_STOP_NONE: nothing asked the tool to stop (or a helper that predates telling did
 *   not tell).
 * @VELMORA_RUN_STOP_TIME_LIMIT: the run's time limit ran out.
 * @VELMORA_RUN_STOP_CANCEL: the run was cancelled.
 * @VELMORA_RUN_STOP_OUTPUT_LIMIT: the tool wrote more than one reply carries, and was stopped
 *   (a run that is not streamed).
 *
 * What first asked a run's tool to stop before it ended by itself.
 */
typedef enum {
  VELMORA_RUN_STOP_NONE,
  VELMORA_RUN_STOP_TIME_LIMIT,
  VELMORA_RUN_STOP_CANCEL,
  VELMORA_RUN_STOP_OUTPUT_LIMIT,
} VelmoraRunStop;

#define VELMORA_TYPE_RUN_STOP (velmora_run_stop_get_type())
GType velmora_run_stop_get_type(void);

/**
 * VelmoraHomeGrant:
 * @VELMORA_HOME_GRANT_GRANTED: the user chose the home folder: access is given and kept for
 *   later launches.
 * @VELMORA_HOME_GRANT_ALREADY_GRANTED: access had been given before in this process: nothing was
 *   asked.
 * @VELMORA_HOME_GRANT_NOT_SANDBOXED: there is nothing to grant: nothing was asked.
 * @VELMORA_HOME_GRANT_NO_CHOOSER: there is no folder chooser to ask.
 * @VELMORA_HOME_GRANT_CANCELLED: the user closed the chooser without choosing a folder.
 * @VELMORA_HOME_GRANT_WRONG_FOLDER: the user chose another folder than the home folder.
 * @VELMORA_HOME_GRANT_NOT_ACCESSIBLE: the home folder was chosen but could not be opened.
 * @VELMORA_HOME_GRANT_NOT_KEPT: access is given, but could not be kept: a later launch asks
 *   again.
 *
 * What asking the user for access to the home folder came to. Access is available afterwards
 * exactly for %VELMORA_HOME_GRANT_GRANTED, %VELMORA_HOME_GRANT_ALREADY_GRANTED,
 * %VELMORA_HOME_GRANT_NOT_SANDBOXED and %VELMORA_HOME_GRANT_NOT_KEPT.
 */
typedef enum {
  VELMORA_HOME_GRANT_GRANTED,
  VELMORA_HOME_GRANT_ALREADY_GRANTED,
  VELMORA_HOME_GRANT_NOT_SANDBOXED,
  VELMORA_HOME_GRANT_NO_CHOOSER,
  VELMORA_HOME_GRANT_CANCELLED,
  VELMORA_HOME_GRANT_WRONG_FOLDER,
  VELMORA_HOME_GRANT_NOT_ACCESSIBLE,
  VELMORA_HOME_GRANT_NOT_KEPT,
} VelmoraHomeGrant;

#define VELMORA_TYPE_HOME_GRANT (velmora_home_grant_get_type())
GType velmora_home_grant_get_type(void);

G_END_DECLS
