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

// Prints one comparison: both figures and their ratio against a target.
inline void report(const char* what, double measured, double baseline, double target) {
  const double ratio = measured / baseline;
  std::printf("%-58s %10.3f ms vs %10.3f ms  ratio %.2f (target <= %.2f) %s\n", what,
              measured * 1e3, baseline * 1e3, ratio, target, ratio <= target ? "ok" : "MISSED");
}

}  // namespace Timing

}  // namespace velmora
