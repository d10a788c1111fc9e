// How the companion waits for the host to take a group: the plain loops and,
// where the processor has them, the monitor waits.
#pragma once

#include <algorithm>
#include <cstdint>

#include <cpuid.h>
#include <immintrin.h>
#include <x86intrin.h>

#include "protocol/word.h"

namespace quillarn::bench {

namespace pr = quillarn::protocol;

enum class Wait { spin, pause, backoff, monitorx, umwait };
inline const char* wait_name(Wait w) {
  switch (w) {
    case Wait::spin: return "spin";
    case Wait::pause: return "pause";
    case Wait::backoff: return "pause back-off";
    case Wait::monitorx: return "MONITORX/MWAITX";
    case Wait::umwait: return "UMONITOR/UMWAIT";
  }
  return "?";
}

// What the processor says it has; whether the OS lets user code run it is for
// the caller to find out (the native run tries it in a child first).
inline bool cpu_offers(Wait w) {
  unsigned a, b, c, d;
  switch (w) {
    case Wait::monitorx: // CPUID 8000_0001h ECX bit 29
      __cpuid(0x80000000u, a, b, c, d);
      if (a < 0x80000001u) return false;
      __cpuid(0x80000001u, a, b, c, d);
      return (c >> 29) & 1;
    case Wait::umwait: // CPUID 7.0 ECX bit 5 (WAITPKG)
      __cpuid(0, a, b, c, d);
      if (a < 7) return false;
      __cpuid_count(7, 0, a, b, c, d);
      return (c >> 5) & 1;
    default: return true;
  }
}

// The longest a monitor wait sleeps before looking again: a store to the line
// wakes it sooner, the timeout only bounds a missed wake-up.
inline constexpr unsigned kMonitorTimeoutCycles = 20000;

__attribute__((target("mwaitx"))) inline void monitorx_wait(const std::int32_t* w) {
  _mm_monitorx(const_cast<std::int32_t*>(w), 0, 0);
  if (__atomic_load_n(w, __ATOMIC_ACQUIRE) == 0) return;
  _mm_mwaitx(2, 0, kMonitorTimeoutCycles); // bit 1: the timeout counts
}
__attribute__((target("waitpkg"))) inline void umwait_wait(const std::int32_t* w) {
  _umonitor(const_cast<std::int32_t*>(w));
  if (__atomic_load_n(w, __ATOMIC_ACQUIRE) == 0) return;
  _umwait(1, __rdtsc() + kMonitorTimeoutCycles); // 1: the lighter C0.1, the quicker to wake
}

// Until the word reads 0. The plain loads take the line shared; every one that
// lands while the host is between its read and its clear steals the line back.
inline void wait_for_zero(std::int32_t& word, Wait how) {
  switch (how) {
    case Wait::spin:
      while (pr::peek_word(word) != 0) {
      }
      return;
    case Wait::pause:
      while (pr::peek_word(word) != 0) _mm_pause();
      return;
    case Wait::backoff:
      for (unsigned n = 1; pr::peek_word(word) != 0; n = std::min(2 * n, 16u))
        for (unsigned i = 0; i < n; ++i) _mm_pause();
      return;
    case Wait::monitorx:
      while (pr::peek_word(word) != 0) monitorx_wait(&word);
      return;
    case Wait::umwait:
      while (pr::peek_word(word) != 0) umwait_wait(&word);
      return;
  }
}

} // namespace quillarn::bench
