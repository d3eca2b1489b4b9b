// Uuid: fresh universally unique identifiers.
#pragma once

#include <optional>
#include <string>

namespace velmora {

namespace Uuid {

// A new random (version 4) UUID from the kernel's random source, in its standard 36-character
// form with upper-case hexadecimal digits ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"). Absent when
// the random source gives no bytes.
std::optional<std::string> random();

}  // namespace Uuid

}  // namespace velmora
