// Why a request came to nothing, told apart after the fact: Outside gives the same absent
// result for a refusal and for a helper it cannot reach.
#pragma once

#include <string>

namespace velmora {

enum class Nothing {
  refused,   // the request was answered with nothing: not allowed, missing, unreadable
  noHelper,  // sandboxed, and the helper is not installed or does not answer
};

// In-process every absent result is a refusal; sandboxed, a helper that answers `hello` now
// (asked once, without starting it) refused the request.
Nothing whyNothing();

// One line for a person, without the "velmora: " prefix, about a helper that cannot be reached.
std::string noHelperMessage();

// The line, without the "velmora: " prefix, for a helper that closed the connection without a
// reply because this program does not carry the team's signature.
inline constexpr const char* kNotSignedMessage =
    "the helper closed the connection: it serves only programs signed by the team, and this "
    "velmora is not";

}  // namespace velmora
