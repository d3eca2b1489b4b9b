// Why a request came to nothing, told apart after the fact: Outside gives the same absent
// result for a refusal and for a helper it cannot reach. The reasons and their wording come from
// the library (HelperDiagnosis); this adds what only a signed tool can tell of itself.
#pragma once

#include <string>
#include <string_view>

#include "VelmoraOutside/messages/HelperMessages.h"

namespace velmora {

enum class Nothing {
  refused,   // the request was answered with nothing: not allowed, missing, unreadable
  noHelper,  // sandboxed, and the helper does not serve this program (noHelperMessage says why)
};

// In-process every absent result is a refusal; sandboxed, a helper that answers `hello` refused
// the request. Asks once per process (it may start the helper, as the request did) and keeps
// the answer.
Nothing whyNothing();

// One line for a person, without the "velmora: " prefix, about why the helper does not serve
// this program.
std::string noHelperMessage();

// The same line for `found`.
struct HelperDiagnosis;
std::string messageFor(const HelperDiagnosis& found);

// Sandboxed, a request travels as JSON, which carries text only as well-formed UTF-8: a request
// holding other text is refused here and nothing is sent, so no helper is asked why. True when
// the work goes to the helper and `text` (what the person gave as `what`) is not UTF-8, after
// saying so in one line on standard error.
bool refusesHere(std::string_view what, std::string_view text);
// The same for the texts of `run` (its tool, arguments, folder, environment and id).
bool refusesHere(const HelperRun& run);

// The line, without the "velmora: " prefix, for a helper that closed the connection without a
// reply because this program does not carry the team's signature.
inline constexpr const char* kNotSignedMessage =
    "the helper closed the connection: it serves only programs signed by the team, and this "
    "velmora is not";

}  // namespace velmora
