/* Lists the real home folder and streams a run of the tool given, through Velmora's GObject
 * library from C, built with `pkg-config --cflags --libs velmora-1` alone:
 *
 *   list_and_stream TOOL [FOLDER]
 *
 * Prints what list_and_stream.py prints, the same way; it lists FOLDER instead of the home folder
 * when given (in a sandbox without the user database, the home folder is the container's). */
#include <velmora.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs a chain of asynchronous steps on one main loop: main starts the listing, on_list prints it
   and starts the run, on_output prints lines and cancels at the second, and on_run checks the
   ending and quits. One State on main's stack is handed to each callback, and main leaves only
   after the loop has ended. The status starts at 1 and becomes 0 only at the end of on_run, so
   every failure path exits with 1. The tool's process id stays 0 until its line arrives. */
typedef struct {
  VelmoraOutside* outside;
  GMainLoop* loop;
  GCancellable* cancellable;
  GString* pending;
  long tool;
  int status;
} State;

static void fail(State* state, const char* message) {
  printf("error: %s\n", message);
  g_main_loop_quit(state->loop);
}

/* An ended process has no program link, even before it is reaped. */
static gboolean tool_is_gone(long pid) {
  char link[64];
  snprintf(link, sizeof link, "/proc/%ld/exe", pid);
  return !g_file_test(link, G_FILE_TEST_EXISTS);
}

static void on_output(VelmoraOutside* outside, VelmoraRun* run, VelmoraRunStream stream,
                      GBytes* piece, gpointer data) {
  State* state = data;
  gsize size = 0;
  const char* bytes = g_bytes_get_data(piece, &size);
  (void)outside, (void)run, (void)stream;
  /* Pieces can break anywhere, so text waits here until its newline comes: "tw" and then "o 41\n"
     make one line. */
  g_string_append_len(state->pending, bytes, (gssize)size);
  char* end;
  while ((end = strchr(state->pending->str, '\n')) != NULL) {
    char* line = g_strndup(state->pending->str, (gsize)(end - state->pending->str));
    g_string_erase(state->pending, 0, end - state->pending->str + 1);
    /* Prints only up to the first space, so "two 41" shows as "line: two" and the output does not
       depend on the process id. */
    printf("line: %.*s\n", (int)strcspn(line, " "), line);
    if (g_str_has_prefix(line, "two ")) {
      state->tool = strtol(line + 4, NULL, 10);
      g_cancellable_cancel(state->cancellable);
    }
    g_free(line);
  }
  fflush(stdout);
}

static void on_run(GObject* source, GAsyncResult* result, gpointer data) {
  State* state = data;
  g_autoptr(GError) error = NULL;
  g_autoptr(VelmoraRunResult) ran =
      velmora_outside_run_streaming_finish(VELMORA_OUTSIDE(source), result, &error);
  /* A cancelled run has to finish with an error, so a result here means the tool ended by itself. */
  if (ran != NULL) return fail(state, "the run ended without being cancelled");
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return fail(state, error->message);
  /* Waits at most 400 times 50 ms, 20 seconds. The loop can end for several reasons, so both
     conditions are tested again after it. */
  for (int waited = 0; state->tool != 0 && !tool_is_gone(state->tool) && waited < 400; waited++)
    g_usleep(50000);
  if (state->tool == 0 || !tool_is_gone(state->tool)) return fail(state, "the tool still runs");
  printf("cancelled\n");
  state->status = 0;
  g_main_loop_quit(state->loop);
}

static int by_name(gconstpointer a, gconstpointer b) {
  /* The array sort passes pointers to the elements, which are pointers themselves, hence the extra
     dereference. */
  return strcmp(velmora_file_info_get_name(*(VelmoraFileInfo* const*)a),
                velmora_file_info_get_name(*(VelmoraFileInfo* const*)b));
}

static void on_list(GObject* source, GAsyncResult* result, gpointer data) {
  State* state = data;
  g_autoptr(GError) error = NULL;
  g_autoptr(GPtrArray) entries =
      velmora_outside_list_finish(VELMORA_OUTSIDE(source), result, &error);
  if (entries == NULL) return fail(state, error->message);
  g_ptr_array_sort(entries, by_name);
  for (guint i = 0; i < entries->len; i++) {
    VelmoraFileInfo* entry = g_ptr_array_index(entries, i);
    printf("entry: %s%s\n", velmora_file_info_get_name(entry),
           velmora_file_info_is_directory(entry) ? "/" : "");
  }
  fflush(stdout);
  const char* const* tool = g_object_get_data(G_OBJECT(source), "tool");
  g_autoptr(VelmoraRun) run = velmora_run_new("c-run", tool[0], NULL);
  velmora_run_set_timeout(run, 60);
  /* Connected before the run starts, so that no early piece is missed. */
  g_signal_connect(state->outside, "output", G_CALLBACK(on_output), state);
  velmora_outside_run_streaming(state->outside, run, FALSE, state->cancellable, on_run, state);
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: list_and_stream TOOL [FOLDER]\n");
    return 2;
  }
  State state = {velmora_outside_new(),
                 g_main_loop_new(NULL, FALSE),
                 g_cancellable_new(),
                 g_string_new(""),
                 0,
                 1};
  /* Borrows argv without a destroy function; on_list reads the tool's path back as element 0. */
  g_object_set_data(G_OBJECT(state.outside), "tool", argv + 1);
  g_autofree char* home = velmora_outside_dup_home(state.outside);
  velmora_outside_list(state.outside, argc == 3 ? argv[2] : home, NULL, on_list, &state);
  g_main_loop_run(state.loop);
  g_string_free(state.pending, TRUE);
  g_object_unref(state.cancellable);
  g_main_loop_unref(state.loop);
  g_object_unref(state.outside);
  return state.status;
}
