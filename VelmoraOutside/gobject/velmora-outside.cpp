/*
 * Offers the actions of OutsideGLib and the home grant as GObject methods, each in an
 * asynchronous, a finish and a blocking form. An asynchronous call wraps its work in a GTask,
 * which receives the converted result and yields it to the matching finish function. When a
 * sandboxed run, read, listing or stat gives neither a value nor an error, a diagnosis of the
 * helper supplies the error. The blocking forms drive the asynchronous ones on a private main
 * context, so both take one path. The object has no data of its own: it is the tasks' source and
 * the emitter of the "output" signal.
 */
#include "VelmoraOutside/gobject/velmora-outside.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/HomeAccess.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/glib/OutsideGLib.h"
#include "VelmoraOutside/gobject/velmora-conversions.h"
#include "VelmoraOutside/gobject/velmora-error.h"
#include "VelmoraOutside/platform/UserDefaults.h"

struct _VelmoraOutside {
  GObject parent_instance;
};

G_DEFINE_FINAL_TYPE(VelmoraOutside, velmora_outside, G_TYPE_OBJECT)

namespace {

using namespace velmora;

// kSignalCount sizes the array below, so a new signal goes before it. The ids are filled in by
// class_init, which GLib runs before the first instance is made.
enum { kOutputSignal, kSignalCount };
guint signals[kSignalCount];

// What tells the tasks of each action apart (a GTask's source tag).
template <typename Function>
gpointer tagOf(Function* action) {
  // Different functions have different addresses, so no separate constants are needed. An
  // asynchronous function and its finish form must pass the same function here, or the finish form
  // rejects the result.
  return reinterpret_cast<gpointer>(action);
}

// Ends `task` (a reference the call gives up) with the error of an action that gave no result:
// `failure` when the actions are served, else why they are not.
void failUnserved(GTask* task, const char* failure) {
  // Without a sandbox no diagnosis is sought: the task ends at once with an error made from
  // `failure` and a default HelperDiagnosis.
  if (!Outside::isSandboxed()) {
    g_task_return_error(task, GObjectValues::errorOf(HelperDiagnosis{}, failure));
    g_object_unref(task);
    return;
  }
  // The text is copied into the task because the callback below captures nothing and runs later,
  // with the task as its only data. This takes the task's single data slot, so a task that already
  // carries data must not come here.
  g_task_set_task_data(task, g_strdup(failure), g_free);
  OutsideGLib::whyNotServed(
      g_task_get_cancellable(task),
      [](GObject*, GAsyncResult* result, gpointer data) {
        GTask* diagnosed = G_TASK(data);
        GError* error = nullptr;
        const auto diagnosis = OutsideGLib::whyNotServedFinish(result, &error);
        // The diagnosis can itself fail or be cancelled. There is then no value, and the error set
        // by the finish call goes to the task unchanged.
        if (diagnosis) {
          error = GObjectValues::errorOf(*diagnosis,
                                         static_cast<const char*>(g_task_get_task_data(diagnosed)));
        }
        g_task_return_error(diagnosed, error);
        // This is the reference newTask() made, which travelled as the callback's data. Each way
        // an action can end has to give it up exactly once, after the task has returned.
        g_object_unref(diagnosed);
      },
      task);
}

// Ends `task` (a reference the call gives up) for an action of OutsideGLib that gave no result:
// with `error` when it has one, else with the error of `failure`.
void fail(GTask* task, GError* error, const char* failure) {
  // A null error means that the action gave nothing and the reason is still to be found. That may
  // start another asynchronous call, in which case the task ends only when that call does.
  if (error == nullptr) {
    failUnserved(task, failure);
    return;
  }
  // The rewriting lets callers test for a missing tool in the VELMORA_ERROR domain. The message is
  // copied into the new error before the old one is freed; other errors, such as a cancellation,
  // keep their domain and code.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) {
    // OutsideGLib's word for a tool named by its bare name that the host does not have.
    GError* missing = g_error_new_literal(VELMORA_ERROR, VELMORA_ERROR_TOOL_MISSING, error->message);
    g_error_free(error);
    error = missing;
  }
  g_task_return_error(task, error);
  g_object_unref(task);
}

// Ends `task` (a reference the call gives up) with what an action of OutsideGLib came to:
// `made(*value)` as an object, else as fail() does.
template <typename T, typename Make>
void complete(GTask* task, std::optional<T> value, GError* error, Make made, const char* failure) {
  if (error != nullptr || !value) {
    fail(task, error, failure);
    return;
  }
  // The task owns the object until a finish call takes it, and unrefs it if none does. `made` must
  // therefore give a GObject; read and list, whose results are a GBytes and a GPtrArray, end their
  // tasks themselves.
  g_task_return_pointer(task, made(std::move(*value)), g_object_unref);
  g_object_unref(task);
}

GTask* newTask(VelmoraOutside* self, GCancellable* cancellable, GAsyncReadyCallback callback,
               gpointer userData, gpointer tag) {
  // The task holds a reference to `self` and remembers the thread's default main context, where
  // the callback will run. GTask also looks at the cancellable when the result is taken, so a
  // cancelled call reports G_IO_ERROR_CANCELLED even if its work had produced a value.
  GTask* task = g_task_new(self, cancellable, callback, userData);
  g_task_set_source_tag(task, tag);
  return task;
}

// The value a task of `self` tagged `tag` was given; null with `error` set when it failed.
gpointer propagated(VelmoraOutside* self, GAsyncResult* result, gpointer tag, GError** error) {
  g_return_val_if_fail(g_task_is_valid(result, self), nullptr);
  // This check keeps the casts in the finish functions valid: the result of a read handed to
  // velmora_outside_list_finish() gives a critical warning and null, not a GBytes used as a
  // GPtrArray. `error` stays unset in that case.
  g_return_val_if_fail(g_task_get_source_tag(G_TASK(result)) == tag, nullptr);
  // Ownership passes to the caller, so a result can be taken only once.
  return g_task_propagate_pointer(G_TASK(result), error);
}

// What the blocking forms wait for: the result of an asynchronous call.
struct Awaited {
  GAsyncResult* result = nullptr;
};

void keep(GObject*, GAsyncResult* result, gpointer awaited) {
  // The result is only lent for the duration of the callback, so a reference is taken for the
  // finish step. Storing it is also what ends the loop in awaitHere().
  static_cast<Awaited*>(awaited)->result = G_ASYNC_RESULT(g_object_ref(result));
}

// Makes the asynchronous call `start(callback, data)` on a main context of its own, iterated on
// the calling thread until the call ends, and gives its result to `finish`.
template <typename Start, typename Finish>
auto awaitHere(Start start, Finish finish) {
  GMainContext* context = g_main_context_new();
  // This must come before start(): a GTask picks its context when it is created, and with the push
  // any later the callback would go to another context and the loop below would not see it.
  // Sources on the caller's usual context do not run during the wait.
  g_main_context_push_thread_default(context);
  Awaited awaited;
  start(&keep, &awaited);
  // TRUE lets each iteration sleep until a source is ready instead of spinning.
  while (awaited.result == nullptr)
    g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  // The call has ended, so finish needs no further iteration. It has to run before the unref
  // below, because until then the value lives inside the result.
  auto value = finish(awaited.result);
  g_object_unref(awaited.result);
  g_main_context_unref(context);
  return value;
}

// The outcome of the home grant as the library's enumeration.
VelmoraHomeGrant grantOf(HomeAccess::Outcome outcome) {
  // There is no default case, so a compiler that checks switches over enumerations can point out
  // an outcome added later. The return after the switch covers a value outside the enumeration and
  // reports it as no access.
  switch (outcome) {
    case HomeAccess::Outcome::granted:
      return VELMORA_HOME_GRANT_GRANTED;
    case HomeAccess::Outcome::alreadyGranted:
      return VELMORA_HOME_GRANT_ALREADY_GRANTED;
    case HomeAccess::Outcome::notSandboxed:
      return VELMORA_HOME_GRANT_NOT_SANDBOXED;
    case HomeAccess::Outcome::noChooser:
      return VELMORA_HOME_GRANT_NO_CHOOSER;
    case HomeAccess::Outcome::cancelled:
      return VELMORA_HOME_GRANT_CANCELLED;
    case HomeAccess::Outcome::wrongFolder:
      return VELMORA_HOME_GRANT_WRONG_FOLDER;
    case HomeAccess::Outcome::notAccessible:
      return VELMORA_HOME_GRANT_NOT_ACCESSIBLE;
    case HomeAccess::Outcome::notKept:
      return VELMORA_HOME_GRANT_NOT_KEPT;
  }
  return VELMORA_HOME_GRANT_NOT_ACCESSIBLE;
}

// What the home grant's task thread needs.
struct GrantAsked {
  // These are copies because velmora_outside_grant_home() returns while the thread may not have
  // started, and the caller is free to release its own strings by then.
  std::string parentWindow;
  std::string message;
  std::string prompt;
};

}  // namespace

static void velmora_outside_class_init(VelmoraOutsideClass* klass) {
  // The signal has no default handler in the class. Its three argument types must agree in number
  // and order with the g_signal_emit() call in velmora_outside_run_streaming(), whose variable
  // arguments the compiler does not check against them.
  signals[kOutputSignal] = g_signal_new("output", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                        nullptr, nullptr, nullptr, G_TYPE_NONE, 3, VELMORA_TYPE_RUN,
                                        VELMORA_TYPE_RUN_STREAM, G_TYPE_BYTES);
}

static void velmora_outside_init(VelmoraOutside*) {}

VelmoraOutside* velmora_outside_new(void) {
  return static_cast<VelmoraOutside*>(g_object_new(VELMORA_TYPE_OUTSIDE, nullptr));
}

char* velmora_outside_dup_home(VelmoraOutside* self) {
  g_return_val_if_fail(VELMORA_IS_OUTSIDE(self), nullptr);
  // The caller owns this copy and frees it with g_free().
  return g_strdup(Outside::home().c_str());
}

gboolean velmora_outside_is_sandboxed(VelmoraOutside* self) {
  g_return_val_if_fail(VELMORA_IS_OUTSIDE(self), FALSE);
  return Outside::isSandboxed();
}

void velmora_outside_run(VelmoraOutside* self, VelmoraRun* run, GCancellable* cancellable,
                         GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(VELMORA_IS_OUTSIDE(self));
  g_return_if_fail(VELMORA_IS_RUN(run));
  GTask* task = newTask(self, cancellable, callback, user_data, tagOf(velmora_outside_run));
  // The lambda captures nothing, as a plain C callback requires, and gets the task through its
  // data pointer. complete() ends the task and gives up the reference on success and on failure
  // alike, so `task` is not touched after this call.
  OutsideGLib::run(
      GObjectValues::helperRunOf(run), cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        auto value = OutsideGLib::runFinish(result, &error);
        complete(G_TASK(data), std::move(value), error, GObjectValues::runResultOf,
                 "the tool was not run");
      },
      task);
}

VelmoraRunResult* velmora_outside_run_finish(VelmoraOutside* self, GAsyncResult* result,
                                             GError** error) {
  return static_cast<VelmoraRunResult*>(
      propagated(self, result, tagOf(velmora_outside_run), error));
}

VelmoraRunResult* velmora_outside_run_sync(VelmoraOutside* self, VelmoraRun* run,
                                           GCancellable* cancellable, GError** error) {
  // The lambdas can capture everything by reference, `error` included, because awaitHere() returns
  // only after both have run.
  return awaitHere(
      [&](GAsyncReadyCallback callback, gpointer data) {
        velmora_outside_run(self, run, cancellable, callback, data);
      },
      [&](GAsyncResult* result) { return velmora_outside_run_finish(self, result, error); });
}

void velmora_outside_run_streaming(VelmoraOutside* self, VelmoraRun* run, gboolean separate_errors,
                                   GCancellable* cancellable, GAsyncReadyCallback callback,
                                   gpointer user_data) {
  g_return_if_fail(VELMORA_IS_OUTSIDE(self));
  g_return_if_fail(VELMORA_IS_RUN(run));
  GTask* task =
      newTask(self, cancellable, callback, user_data, tagOf(velmora_outside_run_streaming));
  // The object and the run the signals name, held for as long as pieces may come.
  std::shared_ptr<GObject> emitter(G_OBJECT(g_object_ref(self)), g_object_unref);
  std::shared_ptr<GObject> named(G_OBJECT(g_object_ref(run)), g_object_unref);
  // Copies of this handler share the two references, which are dropped when the last copy is
  // destroyed. The handler may run many times in one run, so it leaves its captures as they are.
  OutsideGLib::OutputHandler onOutput = [emitter, named](RunStream stream, const Bytes& bytes) {
    // g_bytes_new() copies the data, so a signal handler that references the piece can keep it
    // after the emission, although `bytes` is only borrowed here. An empty piece would be passed
    // on as well.
    GBytes* piece = g_bytes_new(bytes.data(), bytes.size());
    g_signal_emit(
        emitter.get(), signals[kOutputSignal], 0, named.get(),
        stream == RunStream::output ? VELMORA_RUN_STREAM_OUTPUT : VELMORA_RUN_STREAM_ERRORS, piece);
    g_bytes_unref(piece);
  };
  OutsideGLib::runStreaming(
      GObjectValues::helperRunOf(run), separate_errors, std::move(onOutput), cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        auto value = OutsideGLib::runStreamingFinish(result, &error);
        complete(G_TASK(data), std::move(value), error, GObjectValues::runResultOf,
                 "the tool was not run");
      },
      task);
}

VelmoraRunResult* velmora_outside_run_streaming_finish(VelmoraOutside* self, GAsyncResult* result,
                                                       GError** error) {
  return static_cast<VelmoraRunResult*>(
      propagated(self, result, tagOf(velmora_outside_run_streaming), error));
}

VelmoraRunResult* velmora_outside_run_streaming_sync(VelmoraOutside* self, VelmoraRun* run,
                                                     gboolean separate_errors,
                                                     GCancellable* cancellable, GError** error) {
  // Handlers of "output" have to be connected before this call, since the calling thread does not
  // come back until the run has ended.
  return awaitHere(
      [&](GAsyncReadyCallback callback, gpointer data) {
        velmora_outside_run_streaming(self, run, separate_errors, cancellable, callback, data);
      },
      [&](GAsyncResult* result) {
        return velmora_outside_run_streaming_finish(self, result, error);
      });
}

void velmora_outside_cancel(VelmoraOutside* self, const char* id, GCancellable* cancellable,
                            GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(VELMORA_IS_OUTSIDE(self));
  g_return_if_fail(id != nullptr);
  GTask* task = newTask(self, cancellable, callback, user_data, tagOf(velmora_outside_cancel));
  // `id` picks what is to be stopped, while `cancellable` belongs to this request itself.
  OutsideGLib::cancel(
      id, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GTask* asked = G_TASK(data);
        GError* error = nullptr;
        // The error goes on as it came: neither the diagnosis of failUnserved() nor the rewriting
        // in fail() takes part in this action.
        if (OutsideGLib::cancelFinish(result, &error)) {
          g_task_return_boolean(asked, TRUE);
        } else {
          g_task_return_error(asked, error);
        }
        g_object_unref(asked);
      },
      task);
}

// The task is given either TRUE or an error, so FALSE comes with `error` set unless one of the
// checks below rejected the result.
gboolean velmora_outside_cancel_finish(VelmoraOutside* self, GAsyncResult* result, GError** error) {
  g_return_val_if_fail(g_task_is_valid(result, self), FALSE);
  g_return_val_if_fail(g_task_get_source_tag(G_TASK(result)) == tagOf(velmora_outside_cancel),
                       FALSE);
  return g_task_propagate_boolean(G_TASK(result), error);
}

gboolean velmora_outside_cancel_sync(VelmoraOutside* self, const char* id,
                                     GCancellable* cancellable, GError** error) {
  return awaitHere(
      [&](GAsyncReadyCallback callback, gpointer data) {
        velmora_outside_cancel(self, id, cancellable, callback, data);
      },
      [&](GAsyncResult* result) { return velmora_outside_cancel_finish(self, result, error); });
}

void velmora_outside_read(VelmoraOutside* self, const char* path, gint64 limit, gboolean tail,
                          GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer user_data) {
  g_return_if_fail(VELMORA_IS_OUTSIDE(self));
  g_return_if_fail(path != nullptr);
  GTask* task = newTask(self, cancellable, callback, user_data, tagOf(velmora_outside_read));
  OutsideGLib::read(
      path, limit, tail, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        auto value = OutsideGLib::readFinish(result, &error);
        GTask* asked = G_TASK(data);
        if (error == nullptr && value) {
          // The bytes move to the heap so that the GBytes can point into them instead of copying a
          // possibly large file once more. They are deleted with the last reference to the GBytes,
          // which may be long after this callback.
          auto* bytes = new Bytes(std::move(*value));
          g_task_return_pointer(asked,
                                g_bytes_new_with_free_func(
                                    bytes->data(), bytes->size(),
                                    [](gpointer held) { delete static_cast<Bytes*>(held); }, bytes),
                                reinterpret_cast<GDestroyNotify>(g_bytes_unref));
          g_object_unref(asked);
          return;
        }
        fail(asked, error, "the file was not read");
      },
      task);
}

GBytes* velmora_outside_read_finish(VelmoraOutside* self, GAsyncResult* result, GError** error) {
  return static_cast<GBytes*>(propagated(self, result, tagOf(velmora_outside_read), error));
}

GBytes* velmora_outside_read_sync(VelmoraOutside* self, const char* path, gint64 limit,
                                  gboolean tail, GCancellable* cancellable, GError** error) {
  return awaitHere(
      [&](GAsyncReadyCallback callback, gpointer data) {
        velmora_outside_read(self, path, limit, tail, cancellable, callback, data);
      },
      [&](GAsyncResult* result) { return velmora_outside_read_finish(self, result, error); });
}

void velmora_outside_list(VelmoraOutside* self, const char* path, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(VELMORA_IS_OUTSIDE(self));
  g_return_if_fail(path != nullptr);
  GTask* task = newTask(self, cancellable, callback, user_data, tagOf(velmora_outside_list));
  OutsideGLib::list(
      path, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        auto value = OutsideGLib::listFinish(result, &error);
        GTask* asked = G_TASK(data);
        if (error == nullptr && value) {
          // The array owns its entries and unrefs them when it is freed, so the caller releases
          // only the array. A folder with no items gives an empty array; null is left for failure.
          GPtrArray* entries = g_ptr_array_new_full(value->size(), g_object_unref);
          for (const auto& entry : *value)
            g_ptr_array_add(entries, GObjectValues::fileInfoOf(entry));
          g_task_return_pointer(asked, entries,
                                reinterpret_cast<GDestroyNotify>(g_ptr_array_unref));
          g_object_unref(asked);
          return;
        }
        fail(asked, error, "the folder was not listed");
      },
      task);
}

GPtrArray* velmora_outside_list_finish(VelmoraOutside* self, GAsyncResult* result, GError** error) {
  return static_cast<GPtrArray*>(propagated(self, result, tagOf(velmora_outside_list), error));
}

GPtrArray* velmora_outside_list_sync(VelmoraOutside* self, const char* path,
                                     GCancellable* cancellable, GError** error) {
  return awaitHere(
      [&](GAsyncReadyCallback callback, gpointer data) {
        velmora_outside_list(self, path, cancellable, callback, data);
      },
      [&](GAsyncResult* result) { return velmora_outside_list_finish(self, result, error); });
}

void velmora_outside_stat(VelmoraOutside* self, const char* path, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(VELMORA_IS_OUTSIDE(self));
  g_return_if_fail(path != nullptr);
  GTask* task = newTask(self, cancellable, callback, user_data, tagOf(velmora_outside_stat));
  OutsideGLib::stat(
      path, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        auto value = OutsideGLib::statFinish(result, &error);
        // An empty value does not tell a missing item from one that may not be inspected, so the
        // text covers both.
        complete(
            G_TASK(data), std::move(value), error,
            [](const HelperFileInfo& info) { return GObjectValues::fileInfoOf(info); },
            "the item is missing or may not be inspected");
      },
      task);
}

VelmoraFileInfo* velmora_outside_stat_finish(VelmoraOutside* self, GAsyncResult* result,
                                             GError** error) {
  return static_cast<VelmoraFileInfo*>(
      propagated(self, result, tagOf(velmora_outside_stat), error));
}

VelmoraFileInfo* velmora_outside_stat_sync(VelmoraOutside* self, const char* path,
                                           GCancellable* cancellable, GError** error) {
  return awaitHere(
      [&](GAsyncReadyCallback callback, gpointer data) {
        velmora_outside_stat(self, path, cancellable, callback, data);
      },
      [&](GAsyncResult* result) { return velmora_outside_stat_finish(self, result, error); });
}

void velmora_outside_check_served(VelmoraOutside* self, GCancellable* cancellable,
                                  GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(VELMORA_IS_OUTSIDE(self));
  GTask* task =
      newTask(self, cancellable, callback, user_data, tagOf(velmora_outside_check_served));
  OutsideGLib::whyNotServed(
      cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GTask* asked = G_TASK(data);
        GError* error = nullptr;
        const auto diagnosis = OutsideGLib::whyNotServedFinish(result, &error);
        // There are three ways to end: a diagnosis of served gives TRUE, another diagnosis becomes
        // an error with its reason, and without a diagnosis the check itself failed and its own
        // error is passed on. Unlike failUnserved(), this asks for the diagnosis with or without a
        // sandbox.
        if (diagnosis && diagnosis->reason == HelperReason::served) {
          g_task_return_boolean(asked, TRUE);
        } else {
          g_task_return_error(asked, diagnosis ? GObjectValues::errorOf(*diagnosis, "") : error);
        }
        g_object_unref(asked);
      },
      task);
}

gboolean velmora_outside_check_served_finish(VelmoraOutside* self, GAsyncResult* result,
                                             GError** error) {
  g_return_val_if_fail(g_task_is_valid(result, self), FALSE);
  g_return_val_if_fail(g_task_get_source_tag(G_TASK(result)) == tagOf(velmora_outside_check_served),
                       FALSE);
  return g_task_propagate_boolean(G_TASK(result), error);
}

gboolean velmora_outside_check_served_sync(VelmoraOutside* self, GCancellable* cancellable,
                                           GError** error) {
  return awaitHere(
      [&](GAsyncReadyCallback callback, gpointer data) {
        velmora_outside_check_served(self, cancellable, callback, data);
      },
      [&](GAsyncResult* result) {
        return velmora_outside_check_served_finish(self, result, error);
      });
}

void velmora_outside_grant_home(VelmoraOutside* self, const char* parent_window,
                                const char* message, const char* prompt, GCancellable* cancellable,
                                GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(VELMORA_IS_OUTSIDE(self));
  g_return_if_fail(message != nullptr && prompt != nullptr);
  GTask* task = newTask(self, cancellable, callback, user_data, tagOf(velmora_outside_grant_home));
  // A cancellation ends the task at once, even while the user is still being asked. The thread is
  // not interrupted: it runs to its end and its outcome is dropped, so access may still be granted
  // after the caller was told of the cancellation.
  g_task_set_return_on_cancel(task, TRUE);
  // A null parent_window becomes an empty string, because a std::string cannot be made from null;
  // message and prompt were checked above. The data lives as long as the task, which the thread
  // keeps alive even after a cancellation.
  g_task_set_task_data(
      task, new GrantAsked{parent_window != nullptr ? parent_window : "", message, prompt},
      [](gpointer asked) { delete static_cast<GrantAsked*>(asked); });
  g_task_run_in_thread(task, [](GTask* asked, gpointer, gpointer data, GCancellable*) {
    const auto* grant = static_cast<const GrantAsked*>(data);
    UserDefaults defaults(UserDefaults::fileFor(VelmoraBuild::appBundleID));
    // Restoring comes before the request and works on the same defaults, so it is done before
    // anyone is asked. Both run in this thread because the request may wait for the user.
    HomeAccess::restore(defaults);
    const auto outcome = HomeAccess::requestTellingOutcome(grant->message, grant->prompt, defaults,
                                                           grant->parentWindow);
    g_task_return_int(asked, grantOf(outcome));
  });
  // g_task_run_in_thread() holds its own reference, so the one from newTask() can go already.
  g_object_unref(task);
}

VelmoraHomeGrant velmora_outside_grant_home_finish(VelmoraOutside* self, GAsyncResult* result,
                                                   GError** error) {
  g_return_val_if_fail(g_task_is_valid(result, self), VELMORA_HOME_GRANT_CANCELLED);
  g_return_val_if_fail(g_task_get_source_tag(G_TASK(result)) == tagOf(velmora_outside_grant_home),
                       VELMORA_HOME_GRANT_CANCELLED);
  // A local error is needed because the caller may pass null for `error`, and on failure the
  // propagated number is -1, which is no value of the enumeration. CANCELLED is also what closing
  // the chooser gives, so only a set `error` tells a failed call from that choice.
  GError* failure = nullptr;
  const gssize outcome = g_task_propagate_int(G_TASK(result), &failure);
  if (failure != nullptr) {
    g_propagate_error(error, failure);
    return VELMORA_HOME_GRANT_CANCELLED;
  }
  return static_cast<VelmoraHomeGrant>(outcome);
}

VelmoraHomeGrant velmora_outside_grant_home_sync(VelmoraOutside* self, const char* parent_window,
                                                 const char* message, const char* prompt,
                                                 GCancellable* cancellable, GError** error) {
  // The calling thread waits here for as long as the user takes to decide, and its usual main loop
  // stands still. A program whose windows depend on that loop is better served by the asynchronous
  // form.
  return awaitHere(
      [&](GAsyncReadyCallback callback, gpointer data) {
        velmora_outside_grant_home(self, parent_window, message, prompt, cancellable, callback,
                                   data);
      },
      [&](GAsyncResult* result) { return velmora_outside_grant_home_finish(self, result, error); });
}
