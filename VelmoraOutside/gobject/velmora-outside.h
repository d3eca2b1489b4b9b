/* VelmoraOutside: the actions of Velmora's application side for C, and through GObject
 * Introspection for Python, JavaScript (GJS) and Vala. */
#pragma once

#include <gio/gio.h>

#include "velmora-enums.h"
#include "velmora-file-info.h"
#include "velmora-run-result.h"
#include "velmora-run.h"

G_BEGIN_DECLS

/**
 * VelmoraOutside:
 *
 * The way out of the application's sandbox: where the user's real home folder is, and the
 * actions of the helper outside the sandbox: run one of the allowed tools (its output at the
 * end, or piece by piece as it comes), cancel a run, read, list and inspect files of the real
 * home folder, tell whether and why not the actions are served, and ask the user for access to
 * the home folder. A process that is not sandboxed does the same work itself; the caller cannot
 * tell the two apart.
 *
 * Each action is a pair in GIO's manner, `velmora_outside_x()` and `velmora_outside_x_finish()`,
 * and a blocking form `velmora_outside_x_sync()` for worker threads. The asynchronous call
 * returns at once; its callback runs exactly once, on the thread-default main context of the
 * thread that made the call, with @self as its source object. When the #GCancellable is
 * cancelled, the call ends at once with %G_IO_ERROR_CANCELLED (a run is also asked to stop, by
 * its id; other actions cannot be stopped halfway and their result is dropped). Any other
 * failure is a #GError of %VELMORA_ERROR: %VELMORA_ERROR_FAILED when the action was served and
 * its work refused or failed, else the reason why the helper does not serve this program.
 *
 * Every call is safe from any thread. The object holds no state of its own: all objects share
 * the process's one connection to the helper.
 */
#define VELMORA_TYPE_OUTSIDE (velmora_outside_get_type())
G_DECLARE_FINAL_TYPE(VelmoraOutside, velmora_outside, VELMORA, OUTSIDE, GObject)

/**
 * VelmoraOutside::output:
 * @self: the way out
 * @run: the streamed run the piece comes from
 * @stream: the tool's stream the piece comes from
 * @bytes: the next bytes the tool wrote to @stream (never empty)
 *
 * A piece of a streamed run's output (velmora_outside_run_streaming()), emitted on the main
 * context of the run's callback.
 */

/**
 * velmora_outside_new:
 *
 * Returns: (transfer full): a new #VelmoraOutside
 */
VelmoraOutside* velmora_outside_new(void);

/**
 * velmora_outside_dup_home:
 * @self: the way out
 *
 * The user's real home folder: the user database's entry for the real user, never the
 * sandbox's container. Looked up anew at every call.
 *
 * Returns: (transfer full) (type filename): the home folder's path
 */
char* velmora_outside_dup_home(VelmoraOutside* self);

/**
 * velmora_outside_is_sandboxed:
 * @self: the way out
 *
 * Returns: whether this process runs in a sandbox (a Flatpak, or a container of its kind), so
 *   that the actions go through the helper
 */
gboolean velmora_outside_is_sandboxed(VelmoraOutside* self);

/**
 * velmora_outside_run:
 * @self: the way out
 * @run: the run to make
 * @cancellable: (nullable): stops the run (by its id) when cancelled
 * @callback: (scope async): called when the run has ended
 * @user_data: (closure): data for @callback
 *
 * Runs the tool @run names and gathers its output (at most what the helper keeps of it).
 */
void velmora_outside_run(VelmoraOutside* self, VelmoraRun* run, GCancellable* cancellable,
                         GAsyncReadyCallback callback, gpointer user_data);

/**
 * velmora_outside_run_finish:
 * @self: the way out
 * @result: the result given to the callback of velmora_outside_run()
 * @error: the failure, if any
 *
 * Returns: (transfer full): what the run came to, or %NULL with @error set
 */
VelmoraRunResult* velmora_outside_run_finish(VelmoraOutside* self, GAsyncResult* result,
                                             GError** error);

/**
 * velmora_outside_run_sync:
 * @self: the way out
 * @run: the run to make
 * @cancellable: (nullable): stops the run (by its id) when cancelled
 * @error: the failure, if any
 *
 * velmora_outside_run(), blocking the calling thread until the run has ended.
 *
 * Returns: (transfer full): what the run came to, or %NULL with @error set
 */
VelmoraRunResult* velmora_outside_run_sync(VelmoraOutside* self, VelmoraRun* run,
                                           GCancellable* cancellable, GError** error);

/**
 * velmora_outside_run_streaming:
 * @self: the way out
 * @run: the run to make
 * @separate_errors: %TRUE: the tool's standard error comes apart as
 *   %VELMORA_RUN_STREAM_ERRORS; %FALSE: with its standard output
 * @cancellable: (nullable): stops the run (by its id) when cancelled
 * @callback: (scope async): called when the run has ended
 * @user_data: (closure): data for @callback
 *
 * Runs the tool @run names and hands what it writes on as it comes: each piece is a
 * #VelmoraOutside::output signal of @self, in order, on the main context of the callback, all
 * of them before the callback and none once @cancellable is cancelled. Output is not bounded:
 * it comes whole, however much.
 */
void velmora_outside_run_streaming(VelmoraOutside* self, VelmoraRun* run, gboolean separate_errors,
                                   GCancellable* cancellable, GAsyncReadyCallback callback,
                                   gpointer user_data);

/**
 * velmora_outside_run_streaming_finish:
 * @self: the way out
 * @result: the result given to the callback of velmora_outside_run_streaming()
 * @error: the failure, if any
 *
 * Returns: (transfer full): what the run came to, its output empty, or %NULL with @error set
 */
VelmoraRunResult* velmora_outside_run_streaming_finish(VelmoraOutside* self, GAsyncResult* result,
                                                       GError** error);

/**
 * velmora_outside_run_streaming_sync:
 * @self: the way out
 * @run: the run to make
 * @separate_errors: as for velmora_outside_run_streaming()
 * @cancellable: (nullable): stops the run (by its id) when cancelled
 * @error: the failure, if any
 *
 * velmora_outside_run_streaming(), blocking the calling thread until the run has ended; the
 * #VelmoraOutside::output signals are emitted on the calling thread meanwhile.
 *
 * Returns: (transfer full): what the run came to, its output empty, or %NULL with @error set
 */
VelmoraRunResult* velmora_outside_run_streaming_sync(VelmoraOutside* self, VelmoraRun* run,
                                                     gboolean separate_errors,
                                                     GCancellable* cancellable, GError** error);

/**
 * velmora_outside_cancel:
 * @self: the way out
 * @id: the id of the run to stop
 * @cancellable: (nullable): drops the answer when cancelled
 * @callback: (scope async): called once the request is made
 * @user_data: (closure): data for @callback
 *
 * Asks the run filed under @id to stop. Its own call then ends with what the run came to.
 */
void velmora_outside_cancel(VelmoraOutside* self, const char* id, GCancellable* cancellable,
                            GAsyncReadyCallback callback, gpointer user_data);

/**
 * velmora_outside_cancel_finish:
 * @self: the way out
 * @result: the result given to the callback of velmora_outside_cancel()
 * @error: the failure, if any
 *
 * Returns: %TRUE once the request was made (whether or not a run had the id); %FALSE with
 *   @error set only when the call was cancelled
 */
gboolean velmora_outside_cancel_finish(VelmoraOutside* self, GAsyncResult* result, GError** error);

/**
 * velmora_outside_cancel_sync:
 * @self: the way out
 * @id: the id of the run to stop
 * @cancellable: (nullable): drops the answer when cancelled
 * @error: the failure, if any
 *
 * velmora_outside_cancel(), blocking the calling thread.
 *
 * Returns: as velmora_outside_cancel_finish()
 */
gboolean velmora_outside_cancel_sync(VelmoraOutside* self, const char* id,
                                     GCancellable* cancellable, GError** error);

/**
 * velmora_outside_read:
 * @self: the way out
 * @path: (type filename): the file to read
 * @limit: the most bytes to read
 * @tail: %TRUE: the last bytes of the file; %FALSE: the first ones
 * @cancellable: (nullable): drops the answer when cancelled
 * @callback: (scope async): called with the bytes
 * @user_data: (closure): data for @callback
 *
 * Reads at most @limit bytes of the file at @path.
 */
void velmora_outside_read(VelmoraOutside* self, const char* path, gint64 limit, gboolean tail,
                          GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer user_data);

/**
 * velmora_outside_read_finish:
 * @self: the way out
 * @result: the result given to the callback of velmora_outside_read()
 * @error: the failure, if any
 *
 * Returns: (transfer full): the bytes read, or %NULL with @error set
 */
GBytes* velmora_outside_read_finish(VelmoraOutside* self, GAsyncResult* result, GError** error);

/**
 * velmora_outside_read_sync:
 * @self: the way out
 * @path: (type filename): the file to read
 * @limit: the most bytes to read
 * @tail: %TRUE: the last bytes of the file; %FALSE: the first ones
 * @cancellable: (nullable): drops the answer when cancelled
 * @error: the failure, if any
 *
 * velmora_outside_read(), blocking the calling thread.
 *
 * Returns: (transfer full): the bytes read, or %NULL with @error set
 */
GBytes* velmora_outside_read_sync(VelmoraOutside* self, const char* path, gint64 limit,
                                  gboolean tail, GCancellable* cancellable, GError** error);

/**
 * velmora_outside_list:
 * @self: the way out
 * @path: (type filename): the folder to list
 * @cancellable: (nullable): drops the answer when cancelled
 * @callback: (scope async): called with the entries
 * @user_data: (closure): data for @callback
 *
 * Lists the entries of the folder at @path that may be inspected.
 */
void velmora_outside_list(VelmoraOutside* self, const char* path, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer user_data);

/**
 * velmora_outside_list_finish:
 * @self: the way out
 * @result: the result given to the callback of velmora_outside_list()
 * @error: the failure, if any
 *
 * Returns: (transfer container) (element-type VelmoraFileInfo): the facts of each entry, in
 *   no particular order (the array holds them: unreferencing it unreferences them), or %NULL
 *   with @error set
 */
GPtrArray* velmora_outside_list_finish(VelmoraOutside* self, GAsyncResult* result, GError** error);

/**
 * velmora_outside_list_sync:
 * @self: the way out
 * @path: (type filename): the folder to list
 * @cancellable: (nullable): drops the answer when cancelled
 * @error: the failure, if any
 *
 * velmora_outside_list(), blocking the calling thread.
 *
 * Returns: (transfer container) (element-type VelmoraFileInfo): the facts of each entry (the
 *   array holds them), or %NULL with @error set
 */
GPtrArray* velmora_outside_list_sync(VelmoraOutside* self, const char* path,
                                     GCancellable* cancellable, GError** error);

/**
 * velmora_outside_stat:
 * @self: the way out
 * @path: (type filename): the item to inspect
 * @cancellable: (nullable): drops the answer when cancelled
 * @callback: (scope async): called with the facts
 * @user_data: (closure): data for @callback
 *
 * Inspects the item at @path, a final symbolic link not followed.
 */
void velmora_outside_stat(VelmoraOutside* self, const char* path, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer user_data);

/**
 * velmora_outside_stat_finish:
 * @self: the way out
 * @result: the result given to the callback of velmora_outside_stat()
 * @error: the failure, if any
 *
 * Returns: (transfer full): the item's facts, or %NULL with @error set
 */
VelmoraFileInfo* velmora_outside_stat_finish(VelmoraOutside* self, GAsyncResult* result,
                                             GError** error);

/**
 * velmora_outside_stat_sync:
 * @self: the way out
 * @path: (type filename): the item to inspect
 * @cancellable: (nullable): drops the answer when cancelled
 * @error: the failure, if any
 *
 * velmora_outside_stat(), blocking the calling thread.
 *
 * Returns: (transfer full): the item's facts, or %NULL with @error set
 */
VelmoraFileInfo* velmora_outside_stat_sync(VelmoraOutside* self, const char* path,
                                           GCancellable* cancellable, GError** error);

/**
 * velmora_outside_check_served:
 * @self: the way out
 * @cancellable: (nullable): drops the answer when cancelled
 * @callback: (scope async): called with the answer
 * @user_data: (closure): data for @callback
 *
 * Finds whether the actions are served: always when not sandboxed; otherwise when the helper
 * answers, which may start it (up to some 30 seconds).
 */
void velmora_outside_check_served(VelmoraOutside* self, GCancellable* cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data);

/**
 * velmora_outside_check_served_finish:
 * @self: the way out
 * @result: the result given to the callback of velmora_outside_check_served()
 * @error: why the actions are not served
 *
 * Returns: %TRUE when the actions are served; %FALSE with @error set to the first thing in the
 *   way (a code of #VelmoraError other than %VELMORA_ERROR_FAILED, its message a line for a
 *   person) or to %G_IO_ERROR_CANCELLED
 */
gboolean velmora_outside_check_served_finish(VelmoraOutside* self, GAsyncResult* result,
                                             GError** error);

/**
 * velmora_outside_check_served_sync:
 * @self: the way out
 * @cancellable: (nullable): drops the answer when cancelled
 * @error: why the actions are not served
 *
 * velmora_outside_check_served(), blocking the calling thread.
 *
 * Returns: as velmora_outside_check_served_finish()
 */
gboolean velmora_outside_check_served_sync(VelmoraOutside* self, GCancellable* cancellable,
                                           GError** error);

/**
 * velmora_outside_grant_home:
 * @self: the way out
 * @parent_window: (nullable): the window the chooser belongs to, as the desktop portals take it
 *   ("x11:" and the window's id in hexadecimal, or "wayland:" and an exported surface handle);
 *   %NULL or "": none
 * @message: the chooser's title: what the user is asked to do
 * @prompt: the text of the chooser's accept button
 * @cancellable: (nullable): drops the answer when cancelled (the chooser stays open)
 * @callback: (scope async): called when the user has answered
 * @user_data: (closure): data for @callback
 *
 * Gives this sandboxed process access to the user's real home folder: from the grant kept at an
 * earlier launch when it still holds, else by asking the user to choose the home folder in the
 * desktop's folder chooser, and keeping the grant for later launches. Asks nothing when the
 * process is not sandboxed or access is given already.
 */
void velmora_outside_grant_home(VelmoraOutside* self, const char* parent_window,
                                const char* message, const char* prompt, GCancellable* cancellable,
                                GAsyncReadyCallback callback, gpointer user_data);

/**
 * velmora_outside_grant_home_finish:
 * @self: the way out
 * @result: the result given to the callback of velmora_outside_grant_home()
 * @error: set only when the call was cancelled
 *
 * Returns: what the request came to; %VELMORA_HOME_GRANT_CANCELLED with @error set when the
 *   call was cancelled
 */
VelmoraHomeGrant velmora_outside_grant_home_finish(VelmoraOutside* self, GAsyncResult* result,
                                                   GError** error);

/**
 * velmora_outside_grant_home_sync:
 * @self: the way out
 * @parent_window: (nullable): as for velmora_outside_grant_home()
 * @message: the chooser's title
 * @prompt: the text of the chooser's accept button
 * @cancellable: (nullable): drops the answer when cancelled
 * @error: set only when the call was cancelled
 *
 * velmora_outside_grant_home(), blocking the calling thread until the user has answered.
 *
 * Returns: as velmora_outside_grant_home_finish()
 */
VelmoraHomeGrant velmora_outside_grant_home_sync(VelmoraOutside* self, const char* parent_window,
                                                 const char* message, const char* prompt,
                                                 GCancellable* cancellable, GError** error);

G_END_DECLS
