/* VelmoraRun: what a run asks for: the tool, its arguments, folder, environment, input and
 * time limit. */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

/**
 * VelmoraRun:
 *
 * A tool run to ask for: made with velmora_run_new(), completed with the setters, then handed to
 * velmora_outside_run() or velmora_outside_run_streaming(). A run is read when it is handed
 * over; changing it afterwards changes no run under way.
 */
#define VELMORA_TYPE_RUN (velmora_run_get_type())
G_DECLARE_FINAL_TYPE(VelmoraRun, velmora_run, VELMORA, RUN, GObject)

/**
 * velmora_run_new:
 * @id: what velmora_outside_cancel() names the run by (may be empty: then it cannot be
 *   cancelled by name)
 * @executable: the path of one of the allowed tools
 * @arguments: (array zero-terminated=1) (nullable): the arguments, not counting the program
 *   itself
 *
 * A run of @executable with @arguments, in the helper's own folder and environment, with the
 * null device as its standard input, no time limit of its own (the helper's applies) and its
 * standard error kept.
 *
 * Returns: (transfer full): the run
 */
VelmoraRun* velmora_run_new(const char* id, const char* executable, const char* const* arguments);

/**
 * velmora_run_get_id:
 * @self: a run
 *
 * Returns: (transfer none): the run's id
 */
const char* velmora_run_get_id(VelmoraRun* self);

/**
 * velmora_run_get_executable:
 * @self: a run
 *
 * Returns: (transfer none): the path of the tool
 */
const char* velmora_run_get_executable(VelmoraRun* self);

/**
 * velmora_run_get_arguments:
 * @self: a run
 *
 * Returns: (transfer none) (array zero-terminated=1): the tool's arguments
 */
const char* const* velmora_run_get_arguments(VelmoraRun* self);

/**
 * velmora_run_set_directory:
 * @self: a run
 * @directory: (nullable): the folder the tool starts in (a relative path is taken from this
 *   process's working folder); %NULL: the helper's own
 */
void velmora_run_set_directory(VelmoraRun* self, const char* directory);

/**
 * velmora_run_set_environment:
 * @self: a run
 * @environment: (array zero-terminated=1) (nullable): the tool's whole environment as
 *   "NAME=value" entries; %NULL: the helper's own is inherited
 */
void velmora_run_set_environment(VelmoraRun* self, const char* const* environment);

/**
 * velmora_run_set_input:
 * @self: a run
 * @input: (nullable): the bytes the tool reads on its standard input; %NULL: the null device
 */
void velmora_run_set_input(VelmoraRun* self, GBytes* input);

/**
 * velmora_run_set_timeout:
 * @self: a run
 * @seconds: the run's time limit in seconds, after which the tool is stopped; 0: the helper's
 */
void velmora_run_set_timeout(VelmoraRun* self, double seconds);

/**
 * velmora_run_set_discards_errors:
 * @self: a run
 * @discards: %TRUE: the tool's standard error is thrown away
 */
void velmora_run_set_discards_errors(VelmoraRun* self, gboolean discards);

G_END_DECLS
