// PrivateFolder: a folder that only this process's user may enter, for the few small files a
// program keeps for its own later starts and that nobody else (another user, or an application
// sandbox that cannot reach the folder) may change: made when missing, refused when it is a
// link, someone else's or open to anyone else; small files in it read whole and replaced at
// once.
//
//   UniqueFd folder = PrivateFolder::open(runtimeFolder + "/dev.example.helper");
//   if (folder) PrivateFolder::replace(folder.get(), "notes", bytes);
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "VelmoraOutside/platform/Bytes.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

namespace PrivateFolder {

// The folder at `path`, made (mode 0700) when missing; its parent must exist. Empty when a
// component of `path` is a symbolic link, when the item there is not a folder, belongs to
// another user than this process's effective one, or grants any access to its group or to
// others, or when it cannot be opened; also when `path` is not absolute or has an empty, "."
// or ".." component.
UniqueFd open(const std::string& path);

// The whole of the file `name` in the open folder `folder`: absent when it is missing, is not
// a regular file (a link included), belongs to another user, is larger than `limit` bytes, or
// cannot be read.
std::optional<Bytes> read(int folder, const std::string& name, std::size_t limit);

// Replaces the file `name` in the open folder `folder` with `bytes` (mode 0600) at once: a
// reader finds the old file or the new one, never a part of either, also when the writer is
// killed. False when it cannot, the old file then left as it was.
bool replace(int folder, const std::string& name, const Bytes& bytes);

}  // namespace PrivateFolder

}  // namespace velmora
