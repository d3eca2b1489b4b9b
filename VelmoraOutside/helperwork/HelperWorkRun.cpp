// The tool runner: HelperWork::run starts one allowed tool, feeds it its input, waits for its end
// or its time limit without holding a thread, and gives its status and the start of what it
// wrote; HelperWork::cancel asks a run to stop by its id.
//
// A run waits for its child on its caller's executor. The writing of its input works on a strand
// of its own, which the run's end joins to stop it; the handlers of a time limit and of a stop's
// grace touch only the child. The only state shared between runs is the table `running`.
//
// Stopping: the time limit and cancel ask the tool's whole process group to stop (SIGTERM) and
// kill it (SIGKILL) stopGrace later if the tool has not ended by then. When the tool itself has
// ended, whatever is left of its group is killed at once, before the run answers: nothing the
// tool started outlives the run (apart from processes that left its group). Both happen only
// while the tool is unreaped, so they never reach a group that has taken over its number.
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "VelmoraOutside/helperwork/HelperPolicy.h"
#include "VelmoraOutside/helperwork/HelperWork.h"
#include "VelmoraOutside/helperwork/TaskPool.h"
#include "VelmoraOutside/messages/Unicode.h"
#include "VelmoraOutside/platform/DescriptorKind.h"
#include "VelmoraOutside/platform/FileWrites.h"
#include "VelmoraOutside/platform/Locked.h"
#include "VelmoraOutside/platform/NeverDestroyed.h"
#include "VelmoraOutside/platform/Process.h"
#include "VelmoraOutside/platform/SignalNumber.h"
#include "VelmoraOutside/platform/TemporaryFile.h"

namespace velmora {

namespace HelperWork {
namespace {

using Feed = asio::local::stream_protocol::socket;
using Stop = RunResult::Stop;

// A launched tool, and what first asked it to stop.
struct Tool {
  explicit Tool(Process launched) : process(std::move(launched)) {}

  // Notes `reason` unless something asked before.
  void noteStop(Stop reason) {
    int none = kNotStopped;
    stoppedBy.compare_exchange_strong(none, static_cast<int>(reason));
  }
  std::optional<Stop> firstStop() const {
    const int reason = stoppedBy.load();
    if (reason == kNotStopped) return std::nullopt;
    return static_cast<Stop>(reason);
  }

  static constexpr int kNotStopped = -1;
  Process process;
  std::atomic<int> stoppedBy{kNotStopped};
};

// The tool of the latest run launched under each id, by run id in canonical form (ids that are
// canonically equivalent name the same run), until that run ends. A run takes out only its own
// entry: an earlier run under the same id that ends later leaves the later one's in place.
using Table = std::map<std::string, std::shared_ptr<Tool>>;

Locked<Table>& running() {
  // Never destroyed: runs may still be ending while the process exits.
  static NeverDestroyed<Locked<Table>> table(Table{});
  return *table;
}

// The tool filed under `id`, or none.
std::shared_ptr<Tool> filedUnder(const std::string& id) {
  const std::string key = Unicode::canonical(id);
  return running().with([&](const Table& table) -> std::shared_ptr<Tool> {
    auto entry = table.find(key);
    return entry == table.end() ? nullptr : entry->second;
  });
}

// The runs filed now, whatever their ids.
std::atomic<std::size_t> filedRuns{0};

// Files `process` under `id`, replacing whatever was filed under it, and takes it out again when
// it goes away unless another run's process has replaced it by then.
class Filed {
 public:
  Filed(const std::string& id, std::shared_ptr<Tool> process)
      : id_(Unicode::canonical(id)), process_(std::move(process)) {
    running().with([&](Table& table) { table[id_] = process_; });
    ++filedRuns;
  }
  ~Filed() {
    --filedRuns;
    std::shared_ptr<Tool> taken = running().with([&](Table& table) {
      std::shared_ptr<Tool> entryProcess;
      auto entry = table.find(id_);
      if (entry == table.end() || entry->second != process_) return entryProcess;
      entryProcess = std::move(entry->second);
      table.erase(entry);
      return entryProcess;
    });  // released after the lock
  }
  Filed(const Filed&) = delete;
  Filed& operator=(const Filed&) = delete;

 private:
  const std::string id_;
  const std::shared_ptr<Tool> process_;
};

// Notes `reason` and asks the child's group to stop (SIGTERM) and kills it (SIGKILL) after
// stopGrace unless the child has been reaped by then. Returns at once; may be called on any
// thread.
void stop(const std::shared_ptr<Tool>& process, Stop reason) {
  process->noteStop(reason);
  process->process.terminate();
  // On the shared pool, which outlives every run, whatever executor the run itself uses.
  auto timer = std::make_shared<asio::steady_timer>(TaskPool::shared(), stopGrace);
  timer->async_wait([timer, child = std::weak_ptr<Tool>(process)](const asio::error_code& error) {
    if (error) return;
    if (auto held = child.lock()) held->process.kill();
  });
}

// `seconds` as the timer takes it: zero or less (or not a number) is at once, and a limit of
// more than a hundred years is a hundred years, which the clock can still hold.
std::chrono::nanoseconds limitOf(double seconds) {
  constexpr double kLongest = 100.0 * 365 * 24 * 60 * 60;
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::min(seconds, kLongest)));
}

// Arms `timer` for a run's time limit: when it passes, the child, if the run still holds it, is
// stopped. The handler touches nothing but the child, so it may run on any thread, and it never
// reaches another process.
void armTimeLimit(asio::steady_timer& timer, std::weak_ptr<Tool> process, double seconds) {
  timer.expires_after(limitOf(seconds));
  timer.async_wait([process = std::move(process)](const asio::error_code& error) {
    if (error) return;
    if (auto child = process.lock()) stop(child, Stop::timeLimit);
  });
}

// The writing of a run's input and, once it is written, the run's time limit. Used only on its
// own strand, so that the child's end can stop a writing that is still going on; the handlers
// hold it while they wait, but not the child.
struct Feeding {
  Feeding(const asio::any_io_executor& executor, Feed childInput, Bytes bytes,
          std::weak_ptr<Tool> child, double seconds)
      : strand(asio::make_strand(executor)),
        feed(std::move(childInput)),
        input(std::move(bytes)),
        timer(strand),
        process(std::move(child)),
        timeout(seconds) {}

  asio::strand<asio::any_io_executor> strand;
  Feed feed;    // this side of the child's standard input; open while the input is written
  Bytes input;  // what is written to `feed`
  asio::steady_timer timer;
  std::weak_ptr<Tool> process;
  double timeout;
  bool ended = false;  // the child has ended: the time limit is no longer armed
};

// Writes all of the input, closes this side so that the child reads end of input, then arms the
// time limit. A child that closes its input or ends before taking all of it ends the writing
// there: the feed never raises SIGPIPE (Process::InputChannel).
void feedInput(const std::shared_ptr<Feeding>& feeding) {
  asio::async_write(
      feeding->feed, asio::buffer(feeding->input),
      asio::bind_executor(feeding->strand, [feeding](const asio::error_code&, std::size_t) {
        asio::error_code ignored;
        feeding->feed.close(ignored);
        if (!feeding->ended) {
          armTimeLimit(feeding->timer, feeding->process, feeding->timeout);
        }
      }));
}

// Once the child has ended: disarms the time limit and gives up input still being written (when
// another process holds the child's input open without reading it). Runs on the feeding's strand.
asio::awaitable<void> stopFeeding(std::shared_ptr<Feeding> feeding) {
  feeding->ended = true;
  feeding->timer.cancel();
  asio::error_code ignored;
  feeding->feed.close(ignored);
  co_return;
}

// Waits for the child's end without holding a thread, then reaps it (killing the rest of its
// group) and gives its status.
asio::awaitable<std::optional<int>> endOf(Process& process) {
  UniqueFd handle = process.watchEnd();
  if (handle) {
    asio::posix::stream_descriptor watch(co_await asio::this_coro::executor);
    asio::error_code error;
    watch.assign(handle.get(), error);
    if (!error) {
      handle.release();  // `watch` closes it
      co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, error));
    }
  }
  // When the end cannot be watched, reaping waits for it instead.
  co_return process.reap();
}

// Waits for a launched tool's end and gives its status, as endOf does.
using EndWait = std::function<asio::awaitable<std::optional<int>>(std::shared_ptr<Tool>)>;

// Launches the child, files it under the run's id (and hands it to `stopper`, if any), feeds it
// its input, arms its time limit and waits for its end through `awaitEnd`; how the child ended
// (all but the output), or absent when it was not launched. `channel` carries the child's input
// when the run has input, which is moved out of `run`; `handed` holds the descriptors handed to
// the child and `childEnds` the child's ends of its output pipes, all closed here as soon as it
// holds them.
asio::awaitable<std::optional<RunResult>> launchAndWait(
    HelperRun& run, const Process::Options& options, std::optional<Process::InputChannel> channel,
    AttachedStreams handed, std::vector<UniqueFd> childEnds, const EndWait& awaitEnd,
    RunStopper* stopper) {
  const auto executor = co_await asio::this_coro::executor;
  Feed feed(executor);
  if (channel) {
    asio::error_code error;
    feed.assign(asio::local::stream_protocol(), channel->feed.get(), error);
    if (error) co_return std::nullopt;
    channel->feed.release();  // `feed` closes it
  }

  auto child = Process::spawn(options);
  // The child holds its own ends of its input and output, and its handed streams, now.
  channel.reset();
  handed = AttachedStreams{};
  childEnds.clear();
  if (!child) co_return std::nullopt;
  auto process = std::make_shared<Tool>(std::move(*child));
  const Filed filed(run.id, process);
  if (stopper != nullptr) {
    stopper->attach([held = std::weak_ptr<Tool>(process)] {
      if (auto tool = held.lock()) stop(tool, Stop::cancel);
    });
  }

  std::optional<int> status;
  if (!run.input) {
    asio::steady_timer timer(executor);
    armTimeLimit(timer, process, run.timeout);
    status = co_await awaitEnd(process);
    timer.cancel();
  } else {
    auto feeding = std::make_shared<Feeding>(executor, std::move(feed), std::move(*run.input),
                                             process, run.timeout);
    asio::dispatch(feeding->strand, [feeding] { feedInput(feeding); });
    status = co_await awaitEnd(process);
    // Stopped before the run ends, so that the feed is closed by then.
    co_await asio::co_spawn(feeding->strand, stopFeeding(feeding), asio::use_awaitable);
  }
  if (!status) co_return std::nullopt;
  RunResult ending;
  ending.status = static_cast<std::int32_t>(*status);
  ending.endedBySignal = process->process.endedBySignal();
  ending.stoppedBy = process->firstStop();
  co_return ending;
}

// What a run's tool is started with: its options, the pipes its captured output goes to, the
// files (spools) the run copies that output to (removed, on every way out, when they go away),
// the channel of its input and the descriptors handed to it.
struct Setup {
  Process::Options options;
  std::optional<TemporaryFile> output;  // absent when standard output is handed
  std::optional<TemporaryFile> errors;  // when standard error is captured in a file of its own
  std::optional<Process::OutputChannel> outputPipe;  // with `output`
  std::optional<Process::OutputChannel> errorsPipe;  // with `errors`
  RunStream errorsStream = RunStream::errors;        // how what `errors` holds is told
  std::optional<Process::InputChannel> channel;
  AttachedStreams handed;
};

// Whether `fd`, when handed, may become a tool's standard stream.
bool mayBeHanded(const UniqueFd& fd) {
  return !fd || DescriptorKind::of(fd.get()) != DescriptorKind::Kind::other;
}

// The setup of `run`, or absent when it is refused or cannot be made. With `separatesErrors`,
// standard error goes to a file of its own (unless it is discarded). `handed` streams go to the
// tool as they are.
std::optional<Setup> setUp(const HelperRun& run, bool separatesErrors,
                           AttachedStreams handed = {}) {
  if (!HelperPolicy::allowsRun(run.executable)) return std::nullopt;
  if ((handed.input && run.input) || !mayBeHanded(handed.input) || !mayBeHanded(handed.output) ||
      !mayBeHanded(handed.errors)) {
    return std::nullopt;
  }
  Setup setup;
  setup.options.executable = run.executable;
  setup.options.arguments = run.arguments;
  setup.options.directory = run.directory;
  setup.options.environment = run.environment;

  if (handed.output) {
    setup.options.output = handed.output.get();
  } else {
    auto output = TemporaryFile::create("velmora-run-");
    setup.outputPipe = Process::outputChannel();
    if (!output || !setup.outputPipe) return std::nullopt;
    setup.output.emplace(std::move(*output));
    setup.options.output = setup.outputPipe->child.get();
  }
  if (handed.errors) {
    setup.options.errors = handed.errors.get();
  } else if (run.discardsErrors.value_or(false)) {
    setup.options.errors = -1;
  } else if (separatesErrors || !setup.output) {
    auto errors = TemporaryFile::create("velmora-run-");
    setup.errorsPipe = Process::outputChannel();
    if (!errors || !setup.errorsPipe) return std::nullopt;
    setup.errors.emplace(std::move(*errors));
    setup.options.errors = setup.errorsPipe->child.get();
    setup.errorsStream = separatesErrors ? RunStream::errors : RunStream::output;
  } else {
    setup.options.errors = setup.outputPipe->child.get();
  }

  if (handed.input) {
    setup.options.input = handed.input.get();
    setup.options.terminal =
        DescriptorKind::of(handed.input.get()) == DescriptorKind::Kind::terminal;
  } else if (run.input) {
    setup.channel = Process::inputChannel();
    if (!setup.channel) return std::nullopt;
    setup.options.input = setup.channel->child.get();
  }
  setup.handed = std::move(handed);
  return setup;
}

// ---- Spooling --------------------------------------------------------------------------------

// One of the tool's output pipes, copied into its file (the spool) by `spool`. Used only on the
// run's executor, which runs one handler at a time.
struct Spool {
  Spool(const asio::any_io_executor& executor, UniqueFd reader, int spoolFile)
      : pipe(executor), file(spoolFile), room(executor), finished(executor) {
    asio::error_code error;
    pipe.assign(reader.get(), error);
    if (!error) reader.release();  // `pipe` closes it
    // Reads after the tool's end must give what the pipe holds and never wait for more.
    pipe.non_blocking(true, error);
  }

  asio::posix::stream_descriptor pipe;
  int file;
  std::uint64_t written = 0;  // what the file holds
  std::uint64_t taken = 0;    // what of it the reader has taken (a streaming run's listener)
  // The most the file may hold, and the most it may hold ahead of the reader.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t ahead = std::numeric_limits<std::uint64_t>::max();
  // Called once when the tool writes more than `limit`; what it writes from then on is dropped.
  std::function<void()> overflows;
  bool toolEnded = false;  // from then on only what the pipe holds is read
  bool dropping = false;   // what is read is dropped
  bool done = false;
  asio::steady_timer room;      // cancelled when the reader has taken some, or on dropping
  asio::steady_timer finished;  // cancelled once `done`

  // Wakes spool() when it waits for room.
  void makeRoom() { room.cancel(); }
  // After the reader has taken more: empties the file once the reader has taken all it holds,
  // so that the file holds no more than what waits for the reader, and wakes spool().
  void handedOn() {
    if (taken == written && FileWrites::empty(file)) taken = written = 0;
    makeRoom();
  }
  // From now on, drops what the tool writes.
  void drop() {
    dropping = true;
    makeRoom();
  }
  // Marks the tool's end: spool() reads what the pipe holds and then ends.
  void toolHasEnded() {
    toolEnded = true;
    asio::error_code ignored;
    pipe.cancel(ignored);
  }
  // Waits until spool() has ended.
  asio::awaitable<void> waitUntilDone() {
    while (!done) {
      finished.expires_at(asio::steady_timer::time_point::max());
      asio::error_code ignored;
      co_await finished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
};

// Copies what the tool writes to `spool`'s pipe into its file, never more than `limit` (then it
// drops the rest) and never more than `ahead` beyond what the reader has taken: then it stops
// reading the pipe until the reader takes some, so that the tool waits on its write as it would
// on a full pipe. Ends at the pipe's end, or once the tool has ended and the pipe holds nothing
// more (a process that left the tool's group may hold the pipe open), and closes the pipe.
asio::awaitable<void> spool(std::shared_ptr<Spool> spool) {
  Bytes piece(streamPiece);
  for (;;) {
    if (!spool->dropping && spool->written - spool->taken >= spool->ahead) {
      spool->room.expires_at(asio::steady_timer::time_point::max());
      asio::error_code ignored;
      co_await spool->room.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    asio::error_code error;
    std::size_t got = 0;
    if (spool->toolEnded) {
      got = spool->pipe.read_some(asio::buffer(piece), error);
    } else {
      got = co_await spool->pipe.async_read_some(asio::buffer(piece),
                                                 asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::operation_aborted) continue;  // the end: read what is left
    }
    if (error) break;  // the pipe's end, or nothing left after the tool's end
    if (spool->dropping) continue;
    const std::uint64_t room = spool->limit - spool->written;
    if (got > room) {
      // What fits is kept, so that the file holds exactly the first `limit` bytes.
      if (room > 0 && FileWrites::append(spool->file, piece.data(), room)) spool->written += room;
      spool->drop();
      if (spool->overflows) spool->overflows();
      continue;
    }
    if (!FileWrites::append(spool->file, piece.data(), got)) {
      spool->drop();  // the temporary folder is full: the rest is lost
      continue;
    }
    spool->written += got;
  }
  asio::error_code ignored;
  spool->pipe.close(ignored);
  spool->done = true;
  spool->finished.cancel();
}

// Waits for the tool's end while `spools` copy its output; its status, once they are done.
asio::awaitable<std::optional<int>> endSpooled(std::shared_ptr<Tool> process,
                                               std::vector<std::shared_ptr<Spool>> spools) {
  const auto executor = co_await asio::this_coro::executor;
  for (const auto& each : spools)
    asio::co_spawn(executor, spool(each), asio::detached);
  const std::optional<int> status = co_await endOf(process->process);
  for (const auto& each : spools)
    each->toolHasEnded();
  for (const auto& each : spools)
    co_await each->waitUntilDone();
  co_return status;
}

// The whole run.
asio::awaitable<std::optional<RunResult>> runHere(HelperRun run) {
  auto setup = setUp(run, /*separatesErrors=*/false);
  if (!setup) co_return std::nullopt;
  const auto executor = co_await asio::this_coro::executor;
  auto output = std::make_shared<Spool>(executor, std::move(setup->outputPipe->reader),
                                        setup->output->descriptor());
  // Never more than one reply can carry: past that the tool is stopped.
  output->limit = HelperReply::maxDataBytes;
  const EndWait awaitEnd = [&](std::shared_ptr<Tool> process) {
    output->overflows = [held = std::weak_ptr<Tool>(process)] {
      if (auto tool = held.lock()) stop(tool, Stop::outputLimit);
    };
    return endSpooled(std::move(process), {output});
  };
  std::vector<UniqueFd> childEnds;
  childEnds.push_back(std::move(setup->outputPipe->child));
  auto ended = co_await launchAndWait(run, setup->options, std::move(setup->channel),
                                      AttachedStreams{}, std::move(childEnds), awaitEnd,
                                      /*stopper=*/nullptr);
  if (!ended) co_return std::nullopt;

  RunResult result = std::move(*ended);
  result.output = setup->output->contents(HelperReply::maxDataBytes).value_or(Bytes{});
  result.output.resize(HelperReply::dataThatFits(result.output, /*fromEnd=*/false));
  co_return result;
}

// ---- Streaming -------------------------------------------------------------------------------

// One file a streaming run follows, and the spool that fills it (which tells how far it has
// been handed on).
struct Followed {
  int fd;
  RunStream stream;
  std::shared_ptr<Spool> spool;
};

// What the reading of a streaming run's output and the watching of its tool's end share. Used
// only on the run's executor, which runs one handler at a time.
struct Following {
  explicit Following(const asio::any_io_executor& executor) : news(executor), endSignal(executor) {}

  asio::posix::stream_descriptor news;  // readable when the files have been written to
  asio::steady_timer endSignal;         // cancelled once the tool has ended
  bool ended = false;
  std::optional<int> status;
};

// Waits for the tool's end and for its spools to take what it wrote, then wakes the reading.
asio::awaitable<void> watchEnd(std::shared_ptr<Following> following, std::shared_ptr<Tool> process,
                               std::vector<std::shared_ptr<Spool>> spools) {
  following->status = co_await endSpooled(std::move(process), std::move(spools));
  following->ended = true;
  asio::error_code ignored;
  following->news.cancel(ignored);
  following->endSignal.cancel();
}

// Hands on what has been added to `files` since the last time, a piece of each in turn, until
// none holds more; false when the listener has gone.
asio::awaitable<bool> handOn(std::vector<Followed>& files, Bytes& piece, RunListener& listener) {
  for (;;) {
    bool gotAny = false;
    for (Followed& file : files) {
      Spool& spool = *file.spool;
      const std::size_t got = FileWrites::readAt(file.fd, piece.data(), piece.size(), spool.taken);
      if (got == 0) continue;
      gotAny = true;
      if (!(co_await listener.take(file.stream, std::span(piece.data(), got)))) co_return false;
      spool.taken += got;
      spool.handedOn();
    }
    if (!gotAny) co_return true;
  }
}

// Waits for the tool's end while handing on what it writes to `files`; its status. When the
// listener goes, the tool is stopped and the rest of its output is dropped. With `tellsStart`,
// the listener is first told that the tool has started.
asio::awaitable<std::optional<int>> follow(std::shared_ptr<Tool> process,
                                           std::vector<Followed> files, RunListener& listener,
                                           bool tellsStart) {
  if (tellsStart && !(co_await listener.started())) stop(process, Stop::cancel);
  if (files.empty()) co_return co_await endOf(process->process);
  const auto executor = co_await asio::this_coro::executor;
  auto following = std::make_shared<Following>(executor);
  std::vector<int> descriptors;
  for (const Followed& file : files)
    descriptors.push_back(file.fd);
  if (UniqueFd news = FileWrites::watch(descriptors)) {
    asio::error_code error;
    following->news.assign(news.get(), error);
    if (!error) news.release();  // `following->news` closes it
  }
  std::vector<std::shared_ptr<Spool>> spools;
  for (const Followed& file : files)
    spools.push_back(file.spool);
  asio::co_spawn(executor, watchEnd(following, process, spools), asio::detached);

  // Without news of writes, the files are looked at this often.
  constexpr auto kLookAgain = std::chrono::milliseconds(50);
  Bytes piece(streamPiece);
  std::uint8_t events[4096];
  bool listening = true;
  for (;;) {
    const bool ended = following->ended;  // what the tool wrote before its end is read below
    if (listening && !(co_await handOn(files, piece, listener))) {
      listening = false;
      for (const auto& each : spools)
        each->drop();
      stop(process, Stop::cancel);
    }
    if (ended) break;
    if (following->ended) continue;  // no wait may start once the end has been told
    asio::error_code ignored;
    if (listening && following->news.is_open()) {
      co_await following->news.async_read_some(asio::buffer(events),
                                               asio::redirect_error(asio::use_awaitable, ignored));
    } else {
      if (listening) {
        following->endSignal.expires_after(kLookAgain);
      } else {
        following->endSignal.expires_at(asio::steady_timer::time_point::max());
      }
      co_await following->endSignal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  co_return following->status;
}

// A streaming run; with `attached`, its tool started with the streams of `handed`.
asio::awaitable<std::optional<RunResult>> streamHere(HelperRun run, bool separatesErrors,
                                                     RunListener& listener,
                                                     std::shared_ptr<RunStopper> stopper,
                                                     bool attached, AttachedStreams handed) {
  auto setup = setUp(run, separatesErrors, std::move(handed));
  if (!setup) co_return std::nullopt;
  const auto executor = co_await asio::this_coro::executor;
  std::vector<Followed> files;
  std::vector<UniqueFd> childEnds;
  const auto spooled = [&](TemporaryFile& file, Process::OutputChannel& pipe, RunStream stream) {
    auto spool = std::make_shared<Spool>(executor, std::move(pipe.reader), file.descriptor());
    spool->ahead = streamSpoolAhead;
    files.push_back({file.descriptor(), stream, std::move(spool)});
    childEnds.push_back(std::move(pipe.child));
  };
  if (setup->output) spooled(*setup->output, *setup->outputPipe, RunStream::output);
  if (setup->errors) spooled(*setup->errors, *setup->errorsPipe, setup->errorsStream);
  const EndWait awaitEnd = [&](std::shared_ptr<Tool> process) {
    return follow(std::move(process), files, listener, /*tellsStart=*/attached);
  };
  co_return co_await launchAndWait(run, setup->options, std::move(setup->channel),
                                   std::move(setup->handed), std::move(childEnds), awaitEnd,
                                   stopper.get());
}

}  // namespace

asio::awaitable<std::optional<RunResult>> run(HelperRun run) {
  try {
    // On a strand: the run's spooling and the wait for its tool's end meet.
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, runHere(std::move(run)), asio::use_awaitable);
  } catch (...) {
    co_return std::nullopt;
  }
}

asio::awaitable<std::optional<RunResult>> runStreaming(HelperRun run, bool separatesErrors,
                                                       RunListener& listener,
                                                       std::shared_ptr<RunStopper> stopper) {
  try {
    co_return co_await streamHere(std::move(run), separatesErrors, listener, std::move(stopper),
                                  /*attached=*/false, AttachedStreams{});
  } catch (...) {
    co_return std::nullopt;
  }
}

asio::awaitable<std::optional<RunResult>> runAttached(HelperRun run, AttachedStreams streams,
                                                      bool separatesErrors, RunListener& listener,
                                                      std::shared_ptr<RunStopper> stopper) {
  try {
    co_return co_await streamHere(std::move(run), separatesErrors, listener, std::move(stopper),
                                  /*attached=*/true, std::move(streams));
  } catch (...) {
    co_return std::nullopt;
  }
}

void RunStopper::stop() {
  std::function<void()> stopTool;
  {
    const std::lock_guard guard(lock_);
    stopped_ = true;
    stopTool = stopTool_;
  }
  if (stopTool) stopTool();
}

void RunStopper::attach(std::function<void()> stopTool) {
  bool stopped = false;
  {
    const std::lock_guard guard(lock_);
    stopTool_ = stopTool;
    stopped = stopped_;
  }
  if (stopped) stopTool();
}

std::size_t runsInProgress() {
  return filedRuns.load();
}

bool cancel(const std::string& id) {
  const std::shared_ptr<Tool> process = filedUnder(id);
  if (!process) return false;
  stop(process, Stop::cancel);
  return true;
}

std::optional<bool> signal(const std::string& id, std::string_view signal) {
  const auto allowed = HelperRequest::Signal::allowed;
  if (std::find(allowed.begin(), allowed.end(), signal) == allowed.end()) return std::nullopt;
  const std::optional<int> number = SignalNumber::of(signal);
  if (!number) return std::nullopt;
  const std::shared_ptr<Tool> process = filedUnder(id);
  if (!process) return false;
  process->process.signal(*number);
  return true;
}

}  // namespace HelperWork

}  // namespace velmora
