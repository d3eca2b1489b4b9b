/*
 * Joins a relative path to the working folder; an empty path, or one whose working folder is
 * unknown, stays unchanged.
 */
#include "PathArgument.h"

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

}  // namespace velmora
