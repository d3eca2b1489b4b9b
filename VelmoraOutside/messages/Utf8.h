// UTF-8 decoding with replacement.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

namespace Utf8 {

// `bytes` as well-formed UTF-8: every ill-formed sequence is replaced by U+FFFD, one per
// maximal subpart (Unicode's "substitution of maximal subparts"); everything else is kept byte
// for byte, with no trimming and no line-end change.
std::string replacingIllFormed(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that starts at `bytes[i]` (REQUIRES i <
// bytes.size()), or 0 when it is ill-formed; then `*subpart` receives the length of its maximal
// subpart, at least 1.
std::size_t wellFormedLength(std::string_view bytes, std::size_t i, std::size_t* subpart);

// How many bytes at the end of `bytes` begin a UTF-8 character that they do not finish: 1 to 3
// when a cut after `bytes` would split a character, 0 otherwise.
std::size_t unfinishedLength(std::string_view bytes);

}  // namespace Utf8

}  // namespace velmora
