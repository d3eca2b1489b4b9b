// The running program's bundle: <Name>.app/Contents/MacOS/<program> with the information
// property list at <Name>.app/Contents/Info.plist.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

namespace Bundle {

// The string stored under `key` in the running program's bundle information list; absent when
// the program is not laid out in a bundle, the list cannot be read, the key is missing or its
// value is not a string.
std::optional<std::string> mainInfoString(std::string_view key);

}  // namespace Bundle

}  // namespace velmora
