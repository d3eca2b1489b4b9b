#include "VelmoraOutside/qt/OutsideQt.h"

#include <QMetaObject>
#include <QPromise>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <mutex>
#include <span>
#include <utility>

#include "VelmoraOutside/WorkerPool.h"
#include "VelmoraOutside/platform/NeverDestroyed.h"

namespace velmora {

// Where an OutsideQt's reports go: its thread, as long as the object lives.
class OutsideQt::Reports {
 public:
  explicit Reports(QObject* to) : to_(to) {}

  // Runs `report` on the object's thread, after the reports sent before; never once the object
  // is destroyed.
  template <typename Report>
  void send(Report report) {
    std::lock_guard held(lock_);
    if (to_ != nullptr) QMetaObject::invokeMethod(to_, std::move(report), Qt::QueuedConnection);
  }

  // Sends nothing from now on (the object is going); reports already sent are dropped with it.
  void close() {
    std::lock_guard held(lock_);
    to_ = nullptr;
  }

 private:
  std::mutex lock_;
  QObject* to_;  // guarded by lock_
};

namespace {

// The threads the actions wait on; never destroyed, so that exiting does not wait for a run.
WorkerPool& workers() {
  static NeverDestroyed<WorkerPool> pool(std::string("Velmora Qt"), 64, std::chrono::seconds(10));
  return *pool;
}

}  // namespace

OutsideQt::OutsideQt(QObject* parent)
    : QObject(parent), reports_(std::make_shared<Reports>(this)) {}

OutsideQt::~OutsideQt() {
  reports_->close();
}

template <typename T>
QFuture<T> OutsideQt::start(std::function<asio::awaitable<T>()> action) {
  auto promise = std::make_shared<QPromise<T>>();
  promise->start();
  QFuture<T> future = promise->future();
  workers().submit([action = std::move(action), promise, reports = reports_] {
    asio::io_context loop;
    asio::co_spawn(loop, action(), [&](std::exception_ptr error, auto... value) {
      reports->send([promise, error, ... value = std::move(value)]() mutable {
        if (error) {
          promise->setException(error);
        } else if constexpr (sizeof...(value) > 0) {
          promise->addResult(std::move(value)...);
        }
        promise->finish();
      });
    });
    loop.run();
  });
  return future;
}

QFuture<std::optional<Outside::RunResult>> OutsideQt::run(HelperRun run) {
  return start<std::optional<Outside::RunResult>>(
      [run = std::move(run)] { return Outside::run(run); });
}

QFuture<std::optional<Outside::RunResult>> OutsideQt::runStreaming(HelperRun run,
                                                                   bool separatesErrors) {
  const QString id = QString::fromStdString(run.id);
  return start<std::optional<Outside::RunResult>>(
      [this, run = std::move(run), separatesErrors, id, reports = reports_] {
        // Called on the worker's loop; each piece reaches the signal only while this lives.
        Outside::RunOutputHandler pass = [this, id, reports](RunStream stream,
                                                             std::span<const std::uint8_t> bytes) {
          QByteArray piece(reinterpret_cast<const char*>(bytes.data()),
                           static_cast<qsizetype>(bytes.size()));
          reports->send([this, id, stream, piece] { emit output(id, stream, piece); });
        };
        return Outside::runStreaming(run, separatesErrors, std::move(pass));
      });
}

QFuture<void> OutsideQt::cancel(std::string id) {
  return start<void>([id = std::move(id)] { return Outside::cancel(id); });
}

QFuture<std::optional<std::map<std::string, std::string>>> OutsideQt::toolPaths() {
  return start<std::optional<std::map<std::string, std::string>>>(Outside::toolPaths);
}

QFuture<std::optional<Bytes>> OutsideQt::read(std::string path, std::int64_t limit, bool tail) {
  return start<std::optional<Bytes>>(
      [path = std::move(path), limit, tail] { return Outside::read(path, limit, tail); });
}

QFuture<std::optional<std::vector<HelperFileInfo>>> OutsideQt::list(std::string path) {
  return start<std::optional<std::vector<HelperFileInfo>>>(
      [path = std::move(path)] { return Outside::list(path); });
}

QFuture<std::optional<HelperFileInfo>> OutsideQt::stat(std::string path) {
  return start<std::optional<HelperFileInfo>>(
      [path = std::move(path)] { return Outside::stat(path); });
}

QFuture<bool> OutsideQt::isAvailable() {
  return start<bool>(Outside::isAvailable);
}

QFuture<HelperDiagnosis> OutsideQt::whyNotServed() {
  return start<HelperDiagnosis>(Outside::whyNotServed);
}

}  // namespace velmora
