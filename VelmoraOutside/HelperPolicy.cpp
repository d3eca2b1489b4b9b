#include "VelmoraOutside/HelperPolicy.h"

#include <unistd.h>

#include <vector>

#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/Unicode.h"

namespace HelperPolicy {

const std::set<std::string>& tools() {
  static const std::set<std::string> names = {"claude", "codex", "yt-dlp"};
  return names;
}

bool isToolName(std::string_view name) { return tools().count(Unicode::canonical(name)) > 0; }

bool allowsRun(std::string_view executable) {
  const std::string standardized = standardizedPath(executable);
  if (!isToolName(lastComponent(standardized))) return false;
  return ::access(standardized.c_str(), X_OK) == 0;
}

std::string realHome() { return Outside::home(); }

std::string standardizedPath(std::string_view path) {
  std::string absolute;
  if (path.empty() || path.front() != '/') {
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr && errno == ERANGE) {
      buffer.resize(buffer.size() * 2);
    }
    absolute = buffer.data();
    absolute += '/';
  }
  absolute += path;

  std::vector<std::string_view> components;
  std::string_view rest = absolute;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!components.empty()) components.pop_back();
      continue;
    }
    components.push_back(component);
  }
  if (components.empty()) return "/";
  std::string result;
  for (auto component : components) {
    result += '/';
    result += component;
  }
  return result;
}

std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace HelperPolicy
