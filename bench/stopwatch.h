// Timing. No clock sits inside a hand-over: a sample is a batch of them timed
// by two clock reads, and the clock's own cost is measured beside it. The
// Windows clock (under Wine) ticks in 100 ns; the time-stamp counter, calibrated
// against it once, resolves a batch.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <x86intrin.h>

namespace quillarn::bench {

class Stopwatch {
 public:
  Stopwatch() {
#if defined(_WIN32)
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t c0 = __rdtsc();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(50)) {
    }
    const std::uint64_t c1 = __rdtsc();
    ns_per_tick_ = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                   static_cast<double>(c1 - c0);
#endif
  }
  std::uint64_t now() const {
#if defined(_WIN32)
    return __rdtsc();
#else
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
  }
  double ns(std::uint64_t from, std::uint64_t to) const { return static_cast<double>(to - from) * ns_per_tick_; }
  // What one reading of this clock costs, ns: the least of a few runs of many reads.
  double cost_ns() const {
    double best = 1e300;
    for (int r = 0; r < 5; ++r) {
      constexpr int n = 200000;
      std::uint64_t sink = 0;
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) sink += now();
      const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
      asm volatile("" : : "r"(sink));
      best = std::min(best, ns);
    }
    return best;
  }

 private:
  double ns_per_tick_ = 1.0;
};

} // namespace quillarn::bench
