// The four protocol messages exchanged between the application side and the helper, and their
// JSON form. A connection carries one request and at most one reply, each one JSON document.
//
//   HelperRequest request{HelperRequest::Stat{"/home/me/notes.txt"}};
//   std::optional<Bytes> json = request.encode();
//   // {"stat":{"path":"\/home\/me\/notes.txt"}}
//   std::optional<HelperReply> reply = HelperReply::decode(payload);
//
// Values travel unchanged: nothing here validates paths, ids, limits or time-outs. Text must be
// well-formed UTF-8 to travel: a request holding other text is not encoded at all, while a reply
// (whose names come from the file system) carries each ill-formed sequence as U+FFFD. Decoding is
// strict (a bool is never a number, integers must fit their width, text must be valid Base64
// where bytes are due) and fails as a whole; null means absent; unknown members are ignored.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VelmoraOutside/platform/Bytes.h"

namespace velmora {

// One tool run.
//
// The run's id: chosen by the caller, in no set format. While the run's tool runs it is filed
// under its id, and `cancel` with that id reaches it. Ids are compared in canonical form: texts
// that are canonically equivalent Unicode (a precomposed accented letter and its decomposed
// form) are the same id. Of several runs under one id, the latest launched is the one filed,
// and a run that ends takes out only its own entry: an earlier run that ends first leaves the
// later one's entry, which `cancel` still reaches; once the latest has ended, the id names no
// run, even while an earlier one still runs.
//
// The time limit: `timeout` seconds, counted from when the run's input has been written and
// closed (from the launch when it has no input); the limit is armed only then, and only while
// the tool runs. Zero or less means at once: the limit passes as soon as it is armed. When it
// passes, the tool's whole process group is sent SIGTERM and, if the tool has not ended
// HelperWork::stopGrace later, SIGKILL; a limit of more than a hundred years is a hundred
// years. The run then ends as any other, with the status of that end (the signal's number).
struct HelperRun {
  std::string id;                        // see above; `cancel` names the run by it
  std::string executable;                // path of one of the allowed tools
  std::vector<std::string> arguments;    // not counting the program itself
  std::optional<std::string> directory;  // absent: the helper's own
  std::optional<std::map<std::string, std::string>> environment;  // absent: inherited
  std::optional<Bytes> input;          // absent: standard input is the null device
  double timeout = 0;                  // seconds; see above
  std::optional<bool> discardsErrors;  // true: standard error is thrown away

  // The JSON object, or absent when `timeout` is not finite or some text is not well-formed
  // UTF-8 (JSON cannot carry it unchanged).
  std::optional<Bytes> encode() const;
  static std::optional<HelperRun> decode(const Bytes& json);
};

// The facts of one file system item.
struct HelperFileInfo {
  std::string name;
  bool isDirectory = false;
  bool isExecutable = false;
  std::int64_t size = 0;
  std::optional<double> modified;  // seconds since 2001-01-01 00:00:00 UTC

  // `modified` as a point of the system clock (whose epoch is 1970-01-01 00:00:00 UTC), rounded
  // down to the clock's tick; absent when `modified` is, or is not a number or lies beyond what
  // the clock holds.
  std::optional<std::chrono::system_clock::time_point> modifiedTime() const;

  // Seconds from 1970-01-01 to 2001-01-01, both 00:00:00 UTC: what `modified` counts from.
  static constexpr std::int64_t referenceDateSince1970 = 978'307'200;

  // Equal when every field is; names compare under Unicode canonical equivalence.
  bool operator==(const HelperFileInfo& other) const;

  std::optional<Bytes> encode() const;
  static std::optional<HelperFileInfo> decode(const Bytes& json);
};

// A request: exactly one of eight alternatives. Each alternative carries its `name`, the one
// place the name is written: it is the request's only member on the wire, and decoding counts
// and reads just these names, so that a name none of them has is never read as another kind.
//
// The values of an alternative are the members of the object under its name, each under its
// label ("id", "path", "limit", "tail"). The HelperRun of `run` has no label; it is the member
// "_0" (the first unlabeled value), as in {"run":{"_0":{"id":"job-1",...}}}.
struct HelperRequest {
  struct Hello {
    static constexpr std::string_view name = "hello";
    // The version of the application's side that asks, when it says ("version"): a helper
    // older than that gives way to the newer one as soon as it is idle.
    std::optional<std::string> version;
  };
  // A run answered by one reply, or, with `more`, by several: a frame with `continues` true for
  // each piece of output as the tool writes it, then the final reply, which is today's reply
  // without the output it has already carried. `more` and `separatesErrors` are written only
  // when true, so that a plain run's request is the same as it ever was; a helper that does not
  // know them ignores them and answers with its one reply, which a streaming client takes as the
  // final one, its `data` the whole output.
  struct Run {
    static constexpr std::string_view name = "run";
    HelperRun run;      // the member "_0"
    bool more = false;  // "more": output frames as the tool writes
    // "separatesErrors": with `more`, standard error comes apart from standard output, in
    // `errorData` (unless the run discards it); without, both go into `data` as they are written.
    bool separatesErrors = false;
    // "attaches", written only when not empty: an attached run. The tool's descriptor numbers
    // (each 0, 1 or 2, none twice) in the order of the descriptors passed with the request's
    // frame on the same connection: the n-th passed descriptor becomes the tool's descriptor
    // attaches[n], so that the tool reads and writes the application's own streams. Always sent
    // with `more`; the first frame of its answer, sent once the tool has started, says
    // `attached`. Streams not handed over are captured (or the null device for input) as in any
    // streaming run.
    std::vector<int> attaches;
  };
  struct Cancel {
    static constexpr std::string_view name = "cancel";
    std::string id;
  };
  struct Read {
    static constexpr std::string_view name = "read";
    std::string path;
    std::int64_t limit = 0;
    bool tail = false;
  };
  struct List {
    static constexpr std::string_view name = "list";
    std::string path;
  };
  struct Stat {
    static constexpr std::string_view name = "stat";
    std::string path;
  };
  // Where each allowed tool is on the host, as the user's login PATH finds it: {"tools":{}}.
  // A helper that predates it closes the connection without a reply.
  struct Tools {
    static constexpr std::string_view name = "tools";
  };
  // Sends the signal named `signal` (one of `allowed`) to the process group of the run filed
  // under `id`: {"signal":{"id":"job-1","signal":"SIGINT"}}. Answered with `found`, or the error
  // kNotSignalled for a name not allowed. A helper that predates it closes the connection
  // without a reply.
  struct Signal {
    static constexpr std::string_view name = "signal";
    static constexpr std::array<std::string_view, 8> allowed = {
        "SIGINT", "SIGTERM", "SIGHUP", "SIGKILL", "SIGUSR1", "SIGUSR2", "SIGSTOP", "SIGCONT"};
    std::string id;
    std::string signal;
  };
  using Alternative = std::variant<Hello, Run, Cancel, Read, List, Stat, Tools, Signal>;

  Alternative value;

  // The text a decode failure reports when the document names no alternative or several.
  static constexpr std::string_view kWrongKeyCount = "Invalid number of keys found, expected one.";

  // The JSON document, or absent when a float in it is not finite or some text in it (a path,
  // an id, an argument, a variable) is not well-formed UTF-8: JSON cannot carry such text
  // unchanged, and a path written changed would name another file.
  std::optional<Bytes> encode() const;
  // The request in `json`, or absent; on failure `error` (when given) receives a description,
  // which is exactly kWrongKeyCount when the document names no alternative or several (members
  // under other names are ignored).
  static std::optional<HelperRequest> decode(const Bytes& json, std::string* error = nullptr);
};

// Which stream of a tool a piece of its output came from. Without separated streams, standard
// error is captured with standard output, in `output`.
enum class RunStream { output, errors };

// A reply: every field optional; which ones are present depends on the request.
//
// A streaming run (HelperRequest::Run::more) is answered by frames with `continues` true, each
// carrying the next piece of standard output in `data` or of standard error in `errorData`, and
// then by one final reply without `continues`: `status`, or `error`. Whoever reads them hands on
// the `data` and `errorData` of every frame, the final one included, in the order they came, so
// that the one reply of a helper that does not stream is read the same way.
struct HelperReply {
  // Room left in a frame for everything of a reply but its `data` text.
  static constexpr std::size_t dataReserve = 4096;

  // The fixed failure texts `error` holds: the one of the request whose work was refused or
  // failed. No other request fails.
  static constexpr std::string_view kNotRun = "not run";              // run
  static constexpr std::string_view kNotRead = "not read";            // read
  static constexpr std::string_view kNotListed = "not listed";        // list
  static constexpr std::string_view kMissing = "missing";             // stat
  static constexpr std::string_view kNotSignalled = "not signalled";  // signal

  std::optional<std::string> error;  // one of the four failure texts above
  std::optional<std::string> version;
  std::optional<std::int32_t> status;
  std::optional<Bytes> data;
  std::optional<std::vector<HelperFileInfo>> entries;
  std::optional<HelperFileInfo> info;

  // Added later; a peer that does not read them is unaffected, and an older helper leaves them
  // out.
  //
  // `run`: whether `status` is the number of the signal that ended the tool (true) or its exit
  // code (false).
  std::optional<bool> endedBySignal;
  // `run`: what asked the tool to stop, the first of kTimeLimit, kCancel and kOutputLimit;
  // absent when nothing did and the tool ended by itself. A reader takes a text it does not
  // know as absent.
  std::optional<std::string> stoppedBy;
  // `cancel`, `signal`: whether a run had the id (and is now asked to stop, or got the signal).
  std::optional<bool> found;
  // `tools`: each allowed tool's host path, by name; a tool found nowhere is left out.
  std::optional<std::map<std::string, std::string>> tools;
  // A streaming run's frames: `continues` true says more frames follow on this connection;
  // `errorData` carries standard error when it is kept apart.
  std::optional<bool> continues;
  std::optional<Bytes> errorData;
  // An attached run's first frame, with `continues`: the tool has started with the handed
  // descriptors, which the helper no longer holds.
  std::optional<bool> attached;

  // The texts `stoppedBy` holds.
  static constexpr std::string_view kTimeLimit = "timeLimit";
  static constexpr std::string_view kCancel = "cancel";
  // The tool's output passed maxDataBytes (added later).
  static constexpr std::string_view kOutputLimit = "outputLimit";

  // No reply carries more `data` than this: whoever fills `data` reads at most this many bytes
  // and then keeps what dataThatFits allows. About 48 MiB.
  static constexpr std::size_t maxDataBytes = (67'108'864 - dataReserve) / 4 * 3;
  // How many bytes of `bytes`, the first ones (or with `fromEnd` the last ones), `data` may
  // carry so that the encoded reply, whatever its other fields besides `data`, `status` and
  // `error`, stays within one frame (64 MiB).
  static std::size_t dataThatFits(const Bytes& bytes, bool fromEnd);

  std::optional<Bytes> encode() const;
  // Writes the JSON document into `out` (replacing its contents, keeping its capacity); false
  // when a float in it is not finite.
  bool encodeInto(Bytes& out) const;
  static std::optional<HelperReply> decode(const Bytes& json);
  // The same, taking the document: a large reply's data may keep its place.
  static std::optional<HelperReply> decode(Bytes&& json);
};

}  // namespace velmora
