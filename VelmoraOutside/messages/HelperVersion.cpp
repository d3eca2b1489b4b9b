#include "VelmoraOutside/messages/HelperVersion.h"

#include <algorithm>
#include <cstddef>

namespace velmora {

namespace HelperVersion {
namespace {

// The part of `version` from `at` to the next dot (or its end); `at` moves past that dot.
std::string_view nextPart(std::string_view version, std::size_t& at) {
  if (at >= version.size()) {
    at = version.size() + 1;
    return "0";
  }
  const std::size_t dot = std::min(version.find('.', at), version.size());
  const std::string_view part = version.substr(at, dot - at);
  at = dot + 1;
  return part;
}

bool isNumber(std::string_view part) {
  return !part.empty() &&
         std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// -1, 0 or 1 as `a` comes before, with or after `b`.
int compareParts(std::string_view a, std::string_view b) {
  if (isNumber(a) && isNumber(b)) {
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  }
  const int order = a.compare(b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

bool isOlder(std::string_view version, std::string_view other) {
  std::size_t inVersion = 0, inOther = 0;
  while (inVersion <= version.size() || inOther <= other.size()) {
    const int order = compareParts(nextPart(version, inVersion), nextPart(other, inOther));
    if (order != 0) return order < 0;
  }
  return false;
}

}  // namespace HelperVersion

}  // namespace velmora
