// SignalNumber: the POSIX signals a run's tool may be sent by name, and their numbers on this
// system: SIGINT, SIGTERM, SIGHUP, SIGKILL, SIGUSR1, SIGUSR2, SIGSTOP and SIGCONT.
//
//   std::optional<int> number = SignalNumber::of("SIGINT");
//   std::optional<std::string_view> name = SignalNumber::nameOf(*number);  // "SIGINT"
#pragma once

#include <optional>
#include <string_view>

namespace velmora {

namespace SignalNumber {

// The number of the signal named `name` (exactly, in capitals, with "SIG"); absent for any name
// but the eight above.
std::optional<int> of(std::string_view name);

// The name of the signal numbered `number`; absent for any signal but the eight above.
std::optional<std::string_view> nameOf(int number);

}  // namespace SignalNumber

}  // namespace velmora
