// qt_claude: a Qt 6 window that runs `claude -p PROMPT` through Velmora (in this process, or
// through the helper when sandboxed) and shows what the tool writes as it writes it, with a
// button that cancels the run. Every call goes through OutsideQt: its results come back on this
// thread, so the window is never blocked.
//
//   qt_claude                       the window, until it is closed (claude is looked for on the
//                                   user's login PATH on the host)
//   qt_claude --print-run PROGRAM [--cancel] [--screenshot FILE]
//                                   once the window is shown, presses Run with PROGRAM (named
//                                   claude) as the tool, prints the output's text each time
//                                   output comes and then the status line (what the run ended
//                                   with, or why it did not run), and exits; with --cancel it
//                                   presses Cancel when the first output comes; with
//                                   --screenshot it first saves what the output view shows as
//                                   a PNG image (the test suite runs it so, offscreen)
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "VelmoraOutside/qt/OutsideQt.h"

namespace {

const char kRunId[] = "qt-claude";

// How the window is run: by a person, or by the test suite.
struct Options {
  std::optional<std::string> program;  // the tool, instead of claude on the login PATH
  bool printsRun = false;
  bool cancels = false;
  QString screenshot;
};

// Prints `text` as one line after `what`, its line breaks, quotes and backslashes escaped.
void printText(const char* what, const QString& text) {
  std::string escaped;
  for (const char c : text.toStdString()) {
    if (c == '\n') {
      escaped += "\\n";
    } else {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
  }
  std::printf("%s \"%s\"\n", what, escaped.c_str());
  std::fflush(stdout);
}

class Window : public QWidget {
 public:
  explicit Window(Options options) : options_(std::move(options)) {
    setWindowTitle("Claude, through Velmora");
    resize(560, 420);
    prompt_->setText("Say hello");
    output_->setReadOnly(true);
    output_->setFont(QFont("monospace"));
    cancel_->setEnabled(false);
    run_->setEnabled(false);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(prompt_);
    buttons->addWidget(run_);
    buttons->addWidget(cancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(status_);
    layout->addLayout(buttons);
    layout->addWidget(output_);

    connect(run_, &QPushButton::clicked, this, &Window::startRun);
    connect(cancel_, &QPushButton::clicked, this, [this] { outside_->cancel(kRunId); });
    connect(outside_, &velmora::OutsideQt::output, this, &Window::wrote);
  }

  // Finds the tool, then, with --print-run, presses Run.
  void begin() {
    if (options_.program) {
      found(*options_.program);
      return;
    }
    status_->setText("Looking for claude...");
    outside_->toolPaths().then(this,
                               [this](std::optional<std::map<std::string, std::string>> paths) {
                                 if (!paths) return explain();
                                 const auto claude = paths->find("claude");
                                 if (claude == paths->end())
                                   return setStatus("claude was not found on the host");
                                 found(claude->second);
                               });
  }

 private:
  void found(std::string program) {
    program_ = std::move(program);
    run_->setEnabled(true);
    setStatus(QString("Ready to run %1").arg(QString::fromStdString(program_)));
    if (options_.printsRun) run_->click();
  }

  void startRun() {
    run_->setEnabled(false);  // one run at a time: they share the output
    cancel_->setEnabled(true);
    output_->clear();
    decoder_ = QStringDecoder(QStringDecoder::Utf8);
    setStatus("Running claude...");
    velmora::HelperRun run;
    run.id = kRunId;
    run.executable = program_;
    run.arguments = {"-p", prompt_->text().toStdString()};
    run.timeout = 600;
    // Standard error comes with standard output, as a terminal would show it.
    outside_->runStreaming(std::move(run), /*separatesErrors=*/false)
        .then(this, [this](std::optional<velmora::Outside::RunResult> result) { ran(result); });
  }

  // A piece of the output, added as it comes; a character split between pieces waits in the
  // decoder for its end.
  void wrote(const QString& runId, velmora::RunStream, const QByteArray& bytes) {
    if (runId != kRunId) return;
    output_->moveCursor(QTextCursor::End);
    output_->insertPlainText(decoder_.decode(bytes));
    if (!options_.printsRun) return;
    printText("output", output_->toPlainText());
    if (options_.cancels) cancel_->click();
  }

  void ran(const std::optional<velmora::Outside::RunResult>& result) {
    run_->setEnabled(true);
    cancel_->setEnabled(false);
    if (!result) return explain();
    if (result->stoppedBy == velmora::RunResult::Stop::cancel) {
      setStatus("claude was cancelled");
    } else {
      setStatus(QString("claude ended with status %1")
                    .arg(result->status ? QString::number(*result->status) : "unknown"));
    }
  }

  // Why the helper gave nothing, in the status line.
  void explain() {
    outside_->whyNotServed().then(this, [this](const velmora::HelperDiagnosis& found) {
      setStatus(found.reason == velmora::HelperReason::served
                    ? QString("Refused: not allowed, missing or unreadable")
                    : "Not served: " + QString::fromStdString(found.message()));
    });
  }

  // Shows `text` in the status line; with --print-run, a status that ends the run prints it
  // (and the screenshot) and quits.
  void setStatus(const QString& text) {
    status_->setText(text);
    const bool ends =
        text.startsWith("claude ") || text.startsWith("Refused") || text.startsWith("Not served");
    if (!options_.printsRun || !ends) return;
    if (!options_.screenshot.isEmpty() && !output_->grab().save(options_.screenshot, "PNG"))
      std::fprintf(stderr, "qt_claude: cannot save %s\n", qPrintable(options_.screenshot));
    printText("status", text);
    QApplication::quit();
  }

  Options options_;
  std::string program_;
  QStringDecoder decoder_{QStringDecoder::Utf8};
  velmora::OutsideQt* outside_ = new velmora::OutsideQt(this);
  QLabel* status_ = new QLabel(this);
  QLineEdit* prompt_ = new QLineEdit(this);
  QPushButton* run_ = new QPushButton("Run claude", this);
  QPushButton* cancel_ = new QPushButton("Cancel", this);
  QPlainTextEdit* output_ = new QPlainTextEdit(this);
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  Options options;
  const QStringList arguments = QApplication::arguments();
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--print-run" && i + 1 < arguments.size()) {
      options.printsRun = true;
      options.program = arguments[++i].toStdString();
    } else if (arguments[i] == "--cancel") {
      options.cancels = true;
    } else if (arguments[i] == "--screenshot" && i + 1 < arguments.size()) {
      options.screenshot = arguments[++i];
    } else {
      std::fprintf(stderr,
                   "usage: qt_claude [--print-run PROGRAM [--cancel] [--screenshot FILE]]\n");
      return 2;
    }
  }
  Window window(std::move(options));
  window.show();
  QTimer::singleShot(0, &window, &Window::begin);
  return application.exec();
}
