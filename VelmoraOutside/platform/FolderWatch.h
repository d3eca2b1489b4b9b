// FolderWatch: waiting, without polling, for a folder that another program makes later (such
// as the folder flatpak makes for an application the first time it starts).
//
//   if (FolderWatch::waitUntilExists(folder)) serveIn(folder);
#pragma once

#include <string>

namespace velmora {

namespace FolderWatch {

// Blocks the calling thread until a folder exists at the absolute path `folder`, made there or
// moved there, also when folders above it are made first; true at once when it exists. False
// when the path is not absolute or the system cannot tell of new entries (then it never
// returns true later either). Holds one close-on-exec descriptor while it waits, none after.
bool waitUntilExists(const std::string& folder);

}  // namespace FolderWatch

}  // namespace velmora
