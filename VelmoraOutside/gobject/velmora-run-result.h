/* VelmoraRunResult: what one tool run came to. */
#pragma once

#include <gio/gio.h>

#include "velmora-enums.h"

G_BEGIN_DECLS

/**
 * VelmoraRunResult:
 *
 * What one tool run came to: its status, how it ended, and its output (empty for a streamed
 * run, whose output came piece by piece).
 */
#define VELMORA_TYPE_RUN_RESULT (velmora_run_result_get_type())
G_DECLARE_FINAL_TYPE(VelmoraRunResult, velmora_run_result, VELMORA, RUN_RESULT, GObject)

/**
 * velmora_run_result_has_status:
 * @self: a result
 *
 * Returns: whether the run tells a status (a reply without one tells none)
 */
gboolean velmora_run_result_has_status(VelmoraRunResult* self);

/**
 * velmora_run_result_get_status:
 * @self: a result
 *
 * Returns: the tool's exit code, or the number of the signal that ended it (see
 *   velmora_run_result_get_ended_by_signal()); 0 when there is no status
 */
int velmora_run_result_get_status(VelmoraRunResult* self);

/**
 * velmora_run_result_get_ended_by_signal:
 * @self: a result
 *
 * Returns: %TRUE when the status is the number of the signal that ended the tool; %FALSE when it
 *   is an exit code, or when that is not told (a helper that predates telling)
 */
gboolean velmora_run_result_get_ended_by_signal(VelmoraRunResult* self);

/**
 * velmora_run_result_get_stopped_by:
 * @self: a result
 *
 * Returns: what first asked the tool to stop, even when it then ended by itself
 */
VelmoraRunStop velmora_run_result_get_stopped_by(VelmoraRunResult* self);

/**
 * velmora_run_result_get_output:
 * @self: a result
 *
 * Returns: (transfer none): everything the tool wrote to its captured streams
 */
GBytes* velmora_run_result_get_output(VelmoraRunResult* self);

/**
 * velmora_run_result_dup_text:
 * @self: a result
 *
 * Returns: (transfer full): the output as UTF-8 text, each ill-formed sequence replaced by
 *   U+FFFD
 */
char* velmora_run_result_dup_text(VelmoraRunResult* self);

G_END_DECLS
