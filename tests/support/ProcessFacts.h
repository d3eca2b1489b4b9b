// ProcessFacts: what tests watch of a running process (this one or a child): its resident
// memory and its open descriptors.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace velmora {

namespace ProcessFacts {

// The process's resident set size in bytes (VmRSS), or 0 when it cannot be read.
std::size_t residentBytes(pid_t pid);

// How many descriptors the process holds open, or -1 when they cannot be listed.
int openDescriptors(pid_t pid);

}  // namespace ProcessFacts

}  // namespace velmora
