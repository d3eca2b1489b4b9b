#include "VelmoraOutside/glib/OutsideGLib.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <span>
#include <utility>

namespace velmora {

namespace OutsideGLib {

namespace {

// The result of `action`, awaited on an event loop of the calling thread's own; `fallback` when
// the action ended with an exception (the actions of Outside end with none).
template <typename T>
T awaitHere(asio::awaitable<T> action, T fallback) {
  asio::io_context loop;
  std::optional<T> result;
  asio::co_spawn(loop, std::move(action), [&result](std::exception_ptr error, T value) {
    if (!error) result = std::move(value);
  });
  loop.run();
  return result ? std::move(*result) : std::move(fallback);
}

void awaitHere(asio::awaitable<void> action) {
  asio::io_context loop;
  asio::co_spawn(loop, std::move(action), [](std::exception_ptr) {});
  loop.run();
}

template <typename T>
using Work = std::function<T()>;

// What tells the tasks of each action apart (a GTask's source tag).
enum class Tag {
  run,
  cancel,
  read,
  list,
  stat,
  isAvailable,
  whyNotServed,
  runStreaming,
  whyNotRun,
  toolPaths,
  runAttached,
  signal,
};
gpointer tagOf(Tag tag) {
  static char tags[12];
  return &tags[static_cast<int>(tag)];
}

// Runs `work` on GLib's task threads as the GTask of `cancellable`, `callback` and `userData`,
// tagged `tag`. A cancelled task returns at once; its work goes on and its result is dropped.
template <typename T>
void start(Work<T> work, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData,
           gpointer tag) {
  GTask* task = g_task_new(nullptr, cancellable, callback, userData);
  g_task_set_source_tag(task, tag);
  g_task_set_return_on_cancel(task, TRUE);
  g_task_set_task_data(task, new Work<T>(std::move(work)),
                       [](gpointer data) { delete static_cast<Work<T>*>(data); });
  g_task_run_in_thread(task, [](GTask* self, gpointer, gpointer data, GCancellable*) {
    T* result = new T((*static_cast<Work<T>*>(data))());
    g_task_return_pointer(self, result, [](gpointer done) { delete static_cast<T*>(done); });
  });
  g_object_unref(task);
}

// The result of the task `result` tagged `tag`; absent when it was cancelled (then `error` is
// set) or is not such a task.
template <typename T>
std::optional<T> finish(GAsyncResult* result, GError** error, gpointer tag) {
  g_return_val_if_fail(g_task_is_valid(result, nullptr), std::nullopt);
  g_return_val_if_fail(g_task_get_source_tag(G_TASK(result)) == tag, std::nullopt);
  T* value = static_cast<T*>(g_task_propagate_pointer(G_TASK(result), error));
  if (value == nullptr) return std::nullopt;
  std::optional<T> taken(std::move(*value));
  delete value;
  return taken;
}

// How a run's task ended: its result, or, when it gave none because the host does not have the
// tool the run names by its bare name, the diagnosis that says so.
struct RunOutcome {
  std::optional<Outside::RunResult> result;
  std::optional<HelperDiagnosis> notInstalled;
};

// The outcome of a run of `executable` that gave `result`: an absent result is looked into
// only for a tool named by its bare name.
RunOutcome outcomeOf(const std::string& executable, std::optional<Outside::RunResult> result) {
  RunOutcome outcome{std::move(result), std::nullopt};
  if (!outcome.result &&
      awaitHere(Outside::isInstalled(executable), std::optional<bool>()) == false)
    outcome.notInstalled = HelperDiagnoses::toolNotInstalled(executable);
  return outcome;
}

// The result of the run task `result` tagged `tag`: with `error` set when it was cancelled or
// the tool is not installed.
std::optional<Outside::RunResult> finishRun(GAsyncResult* result, GError** error, gpointer tag) {
  auto outcome = finish<RunOutcome>(result, error, tag);
  if (!outcome) return std::nullopt;
  if (outcome->notInstalled) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                        outcome->notInstalled->message().c_str());
  }
  return std::move(outcome->result);
}

// What a cancelled run's handler needs: the id to cancel.
struct RunToStop {
  std::string id;
};

void stopRun(GCancellable*, gpointer data) {
  // Not awaited: the run's own task ends when the helper has stopped the tool.
  cancel(static_cast<RunToStop*>(data)->id, nullptr, nullptr, nullptr);
}

// Runs `run` with `runHere` on the calling (task) thread, unless `held` (a reference the call
// gives up) was cancelled before; cancelling `held` meanwhile stops the run by its id.
std::optional<Outside::RunResult> runCancellably(
    HelperRun run, GCancellable* held,
    const std::function<std::optional<Outside::RunResult>(HelperRun)>& runHere) {
  gulong handler = 0;
  if (held != nullptr && !run.id.empty()) {
    handler = g_cancellable_connect(held, G_CALLBACK(stopRun), new RunToStop{run.id},
                                    [](gpointer data) { delete static_cast<RunToStop*>(data); });
  }
  // A run cancelled before it started is not started.
  std::optional<Outside::RunResult> result;
  if (held == nullptr || !g_cancellable_is_cancelled(held)) result = runHere(std::move(run));
  if (held != nullptr) {
    if (handler != 0) g_cancellable_disconnect(held, handler);
    g_object_unref(held);
  }
  return result;
}

// One piece of a streaming run's output on its way to the caller's main context.
struct Piece {
  std::shared_ptr<OutputHandler> onOutput;
  GCancellable* cancellable;  // held, or null
  RunStream stream;
  Bytes bytes;
};

// The caller's main context, and what goes there, for the life of a streaming run's work.
struct OutputRoute {
  OutputRoute(GMainContext* to, OutputHandler handler, GCancellable* cancelledBy)
      : context(to),
        onOutput(std::make_shared<OutputHandler>(std::move(handler))),
        cancellable(cancelledBy != nullptr ? g_object_ref(cancelledBy) : nullptr) {}
  ~OutputRoute() {
    g_main_context_unref(context);
    if (cancellable != nullptr) g_object_unref(cancellable);
  }
  OutputRoute(const OutputRoute&) = delete;
  OutputRoute& operator=(const OutputRoute&) = delete;

  // Hands `bytes` to the handler on the caller's context, after what was handed before.
  void send(RunStream stream, std::span<const std::uint8_t> bytes) const {
    auto* piece = new Piece{onOutput, cancellable != nullptr ? g_object_ref(cancellable) : nullptr,
                            stream, Bytes(bytes.begin(), bytes.end())};
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          const auto* arrived = static_cast<Piece*>(data);
          if (arrived->cancellable == nullptr || !g_cancellable_is_cancelled(arrived->cancellable))
            (*arrived->onOutput)(arrived->stream, arrived->bytes);
          return G_SOURCE_REMOVE;
        },
        piece,
        [](gpointer data) {
          auto* done = static_cast<Piece*>(data);
          if (done->cancellable != nullptr) g_object_unref(done->cancellable);
          delete done;
        });
  }

  GMainContext* context;  // held
  std::shared_ptr<OutputHandler> onOutput;
  GCancellable* cancellable;  // held, or null
};

}  // namespace

void run(HelperRun run, GCancellable* cancellable, GAsyncReadyCallback callback,
         gpointer userData) {
  GCancellable* held = cancellable != nullptr ? g_object_ref(cancellable) : nullptr;
  Work<RunOutcome> work = [run = std::move(run), held]() mutable {
    const std::string executable = run.executable;
    return outcomeOf(executable, runCancellably(std::move(run), held, runSync));
  };
  start(std::move(work), cancellable, callback, userData, tagOf(Tag::run));
}

// Starts a run whose output (what of it is not handed) goes to `onOutput`: `runHere` runs it on a
// task thread, handing its output to the `pass` it is given.
using PassingRun =
    std::function<std::optional<Outside::RunResult>(HelperRun run, Outside::RunOutputHandler pass)>;
void startPassing(HelperRun run, OutputHandler onOutput, PassingRun runHere,
                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData,
                  Tag tag) {
  GCancellable* held = cancellable != nullptr ? g_object_ref(cancellable) : nullptr;
  // Where the task's callback runs too.
  auto route = std::make_shared<OutputRoute>(g_main_context_ref_thread_default(),
                                             std::move(onOutput), cancellable);
  Work<RunOutcome> work = [run = std::move(run), held, route,
                           runHere = std::move(runHere)]() mutable {
    const std::string executable = run.executable;
    return outcomeOf(executable, runCancellably(std::move(run), held, [&](HelperRun taken) {
                       Outside::RunOutputHandler pass = [&](RunStream stream,
                                                            std::span<const std::uint8_t> bytes) {
                         route->send(stream, bytes);
                       };
                       return runHere(std::move(taken), std::move(pass));
                     }));
  };
  start(std::move(work), cancellable, callback, userData, tagOf(tag));
}

void runStreaming(HelperRun run, bool separatesErrors, OutputHandler onOutput,
                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData,
                  Outside::RunOutputPieces pieces) {
  PassingRun runHere = [separatesErrors, pieces](HelperRun taken, Outside::RunOutputHandler pass) {
    return awaitHere(
        Outside::runStreaming(std::move(taken), separatesErrors, std::move(pass), pieces),
        std::optional<Outside::RunResult>());
  };
  startPassing(std::move(run), std::move(onOutput), std::move(runHere), cancellable, callback,
               userData, Tag::runStreaming);
}

void runAttached(HelperRun run, Outside::AttachedStreams streams, bool separatesErrors,
                 OutputHandler onOutput, GCancellable* cancellable, GAsyncReadyCallback callback,
                 gpointer userData) {
  // Shared, as the task's work is copyable; whichever way the task goes, they close with it.
  auto handed = std::make_shared<Outside::AttachedStreams>(std::move(streams));
  PassingRun runHere = [handed, separatesErrors](HelperRun taken, Outside::RunOutputHandler pass) {
    return awaitHere(Outside::runAttached(std::move(taken), std::move(*handed), separatesErrors,
                                          std::move(pass)),
                     std::optional<Outside::RunResult>());
  };
  startPassing(std::move(run), std::move(onOutput), std::move(runHere), cancellable, callback,
               userData, Tag::runAttached);
}

std::optional<Outside::RunResult> runAttachedFinish(GAsyncResult* result, GError** error) {
  return finishRun(result, error, tagOf(Tag::runAttached));
}

void signal(std::string id, int signal, GCancellable* cancellable, GAsyncReadyCallback callback,
            gpointer userData) {
  Work<std::optional<bool>> work = [id = std::move(id), signal]() mutable {
    return signalSync(std::move(id), signal);
  };
  start(std::move(work), cancellable, callback, userData, tagOf(Tag::signal));
}

std::optional<bool> signalFinish(GAsyncResult* result, GError** error) {
  auto value = finish<std::optional<bool>>(result, error, tagOf(Tag::signal));
  return value ? *value : std::nullopt;
}

std::optional<bool> signalSync(std::string id, int signal) {
  return awaitHere(Outside::signal(std::move(id), signal), std::optional<bool>());
}

std::optional<Outside::RunResult> runStreamingFinish(GAsyncResult* result, GError** error) {
  return finishRun(result, error, tagOf(Tag::runStreaming));
}

std::optional<Outside::RunResult> runFinish(GAsyncResult* result, GError** error) {
  return finishRun(result, error, tagOf(Tag::run));
}

std::optional<Outside::RunResult> runSync(HelperRun run) {
  return awaitHere(Outside::run(std::move(run)), std::optional<Outside::RunResult>());
}

void cancel(std::string id, GCancellable* cancellable, GAsyncReadyCallback callback,
            gpointer userData) {
  Work<bool> work = [id = std::move(id)]() mutable {
    cancelSync(std::move(id));
    return true;
  };
  start(std::move(work), cancellable, callback, userData, tagOf(Tag::cancel));
}

bool cancelFinish(GAsyncResult* result, GError** error) {
  return finish<bool>(result, error, tagOf(Tag::cancel)).has_value();
}

void cancelSync(std::string id) {
  awaitHere(Outside::cancel(std::move(id)));
}

void read(std::string path, std::int64_t limit, bool tail, GCancellable* cancellable,
          GAsyncReadyCallback callback, gpointer userData) {
  Work<std::optional<Bytes>> work = [path = std::move(path), limit, tail]() mutable {
    return readSync(std::move(path), limit, tail);
  };
  start(std::move(work), cancellable, callback, userData, tagOf(Tag::read));
}

std::optional<Bytes> readFinish(GAsyncResult* result, GError** error) {
  auto value = finish<std::optional<Bytes>>(result, error, tagOf(Tag::read));
  return value ? std::move(*value) : std::nullopt;
}

std::optional<Bytes> readSync(std::string path, std::int64_t limit, bool tail) {
  return awaitHere(Outside::read(std::move(path), limit, tail), std::optional<Bytes>());
}

void list(std::string path, GCancellable* cancellable, GAsyncReadyCallback callback,
          gpointer userData) {
  Work<std::optional<std::vector<HelperFileInfo>>> work = [path = std::move(path)]() mutable {
    return listSync(std::move(path));
  };
  start(std::move(work), cancellable, callback, userData, tagOf(Tag::list));
}

std::optional<std::vector<HelperFileInfo>> listFinish(GAsyncResult* result, GError** error) {
  auto value = finish<std::optional<std::vector<HelperFileInfo>>>(result, error, tagOf(Tag::list));
  return value ? std::move(*value) : std::nullopt;
}

std::optional<std::vector<HelperFileInfo>> listSync(std::string path) {
  return awaitHere(Outside::list(std::move(path)), std::optional<std::vector<HelperFileInfo>>());
}

void stat(std::string path, GCancellable* cancellable, GAsyncReadyCallback callback,
          gpointer userData) {
  Work<std::optional<HelperFileInfo>> work = [path = std::move(path)]() mutable {
    return statSync(std::move(path));
  };
  start(std::move(work), cancellable, callback, userData, tagOf(Tag::stat));
}

std::optional<HelperFileInfo> statFinish(GAsyncResult* result, GError** error) {
  auto value = finish<std::optional<HelperFileInfo>>(result, error, tagOf(Tag::stat));
  return value ? std::move(*value) : std::nullopt;
}

std::optional<HelperFileInfo> statSync(std::string path) {
  return awaitHere(Outside::stat(std::move(path)), std::optional<HelperFileInfo>());
}

void isAvailable(GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
  start(Work<bool>(isAvailableSync), cancellable, callback, userData, tagOf(Tag::isAvailable));
}

bool isAvailableFinish(GAsyncResult* result, GError** error) {
  return finish<bool>(result, error, tagOf(Tag::isAvailable)).value_or(false);
}

bool isAvailableSync() {
  return awaitHere(Outside::isAvailable(), false);
}

void whyNotServed(GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
  start(Work<HelperDiagnosis>(whyNotServedSync), cancellable, callback, userData,
        tagOf(Tag::whyNotServed));
}

std::optional<HelperDiagnosis> whyNotServedFinish(GAsyncResult* result, GError** error) {
  return finish<HelperDiagnosis>(result, error, tagOf(Tag::whyNotServed));
}

HelperDiagnosis whyNotServedSync() {
  HelperDiagnosis unknown;
  unknown.reason = HelperReason::notAnswering;
  return awaitHere(Outside::whyNotServed(), std::move(unknown));
}

void whyNotRun(std::string executable, GCancellable* cancellable, GAsyncReadyCallback callback,
               gpointer userData) {
  Work<HelperDiagnosis> work = [executable = std::move(executable)]() mutable {
    return whyNotRunSync(std::move(executable));
  };
  start(std::move(work), cancellable, callback, userData, tagOf(Tag::whyNotRun));
}

std::optional<HelperDiagnosis> whyNotRunFinish(GAsyncResult* result, GError** error) {
  return finish<HelperDiagnosis>(result, error, tagOf(Tag::whyNotRun));
}

HelperDiagnosis whyNotRunSync(std::string executable) {
  HelperDiagnosis unknown;
  unknown.reason = HelperReason::notAnswering;
  return awaitHere(Outside::whyNotRun(std::move(executable)), std::move(unknown));
}

void toolPaths(GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
  start(Work<std::optional<std::map<std::string, std::string>>>(toolPathsSync), cancellable,
        callback, userData, tagOf(Tag::toolPaths));
}

std::optional<std::map<std::string, std::string>> toolPathsFinish(GAsyncResult* result,
                                                                  GError** error) {
  auto value = finish<std::optional<std::map<std::string, std::string>>>(result, error,
                                                                         tagOf(Tag::toolPaths));
  return value ? std::move(*value) : std::nullopt;
}

std::optional<std::map<std::string, std::string>> toolPathsSync() {
  return awaitHere(Outside::toolPaths(), std::optional<std::map<std::string, std::string>>());
}

}  // namespace OutsideGLib

}  // namespace velmora
