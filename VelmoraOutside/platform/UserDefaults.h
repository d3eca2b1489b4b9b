// UserDefaults: an application's user defaults: data values under string keys, kept across
// launches in one property list file of the application's own.
//
//   UserDefaults defaults(UserDefaults::fileFor("dev.velmora.app"));
//   defaults.setData("homeAccessBookmark", bookmark);
//   std::optional<Bytes> stored = defaults.data("homeAccessBookmark");
//
// Any number of objects, threads and processes may use the same file at once. A write replaces
// the whole file at once: a reader, or a writer killed at any moment, finds the old file or the
// new one, never a mix; writers take turns, so none loses another's key. A file that cannot be
// read or is not a property list of keys reads as empty, and the next write moves it aside,
// under a new name beside it, instead of writing over it. Only a regular file is read, opened
// without waiting (a FIFO never holds a reader up); a property list that nests any dictionary or
// array inside its top one, which this store never writes, counts as unreadable before it is
// parsed, whatever its size. A symbolic link in the file's place, or in its lock's place beside
// it, is neither followed nor replaced: the defaults read as empty and every write fails until
// it is removed. A binary property list reads as the XML one a write puts in its place (a key
// it holds twice has its last value), so that a write changes no value but its own.
//
// `data` and `setData` are virtual so that a caller may stand in a store of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "VelmoraOutside/platform/Bytes.h"

namespace velmora {

class UserDefaults {
 public:
  // The defaults kept in the file at `file`. Nothing is read or made until a value is asked for
  // or stored. REQUIRES: `file` is absolute.
  explicit UserDefaults(std::string file) : file_(std::move(file)) {}
  virtual ~UserDefaults() = default;

  // The file of the application `applicationID`: <config>/<applicationID>/defaults.plist, where
  // <config> is $XDG_CONFIG_HOME when it is set to an absolute path, else <home>/.config with
  // the process's own home folder (inside a sandbox, its container). REQUIRES: `applicationID`
  // is a non-empty name without "/".
  static std::string fileFor(std::string_view applicationID);

  const std::string& file() const { return file_; }

  // The data value stored under `key`; absent when there is none, when the value there is not
  // data, or when the file cannot be read or parsed.
  virtual std::optional<Bytes> data(const std::string& key) const;

  // Stores `value` under `key`, keeping every other value in the file as it finds it, and makes
  // the file's folders (mode 0700) and the file (mode 0600) when they are missing. True once the
  // new file is in place and on disk; false when it could not be written (a link in the file's
  // or its lock's place included), and then the file is as it was (apart from an unreadable
  // one, which has been moved aside).
  virtual bool setData(const std::string& key, const Bytes& value);

 private:
  std::string file_;
};

}  // namespace velmora
