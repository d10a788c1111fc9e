// The round trip the speed figures are made of, shared by the native and the
// Windows runs: a companion process hands one group (4 integers, 2 decimals) to a
// host process, which takes it and says so. Both sides see one Exchange in shared
// memory; the companion times, the host answers in whatever mode it is told.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <cpuid.h>
#include <immintrin.h>
#include <x86intrin.h>

#include "quillarn.h"
#include "kernels.h"
#include "protocol/slot.h"

namespace quillarn::bench {

namespace pr = quillarn::protocol;

// Slot 0's ready word shares its line with the header's status word; slot 9's
// is far from the header, on a line it shares only with idle slot 8's words.
inline constexpr std::size_t kExchangeSlots = 10;
inline constexpr std::int64_t kFarSlot = 9;

struct Exchange {
  alignas(64) std::int32_t block[pr::block_bytes(kExchangeSlots) / pr::kWordBytes + 16];
  alignas(64) std::int32_t ping;   // the one-line ping-pong
  alignas(64) std::int32_t data;   // the two-line ping-pong's second line
  alignas(64) std::int32_t mode;   // what the host does next (Mode)
  std::int32_t slot;               // kGroups: whose slot the host polls
  std::int64_t polls;              // kGroups: the host's polls in the last run
  double poll_seconds;             // ... and the time they took
  alignas(64) std::int32_t payload[6]; // kernel transports that carry the data beside the wake-up
  std::int32_t host_window[2];         // Windows: the host's window handle, low and high half
};
static_assert(offsetof(Exchange, block) == 0, "the block starts on a line, as a mapped view does");

// kGroupsInline: the host runs the contract's sequence written inline (the
// floor) in place of the library's Processing, against the same companion;
// kGroupsCalled: the same sequence called through a pointer.
enum Mode : std::int32_t {
  kIdle, kPing, kPing2, kGroups, kGroupsInline, kGroupsCalled, kQuit, kPlatform /* first mode a platform adds */
};
inline constexpr std::int32_t kEnd = 0x454E44;

// ---- How the companion waits for the host to take a group.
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

// ---- Timing. No clock sits inside a hand-over: a sample is a batch of them
// timed by two clock reads, and the clock's own cost is measured beside it. The
// Windows clock (under Wine) ticks in 100 ns; the time-stamp counter, calibrated
// against it once, resolves a batch.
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

// ---- The host's side of the common modes. False for a mode it does not know.
inline bool host_serve(Exchange& x, std::int32_t mode, QuillarnProcessing processing) {
  switch (mode) {
    case kPing:
      for (std::int32_t v; (v = rmw_read(&x.ping)) != 2;)
        if (v == 1) xchg_write(&x.ping, 0);
      return true;
    case kPing2: // the data line first, then the flag, as a group is read
      for (std::int32_t v; (v = rmw_read(&x.ping)) != 2;)
        if (v == 1) {
          rmw_read(&x.data);
          xchg_write(&x.ping, 0);
        }
      return true;
    case kGroups:
    case kGroupsInline:
    case kGroupsCalled: {
      HostArrays h;
      std::int32_t* slot = pr::slot_words(x.block, x.slot);
      std::int64_t polls = 0;
      const auto t0 = std::chrono::steady_clock::now();
      if (mode == kGroupsCalled) {
        processing = floor_poll_called;
        __asm__("" : "+r"(processing)); // called through the pointer, as the library is, never inlined
      }
      if (mode != kGroupsInline)
        while (processing(pr::status_word(x.block), slot, h.ql, h.ql2, &h.tsig) != kEnd) ++polls;
      else
        while (floor_poll(pr::status_word(x.block), slot, h.ql, h.ql2, &h.tsig) != kEnd) ++polls;
      x.poll_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      x.polls = polls + 1;
      return true;
    }
    default: return false;
  }
}

// The host's loop: idle until told, serve, idle again.
template <class PlatformModes>
void host_loop(Exchange& x, QuillarnProcessing processing, PlatformModes&& platform) {
  for (;;) {
    const std::int32_t m = pr::peek_word(x.mode);
    if (m == kQuit) return;
    if (m == kIdle) {
      _mm_pause();
      continue;
    }
    if (!host_serve(x, m, processing)) platform(m);
    pr::publish_word(x.mode, kIdle);
  }
}

// ---- The companion's side.
inline void start_mode(Exchange& x, Mode m) {
  while (pr::peek_word(x.mode) != kIdle) _mm_pause();
  pr::publish_word(x.ping, 0);
  pr::publish_word(*pr::status_word(x.block), pr::kStatusVerified);
  pr::publish_word(x.mode, m);
}
inline void finish_mode(Exchange& x) {
  while (pr::peek_word(x.mode) != kIdle) _mm_pause();
}

// Each fills out[0..batches) with the mean ns of one round trip, each batch
// `per_batch` round trips timed as one. The companion waits for the host's
// answer as it waits for a group to be taken (`how`), so a floor and the block
// differ only in what the host does.
inline void ping_pong(Exchange& x, const Stopwatch& sw, bool two_lines, Wait how, double* out, std::size_t batches,
                      std::size_t per_batch) {
  start_mode(x, two_lines ? kPing2 : kPing);
  for (std::size_t b = 0; b < batches; ++b) {
    const std::uint64_t t0 = sw.now();
    for (std::size_t i = 0; i < per_batch; ++i) {
      if (two_lines) pr::publish_word(x.data, static_cast<std::int32_t>(i));
      xchg_write(&x.ping, 1);
      wait_for_zero(x.ping, how);
    }
    out[b] = sw.ns(t0, sw.now()) / static_cast<double>(per_batch);
  }
  xchg_write(&x.ping, 2);
  finish_mode(x);
}

// What the host polls with: the library's Processing, or the contract's
// sequence written inline.
enum class Poller { library, inline_sequence, called_sequence };

// Group `group` every time, or with 0 groups 1, 2, 3 in turn, as the companion
// sends them; returns the host's mean ns per poll over the run.
inline double group_round_trips(Exchange& x, const Stopwatch& sw, std::int64_t slot_index, Wait how, double* out,
                                std::size_t batches, std::size_t per_batch, std::uint32_t group = 0,
                                Poller poller = Poller::library) {
  x.slot = static_cast<std::int32_t>(slot_index);
  std::int32_t* slot = pr::slot_words(x.block, slot_index);
  start_mode(x, poller == Poller::library ? kGroups : poller == Poller::inline_sequence ? kGroupsInline : kGroupsCalled);
  pr::Group g{};
  std::int32_t seq = 0;
  for (std::size_t b = 0; b < batches; ++b) {
    const std::uint64_t t0 = sw.now();
    for (std::size_t i = 0; i < per_batch; ++i, ++seq) {
      g.integers[0] = seq;
      g.hundredths[1] = seq;
      while (!pr::publish_group(slot, group != 0 ? group : 1 + static_cast<std::uint32_t>(seq) % 3, g, 1, seq)) {
      }
      wait_for_zero(slot[pr::kReadyWord], how);
    }
    out[b] = sw.ns(t0, sw.now()) / static_cast<double>(per_batch);
  }
  xchg_write(pr::status_word(x.block), kEnd);
  finish_mode(x);
  return x.poll_seconds * 1e9 / static_cast<double>(x.polls);
}

// ---- The run's time budget (--budget): once past it, each measurement ends the
// unit it is in, keeps what it has (never less than one unit) and says so, so a
// machine that gives spinning threads little time still finishes a short run.
struct Budget {
  std::chrono::steady_clock::time_point end = std::chrono::steady_clock::time_point::max();
  std::vector<std::string> cut; // what ended early, in words, for the notes
};
inline Budget& budget() {
  static Budget b;
  return b;
}
inline void set_budget(double seconds) {
  budget().end = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}
inline bool over_budget() { return std::chrono::steady_clock::now() >= budget().end; }
// `what` stopped after `done` of `planned` units.
inline void note_cut(const std::string& what, std::size_t done, std::size_t planned) {
  budget().cut.push_back(what + ": " + std::to_string(done) + " of " + std::to_string(planned));
}
// Whether a loop that has done `done` of `planned` units stops here for the
// budget (never before the first), noting the cut when it does.
inline bool budget_stops(const std::string& what, std::size_t done, std::size_t planned) {
  if (done == 0 || !over_budget()) return false;
  note_cut(what, done, planned);
  return true;
}

// ---- Side by side, in rounds: every variant runs a few batches in each round,
// so whatever the machine does in that round falls on all alike. A virtual
// machine's CPUs move between the host's cores every second or so, so a round is
// classed by the one-line ping-pong it measures first and last, and only figures
// of the same round are compared.
struct Variant {
  // Fills out[0..batches) (mean ns of a round trip, batch by batch); returns a
  // side figure (the host's ns per poll) or 0.
  using Run = std::function<double(double* out, std::size_t batches, std::size_t per_batch)>;
  Variant(std::string name_, std::size_t batches_, std::size_t per_batch_, Run run_)
      : name(std::move(name_)), batches(batches_), per_batch(per_batch_), run(std::move(run_)) {}
  std::string name;
  std::size_t batches = 0, per_batch = 0;
  Run run;
  std::vector<double> round_medians; // each round: the median of its batches
  std::vector<double> side;          // each round: the side figure
};

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}
inline double percentile_of(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// The one-line ping-pong at the start and at the end of each round.
struct Rounds {
  std::vector<double> ping_first, ping_last;
};

// variants[0] is the one-line ping-pong: it opens and closes every round, and
// its round figure is the median of both runs' batches.
inline Rounds run_rounds(std::vector<Variant>& variants, std::size_t rounds) {
  Rounds out;
  std::vector<double> buf;
  auto once = [&](Variant& v, std::size_t from) {
    buf.resize(from + v.batches);
    const double side = v.run(buf.data() + from, v.batches, v.per_batch);
    return std::make_pair(median_of({buf.begin() + static_cast<std::ptrdiff_t>(from), buf.end()}), side);
  };
  for (std::size_t r = 0; r < rounds; ++r) {
    if (budget_stops("rounds", r, rounds)) break;
    Variant& ping = variants[0];
    out.ping_first.push_back(once(ping, 0).first);
    std::vector<double> ping_batches(buf);
    for (std::size_t i = 1; i < variants.size(); ++i) {
      const auto [median, side] = once(variants[i], 0);
      variants[i].round_medians.push_back(median);
      variants[i].side.push_back(side);
    }
    out.ping_last.push_back(once(ping, 0).first);
    ping_batches.insert(ping_batches.end(), buf.begin(), buf.end());
    ping.round_medians.push_back(median_of(ping_batches));
    ping.side.push_back(0);
  }
  return out;
}

// The class of a round by its two one-line ping-pongs, in absolute time, so
// that a class means the same in every run: both in one band, or moved (one
// each side of a bound; left out).
inline constexpr double kClassBoundsNs[] = {150, 400};
inline constexpr int kClassCount = 3;
inline constexpr int kMoved = -1;
inline int class_of(double first, double last) {
  auto band = [](double ns) {
    int c = 0;
    for (double b : kClassBoundsNs) c += ns >= b;
    return c;
  };
  return band(first) == band(last) ? band(first) : kMoved;
}
// "below 150 ns", "150-400 ns", "400 ns and above" (`dash` between the bounds).
inline std::string class_name(int c, const char* dash = "-") {
  const auto bound = [](int k) { return std::to_string(static_cast<int>(kClassBoundsNs[k])); };
  if (c == 0) return "below " + bound(0) + " ns";
  if (c == kClassCount - 1) return bound(c - 1) + " ns and above";
  return bound(c - 1) + dash + bound(c) + " ns";
}

// A figure over rounds: the median of its per-round values and their 10th and
// 90th percentiles.
struct Spread {
  double median = 0, p10 = 0, p90 = 0;
  std::size_t rounds = 0;
};
inline Spread spread_of(const std::vector<double>& v) {
  if (v.empty()) return {};
  return {median_of(v), percentile_of(v, 0.10), percentile_of(v, 0.90), v.size()};
}

} // namespace quillarn::bench
