// OutsideGLib: the actions of Outside for a GLib (or GTK) application, each offered the way GIO
// offers its own asynchronous calls, and as a blocking call for worker threads.
//
//   static void listed(GObject*, GAsyncResult* result, gpointer) {
//     g_autoptr(GError) error = nullptr;
//     auto entries = velmora::OutsideGLib::listFinish(result, &error);
//     if (entries) ...  // absent with `error` unset: see Outside::whyNotServed()
//   }
//   velmora::OutsideGLib::list(velmora::Outside::home(), cancellable, listed, nullptr);
//
// Each asynchronous call returns at once. Its callback runs exactly once, on the thread-default
// GMainContext of the thread that made the call (g_main_context_get_thread_default(), or the
// global default), with a GAsyncResult that the matching ...Finish call takes, once. The source
// object is always null. The results are those of Outside: absent for any failure, with `error`
// left unset; when the GCancellable was cancelled, the callback runs at once, the result is
// absent and `error` is G_IO_ERROR_CANCELLED. Cancelling a run also asks the helper to stop the
// tool (Outside::cancel with the run's id); other actions cannot be stopped halfway, and their
// result, when it comes, is dropped.
//
// The ...Sync forms block the calling thread for the whole action (up to a run's timeout plus
// some seconds): call them from worker threads, never from a main loop's. Every call is safe
// from any thread.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VelmoraOutside/HelperDiagnosis.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/platform/Bytes.h"

namespace velmora {

namespace OutsideGLib {

// Outside::run. A run that names its tool by its bare name ("claude"), which the host does not
// have (Outside::isInstalled), completes with an absent result and `error` set to
// G_IO_ERROR_NOT_FOUND, whose message tells the user (HelperReason::toolMissing); every
// other failure leaves `error` unset, as above. The blocking form tells nothing:
// whyNotRunSync() does.
void run(HelperRun run, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData);
std::optional<Outside::RunResult> runFinish(GAsyncResult* result, GError** error);
std::optional<Outside::RunResult> runSync(HelperRun run);

// Outside::runStreaming, with the error of run() for a tool not installed: each piece of output
// goes to `onOutput`, in order, on the same main context as the callback, and all of it before the
// callback; none once `cancellable` has been cancelled. With `pieces` wholeLines each piece is one
// line (OutputLines). The result is the run's, its output empty.
using OutputHandler = std::function<void(RunStream stream, const Bytes& bytes)>;
void runStreaming(HelperRun run, bool separatesErrors, OutputHandler onOutput,
                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData,
                  Outside::RunOutputPieces pieces = Outside::RunOutputPieces::asTheyCome);
std::optional<Outside::RunResult> runStreamingFinish(GAsyncResult* result, GError** error);

// Outside::runAttached: the tool reads and writes the handed `streams` itself; what is not handed
// goes to `onOutput` as in runStreaming(). The streams are closed on every way out (a run
// cancelled before it started included). Cancelling stops the run by its id, as for any run.
void runAttached(HelperRun run, Outside::AttachedStreams streams, bool separatesErrors,
                 OutputHandler onOutput, GCancellable* cancellable, GAsyncReadyCallback callback,
                 gpointer userData);
std::optional<Outside::RunResult> runAttachedFinish(GAsyncResult* result, GError** error);

// Outside::signal: true when a run had the id, false when none had, absent when not known (or
// cancelled, with `error` set).
void signal(std::string id, int signal, GCancellable* cancellable, GAsyncReadyCallback callback,
            gpointer userData);
std::optional<bool> signalFinish(GAsyncResult* result, GError** error);
std::optional<bool> signalSync(std::string id, int signal);

// Outside::cancel; the finish call tells only whether the call was itself cancelled (false).
void cancel(std::string id, GCancellable* cancellable, GAsyncReadyCallback callback,
            gpointer userData);
bool cancelFinish(GAsyncResult* result, GError** error);
void cancelSync(std::string id);

// Outside::read.
void read(std::string path, std::int64_t limit, bool tail, GCancellable* cancellable,
          GAsyncReadyCallback callback, gpointer userData);
std::optional<Bytes> readFinish(GAsyncResult* result, GError** error);
std::optional<Bytes> readSync(std::string path, std::int64_t limit, bool tail);

// Outside::list.
void list(std::string path, GCancellable* cancellable, GAsyncReadyCallback callback,
          gpointer userData);
std::optional<std::vector<HelperFileInfo>> listFinish(GAsyncResult* result, GError** error);
std::optional<std::vector<HelperFileInfo>> listSync(std::string path);

// Outside::stat.
void stat(std::string path, GCancellable* cancellable, GAsyncReadyCallback callback,
          gpointer userData);
std::optional<HelperFileInfo> statFinish(GAsyncResult* result, GError** error);
std::optional<HelperFileInfo> statSync(std::string path);

// Outside::isAvailable; false too when cancelled.
void isAvailable(GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData);
bool isAvailableFinish(GAsyncResult* result, GError** error);
bool isAvailableSync();

// Outside::whyNotServed; absent only when cancelled.
void whyNotServed(GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData);
std::optional<HelperDiagnosis> whyNotServedFinish(GAsyncResult* result, GError** error);
HelperDiagnosis whyNotServedSync();

// Outside::whyNotRun; absent only when cancelled.
void whyNotRun(std::string executable, GCancellable* cancellable, GAsyncReadyCallback callback,
               gpointer userData);
std::optional<HelperDiagnosis> whyNotRunFinish(GAsyncResult* result, GError** error);
HelperDiagnosis whyNotRunSync(std::string executable);

// Outside::toolPaths.
void toolPaths(GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData);
std::optional<std::map<std::string, std::string>> toolPathsFinish(GAsyncResult* result,
                                                                  GError** error);
std::optional<std::map<std::string, std::string>> toolPathsSync();

}  // namespace OutsideGLib

}  // namespace velmora
