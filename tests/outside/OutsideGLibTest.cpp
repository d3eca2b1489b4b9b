// OutsideGLib in a process that is not sandboxed: GIO's calling conventions (the callback on
// the caller's main context, exactly once; cancellation; the finish calls), and the blocking
// forms.
#include "VelmoraOutside/glib/OutsideGLib.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Pipes.h"
#include "support/StandInTools.h"

namespace velmora {

namespace {

// One asynchronous call made on a thread with its own thread-default main context, which runs
// until the callback has run: what the callback saw.
struct Completion {
  // Tests check this before they use `result`, which stays null if the callback never ran.
  int calls = 0;
  bool onCallingThread = false;
  // Carries a reference taken in the callback; the test that receives it has to release it after
  // the finish call.
  GAsyncResult* result = nullptr;  // held
};

class OutsideGLibTest : public testing::Test {
 protected:
  // Runs `call` on a new thread whose thread-default main context is a new one, iterating it
  // until the callback has run once, then a little longer to see that it runs only once.
  template <typename Call>
  Completion complete(Call call) {
    // Written by the new thread and read only after the join, so it needs no lock.
    Completion completion;
    std::thread caller([&] {
      GMainContext* context = g_main_context_new();
      // GIO delivers a callback on the context that is the thread's default when the call starts,
      // so this has to come before `call`.
      g_main_context_push_thread_default(context);
      struct Seen {
        Completion* completion;
        std::thread::id thread;
      } seen{&completion, std::this_thread::get_id()};
      // `seen` lives on this thread's stack and is passed as the callback's data, so the thread
      // must keep iterating until the callback has used it. The plus sign turns the lambda into
      // the plain function pointer that GIO takes.
      call(
          +[](GObject*, GAsyncResult* result, gpointer data) {
            auto* observed = static_cast<Seen*>(data);
            ++observed->completion->calls;
            observed->completion->onCallingThread = std::this_thread::get_id() == observed->thread;
            // GIO's own reference may be dropped once the callback returns, and the finish call
            // comes later, on the test's thread.
            observed->completion->result = G_ASYNC_RESULT(g_object_ref(result));
          },
          &seen);
      // Thirty seconds in microseconds, on a clock that does not jump when the system time is
      // changed.
      const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
      while (completion.calls == 0 && g_get_monotonic_time() < deadline)
        g_main_context_iteration(context, TRUE);
      // Dispatches what is already waiting, without blocking. A second callback queued by mistake
      // would run here and raise the count to 2.
      while (g_main_context_iteration(context, FALSE)) {
      }
      // Has to happen on the thread that pushed the context, and before the reference to it is
      // given up.
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    caller.join();
    return completion;
  }
};

TEST_F(OutsideGLibTest, ListsOnTheCallersContextAsTheBlockingFormDoes) {
  const std::string home = Outside::home();
  const auto done = complete([&](GAsyncReadyCallback callback, gpointer data) {
    OutsideGLib::list(home, nullptr, callback, data);
  });
  ASSERT_EQ(done.calls, 1);
  EXPECT_TRUE(done.onCallingThread);
  GError* error = nullptr;
  const auto entries = OutsideGLib::listFinish(done.result, &error);
  g_object_unref(done.result);
  EXPECT_EQ(error, nullptr);
  ASSERT_TRUE(entries);
  // The blocking form serves as the reference, so the test needs to know nothing about what the
  // home folder holds.
  EXPECT_EQ(entries, OutsideGLib::listSync(home));
}

TEST_F(OutsideGLibTest, AFailureIsAnAbsentResultWithoutError) {
  // Outside the real home: refused by the policy.
  const auto done = complete([&](GAsyncReadyCallback callback, gpointer data) {
    OutsideGLib::stat("/etc/passwd", nullptr, callback, data);
  });
  ASSERT_EQ(done.calls, 1);
  GError* error = nullptr;
  // A refusal shows only as an absent value. The error stays null and is kept for cases such as
  // cancellation, so callers have to check the value itself.
  EXPECT_FALSE(OutsideGLib::statFinish(done.result, &error));
  g_object_unref(done.result);
  EXPECT_EQ(error, nullptr);
  EXPECT_FALSE(OutsideGLib::statSync("/etc/passwd"));
}

TEST_F(OutsideGLibTest, ACancelledCallCompletesWithTheCancelledError) {
  GCancellable* cancellable = g_cancellable_new();
  // Cancelled before the call starts, so the outcome does not depend on how fast the read is. The
  // callback must still run, once.
  g_cancellable_cancel(cancellable);
  const auto done = complete([&](GAsyncReadyCallback callback, gpointer data) {
    OutsideGLib::read(Outside::home() + "/.profile", 100, false, cancellable, callback, data);
  });
  ASSERT_EQ(done.calls, 1);
  GError* error = nullptr;
  EXPECT_FALSE(OutsideGLib::readFinish(done.result, &error));
  g_object_unref(done.result);
  // Fatal when there is no error, because the lines below use it and free it.
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  g_error_free(error);
  g_object_unref(cancellable);
}

// A streaming run hands its output to the caller's main context, each stream apart and in
// order, all of it before the callback.
TEST_F(OutsideGLibTest, AStreamingRunHandsItsOutputOnTheCallersContextBeforeTheCallback) {
  std::string folder = (std::filesystem::temp_directory_path() / "velmora-glib-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so afterwards `folder` holds the real
  // path.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::string tool = folder + "/claude";
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is run. The pause puts the second output line well after the first, so output arrives while
  // the run is still going.
  std::ofstream(tool) << "#!/bin/sh\necho one\necho log >&2\nsleep 0.2\necho two\nexit 4\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  HelperRun run;
  run.id = "glib-stream";
  run.executable = tool;
  run.timeout = 60;

  struct Seen {
    std::string output, errors;
    bool onCallingThread = true;
    std::thread::id thread;
  };
  auto seen = std::make_shared<Seen>();
  // The callback, noting that it has run before it passes the result on.
  struct Forward {
    GAsyncReadyCallback callback = nullptr;
    gpointer data = nullptr;
    bool ran = false;
    bool outputAfter = false;
  } forward;
  const auto done = complete([&](GAsyncReadyCallback callback, gpointer data) {
    // The thread is made inside complete(), so its id can only be taken here, before any output
    // can arrive.
    seen->thread = std::this_thread::get_id();
    forward.callback = callback;
    forward.data = data;
    OutsideGLib::runStreaming(
        run, /*separatesErrors=*/true,
        [seen, &forward](RunStream stream, const Bytes& bytes) {
          // Once true, this stays true, so a single piece of output after the callback is enough
          // to fail the test. The thread check below gathers its result the same way.
          forward.outputAfter |= forward.ran;
          seen->onCallingThread &= std::this_thread::get_id() == seen->thread;
          (stream == RunStream::output ? seen->output : seen->errors) += textOf(bytes);
        },
        nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer forwardTo) {
          auto* to = static_cast<Forward*>(forwardTo);
          // Set before the result is passed on, so output arriving at any time from here on counts
          // as late.
          to->ran = true;
          to->callback(source, result, to->data);
        },
        &forward);
  });
  ASSERT_EQ(done.calls, 1);
  EXPECT_TRUE(done.onCallingThread);
  GError* error = nullptr;
  const auto result = OutsideGLib::runStreamingFinish(done.result, &error);
  g_object_unref(done.result);
  EXPECT_EQ(error, nullptr);
  ASSERT_TRUE(result);
  // A tool that exits with a non-zero status is still a completed run: the status is in the
  // result, and no error is set.
  EXPECT_EQ(result->status, 4);
  // The output went to the handler piece by piece and is not gathered a second time in the result.
  EXPECT_TRUE(result->output.empty());
  EXPECT_EQ(seen->output, "one\ntwo\n");
  EXPECT_EQ(seen->errors, "log\n");
  EXPECT_TRUE(seen->onCallingThread);
  EXPECT_FALSE(forward.outputAfter);
  std::filesystem::remove_all(folder);
}

// An attached run's tool writes into the caller's pipe while the callback waits; a signal by id,
// GIO's way or blocking, reaches it.
TEST_F(OutsideGLibTest, AnAttachedRunWritesIntoTheCallersPipeAndASignalReachesIt) {
  std::string folder = (std::filesystem::temp_directory_path() / "velmora-glib-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::string tool = folder + "/yt-dlp";
  std::ofstream(tool) << StandInTools::downloaderScript();
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  HelperRun run;
  run.id = "glib-attached";
  run.executable = tool;
  run.timeout = 60;

  // The two answers differ: false says that no run has this id, an absent value that the request
  // was not carried out. SIGSEGV gets the latter even though "glib-attached" has not started yet.
  EXPECT_EQ(OutsideGLib::signalSync("glib-none", SIGINT), false);
  EXPECT_EQ(OutsideGLib::signalSync("glib-attached", SIGSEGV), std::nullopt);
  auto output = Pipes::make();
  StandInTools::Download download;
  // Reads on its own thread because complete() below blocks until the run has ended, and the run
  // is meant to end through the signal sent from here.
  std::thread reader([&] {
    download = StandInTools::interruptDownload(output.read.get(), [&] {
      // A second complete() inside the first: the signal gets its own thread and context, while
      // the outer one is still iterating for the run.
      const auto sent = complete([&](GAsyncReadyCallback callback, gpointer data) {
        OutsideGLib::signal("glib-attached", SIGINT, nullptr, callback, data);
      });
      const auto found = OutsideGLib::signalFinish(sent.result, nullptr);
      g_object_unref(sent.result);
      return found == std::optional<bool>(true);
    });
  });
  std::string captured;
  const auto done = complete([&](GAsyncReadyCallback callback, gpointer data) {
    OutsideGLib::runAttached(
        run, Outside::AttachedStreams{{}, std::move(output.write), {}}, /*separatesErrors=*/false,
        [&](RunStream, const Bytes& bytes) { captured += textOf(bytes); }, nullptr, callback, data);
  });
  // `download` is written by the reader thread, so it may be looked at only after this.
  reader.join();
  ASSERT_EQ(done.calls, 1);
  EXPECT_TRUE(done.onCallingThread);
  GError* error = nullptr;
  const auto result = OutsideGLib::runAttachedFinish(done.result, &error);
  g_object_unref(done.result);
  EXPECT_EQ(error, nullptr);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
  // Output that goes straight into the caller's pipe must not also reach the handler.
  EXPECT_EQ(captured, "");
  EXPECT_EQ(download.progressLines, 3);
  EXPECT_TRUE(download.interrupted);
  EXPECT_EQ(download.lastLine, StandInTools::kDownloaderFinalLine);
  EXPECT_TRUE(download.ended);
  std::filesystem::remove_all(folder);
}

TEST_F(OutsideGLibTest, AStreamingRunCanHandOnWholeLines) {
  std::string folder = (std::filesystem::temp_directory_path() / "velmora-glib-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::string tool = folder + "/claude";
  // A line written in two pieces, then a stream ending without a line end.
  std::ofstream(tool) << "#!/bin/sh\nprintf '{\"a\":'\nsleep 0.3\nprintf '1}\\nrest'\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  HelperRun run;
  run.id = "glib-lines";
  run.executable = tool;
  run.timeout = 60;
  auto calls = std::make_shared<std::vector<std::string>>();
  const auto done = complete([&](GAsyncReadyCallback callback, gpointer data) {
    OutsideGLib::runStreaming(
        run, /*separatesErrors=*/false,
        [calls](RunStream, const Bytes& bytes) { calls->push_back(std::string(textOf(bytes))); },
        nullptr, callback, data, Outside::RunOutputPieces::wholeLines);
  });
  ASSERT_EQ(done.calls, 1);
  GError* error = nullptr;
  const auto result = OutsideGLib::runStreamingFinish(done.result, &error);
  g_object_unref(done.result);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
  // The second write of the script, "1}\nrest", is cut at its line end: the first half completes
  // the waiting "{\"a\":", and "rest" comes out when the stream ends. Handed on as they arrive,
  // the pieces would not match these lines.
  EXPECT_EQ(*calls, (std::vector<std::string>{"{\"a\":1}\n", "rest"}));
  std::filesystem::remove_all(folder);
}

TEST_F(OutsideGLibTest, NotSandboxedEveryThingIsServed) {
  EXPECT_TRUE(OutsideGLib::isAvailableSync());
  // `served` is itself one of the reasons, so the question has an answer, with a message of its
  // own, even when nothing is wrong.
  EXPECT_EQ(OutsideGLib::whyNotServedSync().reason, HelperReason::served);
  const auto done = complete([&](GAsyncReadyCallback callback, gpointer data) {
    OutsideGLib::whyNotServed(nullptr, callback, data);
  });
  ASSERT_EQ(done.calls, 1);
  const auto found = OutsideGLib::whyNotServedFinish(done.result, nullptr);
  g_object_unref(done.result);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->message(), "requests are served in this process");
}

}  // namespace

}  // namespace velmora
