// OutsideQt: the actions of Outside for a Qt application. Each call returns a QFuture at once;
// the future is finished, and a streaming run's output is signalled, on the thread this object
// lives in, so a continuation attached with the object (or a widget of that thread) as its
// context runs there:
//
//   auto* outside = new velmora::OutsideQt(window);
//   outside->list(velmora::Outside::home()).then(window, [](auto entries) {
//     if (entries) ...  // absent: see whyNotServed()
//   });
//
// The results are those of Outside: absent for any failure. A streaming run hands each piece
// of the tool's output to the signal output() as it arrives, in order, every piece before its
// future is finished. cancel() with a run's id asks the tool to stop (Outside::cancel); the
// run's future then finishes with what the tool ended with. Cancelling a QFuture stops nothing.
//
// Destroying the object drops its reports: no more signals, and its futures not yet finished are
// cancelled; the actions under way go on to their end in the background. Calls are safe from any
// thread. Each action waits on a worker thread of the library's, never on the caller's: up to 64
// at once, and those beyond wait for a worker to be free.
#pragma once

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VelmoraOutside/HelperDiagnosis.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/platform/Bytes.h"

namespace velmora {

class OutsideQt : public QObject {
  Q_OBJECT

 public:
  explicit OutsideQt(QObject* parent = nullptr);
  ~OutsideQt() override;

  // Outside::run.
  QFuture<std::optional<Outside::RunResult>> run(HelperRun run);
  // Outside::runStreaming: the output comes as output(run.id, ...); the result's output is
  // empty.
  QFuture<std::optional<Outside::RunResult>> runStreaming(HelperRun run, bool separatesErrors);
  // Outside::cancel.
  QFuture<void> cancel(std::string id);
  // Outside::toolPaths.
  QFuture<std::optional<std::map<std::string, std::string>>> toolPaths();
  // Outside::read.
  QFuture<std::optional<Bytes>> read(std::string path, std::int64_t limit, bool tail);
  // Outside::list.
  QFuture<std::optional<std::vector<HelperFileInfo>>> list(std::string path);
  // Outside::stat.
  QFuture<std::optional<HelperFileInfo>> stat(std::string path);
  // Outside::isAvailable.
  QFuture<bool> isAvailable();
  // Outside::whyNotServed.
  QFuture<HelperDiagnosis> whyNotServed();

 signals:
  // The next piece of what the streaming run `runId` wrote to `stream` (never empty).
  void output(const QString& runId, velmora::RunStream stream, const QByteArray& bytes);

 private:
  class Reports;

  // `action()`'s result, as a future finished on this object's thread.
  template <typename T>
  QFuture<T> start(std::function<asio::awaitable<T>()> action);

  std::shared_ptr<Reports> reports_;
};

}  // namespace velmora
