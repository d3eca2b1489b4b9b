// Outside: the one surface through which the application reaches beyond its sandbox: where the
// user's real home folder is, whether the process is sandboxed, whether the helper is installed
// and answering, the environment tools are to be given, and six actions: probe a file for being
// executable, run a tool (its output captured, streamed, or written by the tool straight into
// the application's own descriptors), cancel or signal a run, read, list and inspect files.
//
//   asio::co_spawn(executor, []() -> asio::awaitable<void> {
//     auto notes = co_await Outside::read(Outside::home() + "/notes.txt", 4096, false);
//     if (!notes) ...  // refused, missing, or the helper could not be reached: whyNotServed()
//                      // tells the last apart
//   }, asio::detached);
//
// Every action is decided by isSandboxed(): a process that is not sandboxed does the work
// itself, under the helper's own policy (HelperWork); a sandboxed one sends the matching request
// to the helper through HelperClient::shared() and takes the answer from its reply. The caller
// cannot tell the two apart, nor a refusal from an unreachable helper: both give an absent
// result. In a sandboxed process every action but isExecutable may first start the helper and
// wait for it, so an absent result can take several seconds beyond the timeout.
//
// A relative path (of a query, or a run's executable or folder) means the same either way: it
// is taken from this process's working folder, never the helper's, and gives an absent result
// when that folder cannot be told (it was removed). Sandboxed, a request whose text is not
// well-formed UTF-8 (a path, an argument) gives an absent result before anything is sent: the
// wire cannot carry it unchanged, and a changed path would name another file. Names coming back
// from the helper carry U+FFFD for each ill-formed sequence of the name on disk; such a name,
// unlike one listed in-process, does not name its item.
//
// Every member is safe to call from any thread; the asynchronous ones from any executor, any
// number at once.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VelmoraOutside/HelperDiagnosis.h"
#include "VelmoraOutside/helperwork/HelperWork.h"
#include "VelmoraOutside/helperwork/RunResult.h"
#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/platform/Bytes.h"

namespace velmora {

namespace Outside {

// The result of one tool run (velmora::RunResult, made by the helper's work).
using RunResult = velmora::RunResult;

// The user's real home folder: the user database's entry for the real user id when it names
// one, else the process's home folder. Looked up anew at every call; never the sandbox
// container.
std::string home();

// home() as a "file://" URI marked as a folder: its path percent-encoded as UTF-8 bytes
// (letters, digits, "/" and the characters a URI path allows kept as they are) and ending in
// "/".
std::string homeURL();

// True when the process runs in a sandbox (Sandbox::kind()): inside a Flatpak, or with
// "APP_SANDBOX_CONTAINER_ID" (whatever its value) in its environment the first time this was
// asked; fixed from then on. Thread-safe.
bool isSandboxed();

// Whether the helper is installed: always when not sandboxed; otherwise whether the workspace
// has an application registered under VelmoraBuild::helperBundleID. An answer is reused for 5
// seconds, so the workspace is asked at most once per 5 seconds. Never starts or contacts the
// helper.
bool helperInstalled();

// Whether the helper answers: always when not sandboxed (no socket is touched); otherwise
// whether it answers `hello` with its version within 30 seconds. May start the helper.
asio::awaitable<bool> isAvailable();

// Why the actions are not served, for telling the user (see HelperDiagnosis): `served` when
// not sandboxed (no socket is touched) or when the helper answers; otherwise the first thing in
// the way. Like the actions, it may start the helper. The actions' results are unchanged by it.
asio::awaitable<HelperDiagnosis> whyNotServed();

// The environment for a tool run made from `environment`: every entry kept but those whose key
// begins with "APP_SANDBOX" or "FLATPAK_" or is "TMPDIR" or "CFFIXED_USER_HOME" (exact,
// case-sensitive comparison), and "HOME" set to home(). Inside a Flatpak, also without what
// flatpak sets for the sandbox alone and what would lead a tool on the host astray: "PATH"
// (/app/bin), "LD_LIBRARY_PATH", "GI_TYPELIB_PATH", "GST_PLUGIN_SYSTEM_PATH", "XDG_DATA_DIRS",
// "XDG_CONFIG_DIRS" (the runtime's folders), "XDG_CONFIG_HOME", "XDG_DATA_HOME",
// "XDG_CACHE_HOME", "XDG_STATE_HOME" (the application's own folders under ~/.var/app) and
// "container". No action calls it; run() passes a run's environment
// on unchanged.
std::map<std::string, std::string> toolEnvironment(
    const std::map<std::string, std::string>& environment);

// Whether the item at `path` is executable: true when this process sees it so itself;
// otherwise, in a sandboxed process, what the helper reports, asked once with a receive timeout
// of 2 seconds and without ever starting the helper. Blocks the calling thread meanwhile.
bool isExecutable(const std::string& path);

// Runs the tool `run` names (in-process, or through the helper with the run's own timeout plus
// 10 seconds); absent when it was not run or no reply came. A reply without data gives empty
// output; one without a status gives no status.
//
// `run.executable` is the tool's path, or an allowed tool's bare name ("claude", "codex",
// "yt-dlp": no "/"), which is run from where toolPaths() finds it on the host, the user's login
// PATH, as `velmora run claude` does; that costs one `tools` request more through the helper.
// A tool found nowhere (or no answer telling where) gives absent, and whyNotRun() tells the
// user that it is not installed. Any other executable, a relative path or a bare name that is
// not an allowed tool's, is taken from the working folder as every relative path is (and the
// policy refuses a name that is not a tool's).
asio::awaitable<std::optional<RunResult>> run(HelperRun run);

// What the tool of a streaming run wrote to `stream`, the next bytes of it (never empty).
using RunOutputHandler = std::function<void(RunStream stream, std::span<const std::uint8_t> bytes)>;

// How a streaming run hands its output to its handler.
enum class RunOutputPieces {
  asTheyCome,  // in pieces as they arrive, cut wherever the tool's writes happened to end
  wholeLines,  // one line per call, as OutputLines joins them
};

// Runs the tool `run` names as run() does, but hands what it writes to `onOutput` as it arrives,
// in order, on the caller's executor (one call at a time); then gives the result, its `output`
// empty and the rest as run() gives it, or absent when the tool was not run or the helper could not
// be reached (then output that came before stays handed on). Standard error goes with standard
// output (RunStream::output), or with `separatesErrors` apart as RunStream::errors, unless the run
// discards it. Output is not bounded as run()'s is: it comes whole, however much. With
// `pieces` wholeLines, each call hands on one line of one stream (OutputLines: a line longer
// than 1 MiB comes in parts cut between characters, and the unfinished end of each stream comes
// last, before the result).
//
// In-process, the tool's output waits in its files until `onOutput` has taken what came
// before, up to a few MiB (HelperWork::runStreaming); a handler that stalls longer holds the
// tool back on its next write, as a full pipe does. Through the helper, the run's
// connection stays open until the end; the run's own timeout plus 10 seconds bounds the
// silence between two pieces. A helper of an earlier version, which does
// not stream, answers once at the end: all of the output then comes in one call before the
// result, standard error with standard output. cancel() with the run's id stops it as it stops
// any run.
asio::awaitable<std::optional<RunResult>> runStreaming(
    HelperRun run, bool separatesErrors, RunOutputHandler onOutput,
    RunOutputPieces pieces = RunOutputPieces::asTheyCome);

// The application's descriptors handed to a run's tool as its standard input, output and error
// (HelperWork::AttachedStreams); an empty one is not handed (captured as in runStreaming(), or
// the null device for input). Each must be a pipe, a Unix socket or the terminal side of a
// pseudo-terminal. They are closed once the tool has them (sent to the helper, or the tool
// started in-process), and on every other way out, so that the application's own ends see
// end-of-file when the tool's end closes.
using AttachedStreams = HelperWork::AttachedStreams;

// runStreaming() with some standard streams handed over: the tool reads from and writes into
// `streams` itself, while the run is under way, nothing of them passing through the helper; what
// is not handed comes to `onOutput` as in runStreaming(). A handed standard input that is a
// terminal becomes the tool's controlling terminal, the tool in its foreground. Through the
// helper, the request is never written twice, and a helper that predates attaching (whose
// first frame does not say so) has its connection closed at once, which stops the run there,
// and gives an absent result. The time limit counts as in run(); cancel() and
// signal() reach the run by its id; the run's own timeout plus 10 seconds bounds the silence
// between two pieces of captured output, as in runStreaming(). Absent when the run was refused
// (as runStreaming() is, or for a handed descriptor of another kind, or input bytes in `run`
// while standard input is handed) or the helper could not be reached.
asio::awaitable<std::optional<RunResult>> runAttached(HelperRun run, AttachedStreams streams,
                                                      bool separatesErrors,
                                                      RunOutputHandler onOutput);

// Sends `signal` (a POSIX signal number: SIGINT, SIGTERM, SIGHUP, SIGKILL, SIGUSR1, SIGUSR2,
// SIGSTOP, SIGCONT) to the process group of the run filed under `id`, whatever kind of run it
// is: true when a run had the id, false when none had, absent when that is not known (no reply
// came, a helper that predates the request, a signal not allowed, which is never sent).
asio::awaitable<std::optional<bool>> signal(std::string id, int signal);

// Asks the run filed under `id` to stop. Reports nothing.
asio::awaitable<void> cancel(std::string id);

// cancel(), telling whether a run had the id: true when one had (it is now asked to stop),
// false when none had (sandboxed, also for an id that is not UTF-8, which no request carries),
// absent when that is not known (no reply came, or a helper that predates the answer did not
// tell).
asio::awaitable<std::optional<bool>> cancelTellingWhetherFound(std::string id);

// Where each allowed tool (HelperPolicy::tools()) is on the host, by name, as the user's login
// PATH finds it (HelperWork::toolPaths()): in-process, or asked of the helper with a timeout of
// 30 seconds (a helper that predates the request gives no reply). A tool found nowhere is left
// out; absent when no answer came. In-process, the look-up is made on a thread of the
// library's, never the caller's.
asio::awaitable<std::optional<std::map<std::string, std::string>>> toolPaths();

// Whether the allowed tool `tool` (its bare name, "claude") is installed on the host: whether
// toolPaths() finds it. Absent when no answer came, or when `tool` is not an allowed tool's name.
asio::awaitable<std::optional<bool>> isInstalled(std::string tool);

// Why a run of `executable` is not served, for telling the user after a run gave absent:
// whyNotServed() when the helper does not serve this program; else, when `executable` is an
// allowed tool's bare name that isInstalled() says is not on the host, the reason toolMissing
// with the tool's name ("claude is not installed on this computer: ..."); else served (the run
// was refused, its file is missing, or it could not be started). Like whyNotServed(), it may
// start the helper.
asio::awaitable<HelperDiagnosis> whyNotRun(std::string executable);

// At most `limit` bytes of the file at `path`, the first ones or with `tail` the last ones.
asio::awaitable<std::optional<Bytes>> read(std::string path, std::int64_t limit, bool tail);

// The facts of each entry of the folder at `path` that may be inspected.
asio::awaitable<std::optional<std::vector<HelperFileInfo>>> list(std::string path);

// The facts of the item at `path`, a final symbolic link not followed.
asio::awaitable<std::optional<HelperFileInfo>> stat(std::string path);

}  // namespace Outside

}  // namespace velmora
