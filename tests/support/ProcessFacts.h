// ProcessFacts: what tests watch of a running process (this one or a child): its resident
// memory, its open descriptors and the output files of runs it leaves behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace velmora {

namespace ProcessFacts {

// The process's resident set size in bytes (VmRSS), or 0 when it cannot be read.
std::size_t residentBytes(pid_t pid);

// The largest resident set size the process has had, in bytes (VmHWM), or 0 when it cannot be
// read.
std::size_t peakResidentBytes(pid_t pid);

// How many descriptors the process holds open, or -1 when they cannot be listed. Counting this
// process counts the listing's own descriptor too.
int openDescriptors(pid_t pid);

// The process ids of the process's children (running or not yet reaped), separated by spaces;
// empty when it has none.
std::string children(pid_t pid);

// The text of the file at `path` under /proc (as "/proc/<pid>/stat"), or empty when it cannot be
// read whole: a process may end while its files are read, which then fail.
std::string procText(const std::string& path);

// True when the process has ended: it is gone, or it is a zombie its parent has not reaped yet.
bool hasEnded(pid_t pid);

// The names of the run output files ("velmora-run-*") in `folder`.
std::vector<std::string> runFilesIn(const std::string& folder);

}  // namespace ProcessFacts

}  // namespace velmora
