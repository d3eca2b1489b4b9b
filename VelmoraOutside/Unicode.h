// Unicode text comparison: canonical equivalence and case folding of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace Unicode {

// `text` in Normalization Form C, so that canonically equivalent texts become byte-equal. Text
// that is not valid UTF-8 is given back unchanged.
std::string canonical(std::string_view text);

// `text` in Normalization Form C with full Unicode case folding, so that texts equal but for
// letter case become byte-equal. Text that is not valid UTF-8 is given back unchanged.
std::string canonicalCaseless(std::string_view text);

// Whether `a` and `b` are canonically equivalent.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace Unicode
