// FuzzCheck: the one check fuzz targets make of what they observe. A broken promise prints the
// condition and where it was checked, then aborts, so that libFuzzer keeps the input as a
// finding and a corpus replay fails; it is never compiled out.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)
