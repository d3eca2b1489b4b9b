// gtk_home: a GTK 4 window that lists the user's real home folder and runs `yt-dlp --version`,
// through Velmora (in this process, or through the helper when sandboxed), without ever
// blocking the main loop. Every call is made GIO's way through OutsideGLib: the callback comes
// back on this thread's main context. The tool is named by its name alone, and found where a
// terminal of the user's would find it on the host (the login PATH); the run is streamed: its
// output is shown as the tool writes it, and a tool that is not installed is told as such.
//
//   gtk_home                        the window, until it is closed
//   gtk_home --print-listing        prints the window's listing, read back from its widgets,
//                                   once it is shown (and when none came, the status line
//                                   that tells why), and exits (the test suite runs it so
//                                   under Xvfb)
//   gtk_home --print-run [PROGRAM]  once the window is shown, presses its button (with PROGRAM,
//                                   a path to a program named yt-dlp, in the place of yt-dlp),
//                                   prints the output's text each time output comes and then
//                                   the status line (what the run ended with, or why it did not
//                                   run), and exits
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "VelmoraOutside/glib/OutsideGLib.h"

namespace {

struct Window {
  GtkWidget* window = nullptr;
  GtkWidget* listing = nullptr;     // a GtkListBox, one label per entry of the home folder
  GtkWidget* status = nullptr;      // a label: what is going on, or why nothing came
  GtkTextBuffer* output = nullptr;  // the run's output, shown in a text view
  GtkWidget* button = nullptr;
  GCancellable* cancellable = nullptr;
  GMainLoop* loop = nullptr;
  std::string program = "yt-dlp";  // found on the host, as a terminal finds it
  std::string unfinished;          // the output's last bytes when they end inside a character
  bool printsListing = false;
  bool printsRun = false;
  bool mapped = false;
  bool listed = false;
  bool listingUnserved = false;   // no listing came
  bool listingExplained = false;  // and the status line tells why
};

void setText(GtkWidget* label, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

// With --print-run or --print-listing: prints `text` as one line, its line breaks and quotes
// escaped.
void printText(const char* what, const char* text) {
  gchar* escaped = g_strescape(text, nullptr);
  std::printf("%s \"%s\"\n", what, escaped);
  std::fflush(stdout);
  g_free(escaped);
}

// With --print-listing: once the window is shown and listed, prints each row's text, read from
// the widgets themselves (and the status line when no listing came, once it tells why), and
// ends the loop.
void printListingWhenReady(Window* w) {
  if (!w->printsListing || !w->mapped || !w->listed) return;
  if (w->listingUnserved && !w->listingExplained) return;
  for (GtkWidget* row = gtk_widget_get_first_child(w->listing); row != nullptr;
       row = gtk_widget_get_next_sibling(row)) {
    GtkWidget* label = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row));
    std::printf("%s\n", gtk_label_get_text(GTK_LABEL(label)));
  }
  if (w->listingUnserved) printText("status", gtk_label_get_text(GTK_LABEL(w->status)));
  std::fflush(stdout);
  g_main_loop_quit(w->loop);
}

// With --print-run: prints the status line and ends the loop.
void printRunStatus(Window* w) {
  if (!w->printsRun) return;
  printText("status", gtk_label_get_text(GTK_LABEL(w->status)));
  g_main_loop_quit(w->loop);
}

// Why the helper gave nothing, shown to the user in the status line; false when the window is
// going away.
bool explain(Window* w, GAsyncResult* result) {
  const auto found = velmora::OutsideGLib::whyNotServedFinish(result, nullptr);
  if (!found) return false;  // cancelled
  setText(w->status, found->reason == velmora::HelperReason::served
                         ? "Refused: not allowed, missing or unreadable"
                         : "Not served: " + found->message());
  return true;
}

void explainedListing(GObject*, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!explain(w, result)) return;
  w->listingExplained = true;
  printListingWhenReady(w);
}

void explainedRun(GObject*, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (explain(w, result)) printRunStatus(w);
}

void listed(GObject*, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GError* error = nullptr;
  auto entries = velmora::OutsideGLib::listFinish(result, &error);
  if (error != nullptr) {  // cancelled
    g_error_free(error);
    return;
  }
  if (!entries) {
    w->listingUnserved = true;
    velmora::OutsideGLib::whyNotServed(w->cancellable, explainedListing, w);
  } else {
    std::sort(entries->begin(), entries->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& entry : *entries) {
      const std::string text = entry.name + (entry.isDirectory ? "/" : "");
      gtk_list_box_append(GTK_LIST_BOX(w->listing), gtk_label_new(text.c_str()));
    }
    setText(w->status, std::to_string(entries->size()) + " items in " + velmora::Outside::home());
  }
  w->listed = true;
  printListingWhenReady(w);
}

// Where the last character of `text` starts when `text` ends before that character does; else
// its size.
std::size_t unfinishedCharacter(const std::string& text) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? text.size() - back : text.size();
  }
  return text.size();
}

// Adds `text` to the end of the output, each ill-formed sequence shown as U+FFFD.
void show(Window* w, const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(w->output, &end);
  gtk_text_buffer_insert(w->output, &end, valid, -1);
  g_free(valid);
}

// A piece of the run's output, added as it comes. A piece may end inside a character: its
// bytes wait for the next piece.
void wrote(Window* w, const velmora::Bytes& bytes) {
  std::string text = std::move(w->unfinished);
  text.append(bytes.begin(), bytes.end());
  const std::size_t whole = unfinishedCharacter(text);
  w->unfinished = text.substr(whole);
  text.resize(whole);
  show(w, text);
  if (w->printsRun) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(w->output, &start, &end);
    gchar* shown = gtk_text_buffer_get_text(w->output, &start, &end, FALSE);
    printText("output", shown);
    g_free(shown);
  }
}

void ran(GObject*, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GError* error = nullptr;
  const auto run = velmora::OutsideGLib::runStreamingFinish(result, &error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {  // the window is going away
    g_error_free(error);
    return;
  }
  gtk_widget_set_sensitive(w->button, TRUE);
  show(w, std::exchange(w->unfinished, {}));  // what a run ends inside a character with
  if (error != nullptr) {  // the tool is not installed: the message tells the user what to do
    setText(w->status, error->message);
    g_error_free(error);
    printRunStatus(w);
    return;
  }
  if (!run) {
    // The explanation ends the loop, with --print-run.
    velmora::OutsideGLib::whyNotServed(w->cancellable, explainedRun, w);
    return;
  }
  setText(w->status, "yt-dlp ended with status " +
                         (run->status ? std::to_string(*run->status) : std::string("unknown")));
  printRunStatus(w);
}

void runClicked(GtkButton*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  gtk_widget_set_sensitive(w->button, FALSE);  // one run at a time: they share the output
  setText(w->status, "Running yt-dlp --version...");
  gtk_text_buffer_set_text(w->output, "", -1);
  w->unfinished.clear();
  velmora::HelperRun run;
  run.id = "gtk-home-yt-dlp";
  run.executable = w->program;
  run.arguments = {"--version"};
  run.timeout = 60;
  // Standard error comes with standard output, as a terminal would show it.
  velmora::OutsideGLib::runStreaming(
      std::move(run), /*separatesErrors=*/false,
      [w](velmora::RunStream, const velmora::Bytes& bytes) { wrote(w, bytes); }, w->cancellable,
      ran, w);
}

void mapped(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->mapped = true;
  printListingWhenReady(w);
  if (w->printsRun) g_signal_emit_by_name(w->button, "clicked");
}

gboolean closed(GtkWindow*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  g_cancellable_cancel(w->cancellable);
  g_main_loop_quit(w->loop);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init();
  Window w;
  w.printsListing = argc > 1 && std::strcmp(argv[1], "--print-listing") == 0;
  w.printsRun = argc > 1 && std::strcmp(argv[1], "--print-run") == 0;
  if (w.printsRun && argc > 2) w.program = argv[2];
  w.loop = g_main_loop_new(nullptr, FALSE);
  w.cancellable = g_cancellable_new();

  w.window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(w.window), "Home, through Velmora");
  gtk_window_set_default_size(GTK_WINDOW(w.window), 480, 600);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  w.status = gtk_label_new("Listing the home folder...");
  GtkWidget* scroller = gtk_scrolled_window_new();
  gtk_widget_set_vexpand(scroller, TRUE);
  w.listing = gtk_list_box_new();
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), w.listing);
  w.button = gtk_button_new_with_label("Run yt-dlp --version");
  GtkWidget* outputView = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(outputView), FALSE);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(outputView), TRUE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(outputView), GTK_WRAP_WORD_CHAR);
  w.output = gtk_text_view_get_buffer(GTK_TEXT_VIEW(outputView));
  GtkWidget* outputScroller = gtk_scrolled_window_new();
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(outputScroller), 120);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(outputScroller), outputView);
  gtk_box_append(GTK_BOX(box), w.status);
  gtk_box_append(GTK_BOX(box), scroller);
  gtk_box_append(GTK_BOX(box), w.button);
  gtk_box_append(GTK_BOX(box), outputScroller);
  gtk_window_set_child(GTK_WINDOW(w.window), box);

  g_signal_connect(w.button, "clicked", G_CALLBACK(runClicked), &w);
  g_signal_connect(w.window, "map", G_CALLBACK(mapped), &w);
  g_signal_connect(w.window, "close-request", G_CALLBACK(closed), &w);
  gtk_window_present(GTK_WINDOW(w.window));
  velmora::OutsideGLib::list(velmora::Outside::home(), w.cancellable, listed, &w);

  g_main_loop_run(w.loop);
  g_cancellable_cancel(w.cancellable);
  gtk_window_destroy(GTK_WINDOW(w.window));
  // Let callbacks of cancelled calls run before their window goes.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_object_unref(w.cancellable);
  g_main_loop_unref(w.loop);
  return 0;
}
