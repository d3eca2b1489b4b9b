// The four protocol messages exchanged between the application side and the helper, and their
// JSON form. A connection carries one request and at most one reply, each one JSON document.
//
//   HelperRequest request{HelperRequest::Stat{"/home/me/notes.txt"}};
//   std::optional<Bytes> json = request.encode();       //
//   {"stat":{"path":"\/home\/me\/notes.txt"}} std::optional<HelperReply> reply =
//   HelperReply::decode(payload);
//
// Values travel unchanged: nothing here validates paths, ids, limits or time-outs. Decoding is
// strict (a bool is never a number, integers must fit their width, text must be valid Base64
// where bytes are due) and fails as a whole; null means absent; unknown members are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VelmoraOutside/Bytes.h"

// One tool run.
struct HelperRun {
  std::string id;                        // chosen by the caller; `cancel` names the run by it
  std::string executable;                // path of one of the allowed tools
  std::vector<std::string> arguments;    // not counting the program itself
  std::optional<std::string> directory;  // absent: the helper's own
  std::optional<std::map<std::string, std::string>> environment;  // absent: inherited
  std::optional<Bytes> input;          // absent: standard input is the null device
  double timeout = 0;                  // seconds
  std::optional<bool> discardsErrors;  // true: standard error is thrown away

  // The JSON object, or absent when `timeout` is not finite.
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

  // Equal when every field is; names compare under Unicode canonical equivalence.
  bool operator==(const HelperFileInfo& other) const;

  std::optional<Bytes> encode() const;
  static std::optional<HelperFileInfo> decode(const Bytes& json);
};

// A request: exactly one of six alternatives.
struct HelperRequest {
  struct Hello {};
  struct Run {
    HelperRun run;
  };
  struct Cancel {
    std::string id;
  };
  struct Read {
    std::string path;
    std::int64_t limit = 0;
    bool tail = false;
  };
  struct List {
    std::string path;
  };
  struct Stat {
    std::string path;
  };
  using Alternative = std::variant<Hello, Run, Cancel, Read, List, Stat>;

  Alternative value;

  // The text a decode failure reports when the document names no alternative or several.
  static constexpr std::string_view kWrongKeyCount = "Invalid number of keys found, expected one.";

  // The JSON document, or absent when a float in it is not finite.
  std::optional<Bytes> encode() const;
  // The request in `json`, or absent; on failure `error` (when given) receives a description,
  // which is exactly kWrongKeyCount when the document names no alternative or several.
  static std::optional<HelperRequest> decode(const Bytes& json, std::string* error = nullptr);
};

// A reply: every field optional; which ones are present depends on the request.
struct HelperReply {
  // Room left in a frame for everything of a reply but its `data` text.
  static constexpr std::size_t dataReserve = 4096;

  std::optional<std::string> error;  // one of the fixed failure texts
  std::optional<std::string> version;
  std::optional<std::int32_t> status;
  std::optional<Bytes> data;
  std::optional<std::vector<HelperFileInfo>> entries;
  std::optional<HelperFileInfo> info;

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
};
