// Unicode text comparison: canonical equivalence and case folding of UTF-8 text.
//
// Text need not be valid UTF-8 (paths are bytes): each maximal well-formed part is mapped on its
// own and every ill-formed sequence is kept byte for byte, so the letters around such bytes are
// still composed and folded. A combining mark after an ill-formed sequence combines with
// nothing.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

namespace Unicode {

// `text` in Normalization Form C, so that canonically equivalent texts become byte-equal.
std::string canonical(std::string_view text);

// `text` in Normalization Form C with full Unicode case folding, so that texts equal but for
// letter case become byte-equal.
std::string canonicalCaseless(std::string_view text);

// Whether `a` and `b` are canonically equivalent.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace Unicode

}  // namespace velmora
