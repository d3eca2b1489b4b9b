// velmora: the application side of Velmora as a command line. Every command works through
// Outside, as the application does: in this process, or through the helper when the process is
// sandboxed. CommandLine reads the arguments; each command has a file of its own.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "CommandLine.h"
#include "ExitCodes.h"

namespace velmora {

namespace {

// Whether everything written to standard output reached it, once it is flushed. When not (a
// full device, a closed pipe while SIGPIPE is ignored), says so in one line on standard error.
bool outputWritten() {
  errno = 0;
  std::cout.flush();
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (std::cout.good() && flushed && !std::ferror(stdout)) return true;
  std::cerr << "velmora: standard output could not be written"
            << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << "\n";
  return false;
}

}  // namespace

int run(int argc, char** argv) {
  const int code = runCommandLine(argc, argv);
  return outputWritten() ? code : ExitCode::outputFailed;
}

}  // namespace velmora

int main(int argc, char** argv) {
  return velmora::run(argc, argv);
}
