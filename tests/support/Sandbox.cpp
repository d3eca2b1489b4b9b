/*
 * Builds a bubblewrap command line that gives a program the surroundings of a sandboxed
 * application, and runs it. Both run() forms end in commandLine(), which can also be used alone
 * when the caller starts the process itself. bubblewrap applies its options in the order given, so
 * the order here carries meaning: broad mounts come before the narrower ones laid over them, and
 * the environment is cleared before anything is set. The Flatpak form also writes a file into the
 * runtime folder before the command is run.
 */
#include "support/Sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "VelmoraOutside/BuildSettings.h"

namespace velmora {

namespace Sandbox {
namespace {

// Under ThreadSanitizer the suite's options (suppressions, where reports go) apply inside the
// sandbox too: the options, their suppressions file read-only and their reports folder writable.
void passThreadSanitizerOptions(std::vector<std::string>& command) {
  // Without the variable nothing is added, so other builds get an unchanged command line.
  const char* options = std::getenv("TSAN_OPTIONS");
  if (options == nullptr) return;
  std::istringstream words(options);
  for (std::string word; words >> word;) {
    if (word.rfind("suppressions=", 0) == 0) {
      const std::string file = word.substr(std::string_view("suppressions=").size());
      command.insert(command.end(), {"--ro-bind", file, file});
    } else if (word.rfind("log_path=", 0) == 0) {
      // log_path is a prefix to which the runtime adds a process id, so the folder above it is
      // what must be writable: "log_path=/r/tsan" binds /r.
      const std::string folder =
          std::filesystem::path(word.substr(std::string_view("log_path=").size()))
              .parent_path()
              .string();
      command.insert(command.end(), {"--bind", folder, folder});
    }
  }
  // The options are passed on unchanged; this works because each path is bound at the same place
  // inside as outside.
  command.insert(command.end(), {"--setenv", "TSAN_OPTIONS", options});
}

}  // namespace

ProgramResult run(const TempHome& home, const std::string& program,
                  const std::vector<std::string>& arguments) {
  return run(home, program, arguments, Openings{});
}

ProgramResult run(const TempHome& home, const std::string& program,
                  const std::vector<std::string>& arguments, const Openings& openings) {
  return runProgram("/usr/bin/bwrap", commandLine(home, program, arguments, openings));
}

std::vector<std::string> commandLine(const TempHome& home, const std::string& program,
                                     const std::vector<std::string>& arguments,
                                     const Openings& openings) {
  const std::string container = home.containerData();
  const std::string programFolder = std::filesystem::path(program).parent_path().string();
  // Every namespace bubblewrap can separate is new, the network's included, yet Unix sockets with
  // a path stay reachable through bound folders. The empty /tmp is mounted before the folders
  // below, so that a program folder, opening or container under /tmp still shows through it;
  // mounted later, it would hide them.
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
                                      programFolder};
  // Before the container, so that a real home shown here does not cover it.
  for (const auto& path : openings.readOnly)
    command.insert(command.end(), {"--ro-bind", path, path});
  for (const auto& path : openings.writable)
    command.insert(command.end(), {"--bind", path, path});
  // --clearenv must come before every --setenv, here and below, or it would wipe them. The program
  // therefore sees nothing of the caller's environment but what is set explicitly.
  command.insert(command.end(), {"--bind", container, container, "--chdir", container, "--clearenv",
                                 "--setenv", "HOME", container, "--setenv", "PATH", "/usr/bin"});
  // The two kinds of sandbox exclude each other: either the container variable is set, or the
  // Flatpak marks are there.
  if (openings.flatpakRuntimeFolder.empty()) {
    command.insert(command.end(), {"--setenv", "APP_SANDBOX_CONTAINER_ID",
                                   std::string(VelmoraBuild::appBundleID)});
  } else {
    const std::string appFolder =
        openings.flatpakRuntimeFolder + "/app/" + std::string(VelmoraBuild::appBundleID);
    // What flatpak writes there: the application's name.
    const std::string info = openings.flatpakRuntimeFolder + "/flatpak-info";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // bubblewrap binds it.
    std::ofstream(info) << "[Application]\nname=" << VelmoraBuild::appBundleID << "\n";
    command.insert(command.end(),
                   {"--bind", appFolder, appFolder, "--ro-bind", info, "/.flatpak-info", "--setenv",
                    "XDG_RUNTIME_DIR", openings.flatpakRuntimeFolder});
  }
  passThreadSanitizerOptions(command);
  // These come last, so an entry replaces a value set above, such as PATH. The split is at the
  // first "=": "A=b=c" sets A to "b=c".
  for (const auto& entry : openings.environment) {
    const auto equals = entry.find('=');
    command.insert(command.end(), {"--setenv", entry.substr(0, equals), entry.substr(equals + 1)});
  }
  // bubblewrap takes the first word that is not an option as the program, and all that follows as
  // its arguments.
  command.push_back(program);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

}  // namespace Sandbox

}  // namespace velmora
