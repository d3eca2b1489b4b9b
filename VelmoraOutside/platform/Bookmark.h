// Bookmark: a lasting reference to a file or folder, kept as bytes (in the user defaults, say)
// and resolved again at a later launch, and the start of this process's access to it.
//
//   std::optional<Bytes> bytes = Bookmark::make("/home/me");
//   ...  // a later launch:
//   if (auto found = Bookmark::resolve(*bytes); found && Bookmark::startAccessing(found->path)) {
//     if (found->isStale) bytes = Bookmark::make(found->path);
//   }
//
// The bytes are opaque to callers: versioned, and meaningful only to this platform layer.
#pragma once

#include <optional>
#include <string>

#include "VelmoraOutside/platform/Bytes.h"

namespace velmora {

namespace Bookmark {

// What a bookmark resolves to.
struct Resolution {
  std::string path;      // the path the bookmark was made of, exactly as given then
  bool isStale = false;  // the path now names another item than when the bookmark was made
};

// A bookmark of the item at `path`, taken exactly as given (no "." or ".." removed, no link
// resolved). Absent when nothing exists at `path`, or `path` is not absolute.
std::optional<Bytes> make(const std::string& path);

// The path `bookmark` was made of, and whether it is stale. Absent when the bytes are not a
// bookmark made by make() or nothing exists at the path any more.
std::optional<Resolution> resolve(const Bytes& bookmark);

// Starts this process's access to the folder at `path`: true when this process can open the
// folder and list its entries. Nothing stays open; access lasts as long as the process can see
// the folder.
bool startAccessing(const std::string& path);

}  // namespace Bookmark

}  // namespace velmora
