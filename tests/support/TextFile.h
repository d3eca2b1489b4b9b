// TextFile: what tests read of a file they look at: all of it, or a setting of an
// INI-like file (a D-Bus service file, a desktop entry, a systemd unit, a pkg-config file).
#pragma once

#include <filesystem>
#include <string>

namespace velmora {

namespace TextFile {

// Every byte of `file`; empty when it cannot be read.
std::string contents(const std::filesystem::path& file);

// The value of the first line "key=value" in `file`, or "(none)".
std::string value(const std::filesystem::path& file, const std::string& key);

}  // namespace TextFile

}  // namespace velmora
