// ChildProcess: a program started by a test, killed and reaped when the object goes away.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> arguments;    // not counting the program
    std::vector<std::string> environment;  // added to (and overriding) this process's own
    std::optional<int> maxOpenFiles;       // RLIMIT_NOFILE for the child
  };

  // Starts `program`; the child's standard input is the null device, its output is kept.
  ChildProcess(const std::string& program, const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits up to `seconds` for the child to exit; its exit code, or 128 + signal, or absent
  // when it is still running.
  std::optional<int> waitForExit(double seconds);
  // True while the child has not exited.
  bool running();
  // Sends SIGKILL and reaps the child.
  void kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs `program` to its end (at most `seconds`) and gives its exit code and standard output
// and error together.
struct ProgramResult {
  int exitCode = -1;
  std::string output;
};
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment = {}, double seconds = 30);

// The processor time (user and system) that process `pid` has used so far, in seconds; 0 when
// it cannot be read.
double processorSeconds(pid_t pid);

// Runs `program` to its end (at most `seconds`) with `input` on its standard input, and gives
// its exit code and its standard output and error apart.
struct ProgramStreams {
  int exitCode = -1;
  std::string output;
  std::string errors;
};
ProgramStreams runProgramWithInput(const std::string& program,
                                   const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment = {},
                                   const std::string& input = "", double seconds = 30);

}  // namespace velmora
