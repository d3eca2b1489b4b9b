// Small timing helpers for benchmarks that print ratios measured within one run.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <vector>

namespace velmora {

namespace Timing {

// The median duration, in seconds, of `rounds` calls of `body`, after one warm-up call.
inline double medianSeconds(int rounds, const std::function<void()>& body) {
  body();
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    samples.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Seconds on CLOCK_MONOTONIC, the clock a tool's own timestamps are read from
// (time.clock_gettime(time.CLOCK_MONOTONIC) in Python), so that the two can be compared.
inline double monotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The sample at `fraction` (0.5: the median, 0.99: the 99th percentile) of `samples`.
// REQUIRES: `samples` is not empty.
inline double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

// Prints one comparison as one line that scripts/bench.sh reads:
//   RATIO <name> <ratio> <target> <met|missed> | <what>: <measured> ms vs <baseline> ms
// `name` is one word (no blanks) that stays the same from run to run.
inline void report(const char* name, const char* what, double measured, double baseline,
                   double target) {
  const double ratio = measured / baseline;
  std::printf("RATIO %s %.3f %.2f %s | %s: %.3f ms vs %.3f ms\n", name, ratio, target,
              ratio <= target ? "met" : "missed", what, measured * 1e3, baseline * 1e3);
  std::fflush(stdout);
}

}  // namespace Timing

}  // namespace velmora
