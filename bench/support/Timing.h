// Small timing helpers for benchmarks that print ratios measured within one run.
#pragma once

#include <algorithm>
#include <chrono>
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
