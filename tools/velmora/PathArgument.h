// How a path given on the command line is sent: a relative one is taken from the working folder,
// as a person typing it means it (the helper would take it from its own).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Commands.h"

namespace velmora {

std::string absolutePath(const std::string& path);

// The folders, separated by ":", where a tool given by its bare name is looked for: PATH; but
// inside a Flatpak, whose PATH names the sandbox's own folders (/app/bin, the runtime's
// /usr/bin) while the tools run on the host, the host's usual ones: "$HOME/.local/bin"
// (HOME is the real home's path there), "/usr/local/bin", "/usr/bin" and "/bin".
std::string toolSearchPath();

// The arguments of a command that takes one path and, optionally, --json.
struct PathAndJson {
  std::string path;  // as given
  bool json = false;
};

// Reads `arguments` of the command `command` as one path and an optional --json. On anything
// else it prints what is wrong with `usage` (see usageError) and gives nothing.
std::optional<PathAndJson> pathAndJson(const Arguments& arguments, std::string_view command,
                                       std::string_view usage);

}  // namespace velmora
