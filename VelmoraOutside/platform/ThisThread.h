// The calling thread's name, as debuggers and process listings show it.
#pragma once

#include <string_view>

namespace velmora {

namespace ThisThread {

// Names the calling thread (cut to the platform's limit, 15 bytes on Linux).
void setName(std::string_view name);

}  // namespace ThisThread

}  // namespace velmora
