// How `velmora ls` and `velmora stat` show the facts of file system items: lines aligned like
// `ls -l`, or JSON.
#pragma once

#include <string>
#include <vector>

#include "VelmoraOutside/messages/HelperMessages.h"

namespace velmora {

namespace FileFacts {

// One line per item, in the order given: the size right-aligned to the widest, the
// modification time in local time ("2024-05-01 12:34", "-" when unknown), and the name followed
// by "/" for a folder or "*" for an executable.
std::string lines(const std::vector<HelperFileInfo>& items);

// The item as one JSON object:
//   {"name":"notes.txt","isDirectory":false,"isExecutable":false,"size":120,"modified":1714567890.5}
// with `modified` in seconds since 1970-01-01 00:00:00 UTC, left out when unknown.
std::string json(const HelperFileInfo& item);
// The items as one JSON array of such objects.
std::string json(const std::vector<HelperFileInfo>& items);

}  // namespace FileFacts

}  // namespace velmora
