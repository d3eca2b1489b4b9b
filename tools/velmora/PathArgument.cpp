#include "PathArgument.h"

#include "ExitCodes.h"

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
