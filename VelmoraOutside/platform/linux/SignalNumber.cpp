/*
 * Translates between signal names and this platform's numbers through one small table, which both
 * directions search in order; a name or number outside it gives nothing.
 */
#include "VelmoraOutside/platform/SignalNumber.h"

#include <signal.h>

#include <array>
#include <utility>

namespace velmora {

namespace SignalNumber {
namespace {

// The numbers come from signal.h because some, such as SIGUSR1, differ between architectures.
constexpr std::array<std::pair<std::string_view, int>, 8> kSignals = {{
    {"SIGINT", SIGINT},
    {"SIGTERM", SIGTERM},
    {"SIGHUP", SIGHUP},
    {"SIGKILL", SIGKILL},
    {"SIGUSR1", SIGUSR1},
    {"SIGUSR2", SIGUSR2},
    {"SIGSTOP", SIGSTOP},
    {"SIGCONT", SIGCONT},
}};

}  // namespace

std::optional<int> of(std::string_view name) {
  for (const auto& [known, number] : kSignals) {
    if (known == name) return number;
  }
  return std::nullopt;
}

std::optional<std::string_view> nameOf(int number) {
  for (const auto& [name, known] : kSignals) {
    if (known == number) return name;
  }
  return std::nullopt;
}

}  // namespace SignalNumber

}  // namespace velmora
