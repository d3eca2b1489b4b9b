#include "VelmoraOutside/platform/LoginShell.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <map>
#include <string_view>

#include "VelmoraOutside/platform/Eintr.h"
#include "VelmoraOutside/platform/Process.h"
#include "VelmoraOutside/platform/UniqueFd.h"
#include "VelmoraOutside/platform/UserDatabase.h"

extern char** environ;

namespace velmora {

namespace LoginShell {
namespace {

// Printed before and after the value, so that what start-up files print is told apart.
constexpr std::string_view kMark = "__velmora_login_path__";
// Understood alike by sh, bash, zsh, fish and the csh family.
constexpr const char* kCommand =
    "printf '%s%s%s' __velmora_login_path__ \"$PATH\" "
    "__velmora_login_path__";
// More than this of start-up chatter is not waded through.
constexpr std::size_t kMostRead = 1 << 20;

// The text between the first two marks of `shown`, when both are there.
std::optional<std::string> between(const std::string& shown) {
  const auto first = shown.find(kMark);
  if (first == std::string::npos) return std::nullopt;
  const auto start = first + kMark.size();
  const auto second = shown.find(kMark, start);
  if (second == std::string::npos) return std::nullopt;
  return shown.substr(start, second - start);
}

// This process's environment with HOME set, as a login sets it, to the user database's home.
std::map<std::string, std::string> loginEnvironment() {
  std::map<std::string, std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string_view::npos) {
      result.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  if (auto home = UserDatabase::realUserHome()) result["HOME"] = *home;
  return result;
}

}  // namespace

std::optional<std::string> path(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);

  Process::Options options;
  options.executable = UserDatabase::realUserShell().value_or("/bin/sh");
  options.arguments = {"-l", "-i", "-c", kCommand};
  options.environment = loginEnvironment();
  options.output = writing.get();
  options.ownSession = true;
  auto shell = Process::spawn(options);
  writing.reset();  // the shell holds its own end: the pipe ends when the shell's side closes
  if (!shell) return std::nullopt;

  std::string shown;
  std::optional<std::string> value;
  while (!value && shown.size() < kMostRead) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{reading.get(), POLLIN, 0};
    const int polled =
        retryOnEintr([&] { return ::poll(&ready, 1, static_cast<int>(left.count())); });
    if (polled <= 0) break;
    char buffer[4096];
    const ssize_t got = retryOnEintr([&] { return ::read(reading.get(), buffer, sizeof buffer); });
    if (got <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(got));
    value = between(shown);
  }
  shell->kill();  // whatever the start-up files left running in the shell's group
  shell->reap();
  return value;
}

}  // namespace LoginShell

}  // namespace velmora
