// HelperVersion: the order of version texts such as a bundle's "CFBundleShortVersionString"
// ("1.4", "1.10.2"): dot-separated parts compared one by one from the left, as numbers when both
// are digits only and as text otherwise; a missing part counts as "0", so "1.2" and "1.2.0" are
// the same version.
#pragma once

#include <string_view>

namespace velmora {

namespace HelperVersion {

// True when `version` comes before `other`.
bool isOlder(std::string_view version, std::string_view other);

}  // namespace HelperVersion

}  // namespace velmora
