// OutsideQt in a process that is not sandboxed: its futures finish, and a streaming run's
// output is signalled, on the object's thread, the output as it arrives and before the run's
// future; a run is cancelled by its id; an object destroyed first cancels its futures.
#include "VelmoraOutside/qt/OutsideQt.h"

#include <stdlib.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/SanitizedBuild.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

class OutsideQtTest : public testing::Test {
 protected:
  void SetUp() override {
    if (SanitizedBuild::underThreadSanitizer()) {
      // Qt hands each report to the object's thread under its own futex-based locks, inside
      // the uninstrumented Qt libraries: the sanitizer would see every report as a race.
      GTEST_SKIP() << "Qt's thread hand-off is invisible to ThreadSanitizer";
    }
    std::string pattern = (fs::temp_directory_path() / "velmora-qt-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  // A stand-in tool named claude in the test's folder, running `script`.
  HelperRun toolRun(const std::string& id, const std::string& script) const {
    const std::string tool = folder_ + "/claude";
    std::ofstream(tool) << "#!/bin/sh\n" << script;
    fs::permissions(tool, fs::perms::owner_all);
    HelperRun run;
    run.id = id;
    run.executable = tool;
    run.timeout = 60;
    return run;
  }

  // Handles this thread's events until `done` holds (at most 30 seconds); whether it does.
  template <typename Done>
  static bool processEventsUntil(Done done) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 30000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
  }

  int argc_ = 1;
  char name_[16] = "velmora_tests";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication application_{argc_, argv_};
  std::string folder_;
};

// What came through the output signal of one run.
struct Pieces {
  std::string output, errors;
  bool onObjectsThread = true;
  bool afterFinish = false;
};

TEST_F(OutsideQtTest, AStreamingRunSignalsItsOutputAsItArrivesAndBeforeItsFutureFinishes) {
  // The tool writes its second line only once the test has seen the first.
  const std::string seenFirst = folder_ + "/seen";
  const HelperRun run = toolRun("qt-stream", "echo one\necho log >&2\nwhile [ ! -e '" + seenFirst +
                                                 "' ]; do sleep 0.05; done\necho two\nexit 4\n");
  OutsideQt outside;
  Pieces pieces;
  QFuture<std::optional<Outside::RunResult>> future;
  bool runningAtFirstPiece = false;
  QObject::connect(&outside, &OutsideQt::output,
                   [&](const QString& id, RunStream stream, const QByteArray& bytes) {
                     EXPECT_EQ(id, "qt-stream");
                     pieces.onObjectsThread &= QThread::currentThread() == outside.thread();
                     pieces.afterFinish |= future.isFinished();
                     (stream == RunStream::output ? pieces.output : pieces.errors) +=
                         bytes.toStdString();
                     if (pieces.output == "one\n" && !fs::exists(seenFirst)) {
                       runningAtFirstPiece = !future.isFinished();
                       std::ofstream{seenFirst};
                     }
                   });
  // Called from another thread: the reports still come on the object's.
  std::thread([&] { future = outside.runStreaming(run, /*separatesErrors=*/true); }).join();
  ASSERT_TRUE(processEventsUntil([&] { return future.isFinished(); }));
  EXPECT_TRUE(runningAtFirstPiece);
  ASSERT_EQ(future.resultCount(), 1);
  const auto result = future.result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 4);
  EXPECT_TRUE(result->output.empty());
  EXPECT_EQ(pieces.output, "one\ntwo\n");
  EXPECT_EQ(pieces.errors, "log\n");
  EXPECT_TRUE(pieces.onObjectsThread);
  EXPECT_FALSE(pieces.afterFinish);
}

TEST_F(OutsideQtTest, CancellingARunByItsIdStopsTheToolAndFinishesItsFuture) {
  const HelperRun run = toolRun("qt-cancel", "echo started\nexec sleep 60\n");
  OutsideQt outside;
  const auto future = outside.runStreaming(run, /*separatesErrors=*/false);
  QFuture<void> cancelled;
  QObject::connect(&outside, &OutsideQt::output, [&] {
    if (!cancelled.isValid()) cancelled = outside.cancel("qt-cancel");
  });
  ASSERT_TRUE(processEventsUntil([&] { return future.isFinished(); }));
  ASSERT_TRUE(cancelled.isValid());
  EXPECT_TRUE(processEventsUntil([&] { return cancelled.isFinished(); }));
  const auto result = future.result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stoppedBy, RunResult::Stop::cancel);
  EXPECT_EQ(result->endedBySignal, true);
}

// `future`, noting in `onThread` whether it was finished on `thread`: a continuation without a
// context runs where its future was finished.
template <typename T>
QFuture<T> notingThread(QFuture<T> future, QThread* thread, bool& onThread) {
  return future.then([thread, &onThread](T value) {
    onThread &= QThread::currentThread() == thread;
    return value;
  });
}

TEST_F(OutsideQtTest, EachActionGivesTheFacadesResultOnTheObjectsThread) {
  OutsideQt outside;
  bool onObjectsThread = true;
  auto listed = notingThread(outside.list(Outside::home()), outside.thread(), onObjectsThread);
  // Outside the real home: refused.
  auto refused = notingThread(outside.stat("/etc/passwd"), outside.thread(), onObjectsThread);
  auto available = notingThread(outside.isAvailable(), outside.thread(), onObjectsThread);
  auto diagnosis = notingThread(outside.whyNotServed(), outside.thread(), onObjectsThread);
  ASSERT_TRUE(processEventsUntil([&] {
    return listed.isFinished() && refused.isFinished() && available.isFinished() &&
           diagnosis.isFinished();
  }));
  EXPECT_TRUE(listed.result());
  EXPECT_FALSE(refused.result());
  EXPECT_TRUE(available.result());
  EXPECT_EQ(diagnosis.result().reason, HelperReason::served);
  EXPECT_TRUE(onObjectsThread);
}

TEST_F(OutsideQtTest, DestroyingTheObjectCancelsTheFuturesItHasNotFinished) {
  auto outside = std::make_unique<OutsideQt>();
  const auto run = outside->run(toolRun("qt-gone", "sleep 0.2\necho late\n"));
  outside.reset();
  ASSERT_TRUE(processEventsUntil([&] { return run.isFinished(); }));
  EXPECT_TRUE(run.isCanceled());
  EXPECT_EQ(run.resultCount(), 0);
}

}  // namespace

}  // namespace velmora
