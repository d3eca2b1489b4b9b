#include "support/Sandbox.h"

#include <filesystem>

#include "VelmoraOutside/HelperWire.h"

namespace Sandbox {

ProgramResult run(const TempHome& home, const std::string& program,
                  const std::vector<std::string>& arguments) {
  const std::string container = home.containerData();
  const std::string programFolder = std::filesystem::path(program).parent_path().string();
  std::vector<std::string> command = {"--die-with-parent",
                                      "--unshare-all",
                                      "--new-session",
                                      "--ro-bind",
                                      "/usr",
                                      "/usr",
                                      "--symlink",
                                      "usr/bin",
                                      "/bin",
                                      "--symlink",
                                      "usr/lib",
                                      "/lib",
                                      "--symlink",
                                      "usr/lib64",
                                      "/lib64",
                                      "--proc",
                                      "/proc",
                                      "--dev",
                                      "/dev",
                                      "--tmpfs",
                                      "/tmp",
                                      "--ro-bind",
                                      programFolder,
                                      programFolder,
                                      "--bind",
                                      container,
                                      container,
                                      "--chdir",
                                      container,
                                      "--clearenv",
                                      "--setenv",
                                      "HOME",
                                      container,
                                      "--setenv",
                                      "APP_SANDBOX_CONTAINER_ID",
                                      std::string(HelperWire::appBundleID),
                                      "--setenv",
                                      "PATH",
                                      "/usr/bin",
                                      program};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runProgram("/usr/bin/bwrap", command);
}

}  // namespace Sandbox
