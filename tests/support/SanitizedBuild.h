// SanitizedBuild: what the sanitizer this build was made with changes in the figures tests
// judge.
#pragma once

#include <cstdint>

namespace velmora {

namespace SanitizedBuild {

// A bound on resident memory for a program of this build, given the bound for a plain build:
// the ThreadSanitizer runtime shadows every byte a program touches (about twice its size more),
// so there the bound is `sanitized` instead.
constexpr std::int64_t residentBound(std::int64_t plain, std::int64_t sanitized) {
#if defined(__SANITIZE_THREAD__)
  (void)plain;
  return sanitized;
#else
  (void)sanitized;
  return plain;
#endif
}

// Whether this build's programs run under ThreadSanitizer.
constexpr bool underThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

}  // namespace SanitizedBuild

}  // namespace velmora
