// TemporaryFile: a new file of this process's own in the temporary folder, removed when its
// owner goes away.
//
//   auto file = TemporaryFile::create("velmora-run-");
//   if (!file) return std::nullopt;
//   ... let a child process write to file->descriptor() ...
//   Bytes written = file->contents(1 << 20).value_or(Bytes{});
//   // leaving the scope closes and removes the file
//
// Move-only. Failures to close or remove the file are ignored.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "VelmoraOutside/platform/Bytes.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

class TemporaryFile {
 public:
  // Creates the empty file `prefix` followed by a fresh upper-case UUID in
  // TemporaryFolder::path(), with mode 0600, open for reading and writing and close-on-exec.
  // Never opens a file that already exists or a symbolic link. Absent when it cannot be created.
  static std::optional<TemporaryFile> create(std::string_view prefix);

  TemporaryFile(TemporaryFile&& other) noexcept
      : path_(std::move(other.path_)), descriptor_(std::move(other.descriptor_)) {
    other.path_.clear();
  }
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile();

  const std::string& path() const { return path_; }

  // The open file, for reading and writing.
  int descriptor() const { return descriptor_.get(); }

  // The file's first `limit` bytes (all of them when it holds fewer), from its start whatever
  // the current position; absent when reading fails. Reads no further and holds no more.
  std::optional<Bytes> contents(std::size_t limit) const;

 private:
  TemporaryFile(std::string path, UniqueFd descriptor)
      : path_(std::move(path)), descriptor_(std::move(descriptor)) {}

  std::string path_;  // empty once moved from: nothing to remove
  UniqueFd descriptor_;
};

}  // namespace velmora
