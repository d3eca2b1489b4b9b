#include "PathArgument.h"

#include "ExitCodes.h"
#include "VelmoraOutside/platform/Sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace velmora {

std::string absolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::error_code error;
  const auto folder = std::filesystem::current_path(error);
  if (error) return path;
  return (folder / path).string();
}

std::string toolSearchPath() {
  if (Sandbox::kind() == Sandbox::Kind::flatpak) {
    const char* home = std::getenv("HOME");
    std::string folders =
        home != nullptr && home[0] == '/' ? std::string(home) + "/.local/bin:" : "";
    return folders + "/usr/local/bin:/usr/bin:/bin";
  }
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "";
}

std::optional<PathAndJson> pathAndJson(const Arguments& arguments, std::string_view command,
                                       std::string_view usage) {
  PathAndJson result;
  bool havePath = false;
  for (const auto& argument : arguments) {
    if (argument == "--json") {
      result.json = true;
    } else if (argument.starts_with("-") && argument != "-" && !havePath) {
      usageError("unknown option '" + argument + "'", usage, ExitCode::badArguments);
      return std::nullopt;
    } else if (!havePath) {
      result.path = argument;
      havePath = true;
    } else {
      usageError(std::string(command) + " takes one path", usage, ExitCode::badArguments);
      return std::nullopt;
    }
  }
  if (!havePath) {
    usageError(std::string(command) + " needs a path", usage, ExitCode::badArguments);
    return std::nullopt;
  }
  return result;
}

}  // namespace velmora
