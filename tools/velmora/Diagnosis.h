// Why a request came to nothing, told apart after the fact: Outside gives the same absent
// result for a refusal and for a helper it cannot reach. The reasons and their wording come from
// the library (HelperDiagnosis); this adds what only a signed tool can tell of itself.
#pragma once

#include <string>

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

// The line, without the "velmora: " prefix, for a helper that closed the connection without a
// reply because this program does not carry the team's signature.
inline constexpr const char* kNotSignedMessage =
    "the helper closed the connection: it serves only programs signed by the team, and this "
    "velmora is not";

}  // namespace velmora
