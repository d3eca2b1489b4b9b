// How a path given on the command line is sent: a relative one is taken from the working folder,
// as a person typing it means it (the helper would take it from its own).
#pragma once

#include <string>

namespace velmora {

std::string absolutePath(const std::string& path);

}  // namespace velmora
