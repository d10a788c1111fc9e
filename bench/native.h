// What the native run measures, family by family, and what it keeps of each:
// the figures the report is rendered from.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quillarn.h"
#include "roundtrip.h"
#include "rounds.h"

namespace qb = quillarn::bench;

namespace quillarn::bench {

using Clock = std::chrono::steady_clock;

// The library's Processing, loaded once; a short run (--quick).
inline QuillarnProcessing g_processing = nullptr;
inline bool g_quick = false;
// The companion's wait for the main figures; every other the machine runs is
// measured beside it.
inline constexpr Wait kKeptWait = Wait::pause;

// ---- Polls (polls.cpp): the poll against its floor, the clock, and what 10^6
// polls ask of the system.
// What a clock reading costs, timed as the round trips are.
struct ClockCosts {
  double clock_ns, tsc_ns;
};
ClockCosts measure_clock();
// The poll's cost against its floor, idle and with a group ready, on one CPU.
struct PollFigures {
  double idle, idle_floor, ready, ready_floor, set_up;
};
PollFigures measure_poll(const char* program, int cpu);
// System calls in 10^6 polls, in a child that traps every one; with `control`,
// one getpid more, which the count must show.
int syscalls_during(bool control);
long allocations_during();
// Every heap allocation of the process so far (the program counts them).
long allocations_so_far();

// ---- Neighbours and scaling (neighbours.cpp).
// An idle poll touches two lines: its ready word's and the header's (the status
// word). Slot k's ready word lies at byte 20 + 160k, so an odd slot's shares its
// line with the previous slot's group 3, an even slot's only with the previous
// slot's words 35..39, which nothing here writes, and slot 0's with the header.
struct NeighbourCase {
  std::size_t polled;
  std::vector<std::size_t> busy;
};
const std::vector<NeighbourCase>& neighbour_cases();
// Which of the idle poll's two lines the busy slots write, worked out from the layout.
std::string lines_shared(const NeighbourCase& c);
// Each neighbour case beside the same slot polled alone, three times in turn,
// on one CPU pair: each figure the median of its three, each ratio the median
// of the three side-by-side ratios.
struct NeighbourFigures {
  CpuPair pair;
  std::vector<double> ns, alone_ns, ratio; // per case
};
NeighbourFigures measure_neighbours(const CpuPair& pair);
struct ScaleFigures {
  double cpu_ns_per_poll = 0; // CPU time per poll, the median host's
  double mpolls_per_s = 0;    // polls per second of all hosts together, in millions
};
// 1, 2, 4 ... 64 hosts polling at once (as many as the CPUs allow), on one
// status word and on a status word each, in turn, three times: each figure the
// median of its three, the ratio the median of the three side-by-side ratios.
struct Scaling {
  std::vector<std::size_t> host_counts;
  std::vector<std::pair<ScaleFigures, ScaleFigures>> scaled; // one status word, private ones
  std::vector<double> ratio;
};
Scaling measure_scaling(const std::function<bool(std::size_t, const std::string&)>& needs);

// ---- Attach (attach.cpp).
struct AttachFigures {
  double median_overhead_ms, p99_overhead_ms, sleep_overshoot_ms, burst64_ms;
  double ratio_to_sleep; // the median of each attach against the bare sleep taken right after it
  std::vector<double> overhead_ms;
  int syscalls = -1;        // in one attach and release; -1 where they could not be traced
  std::string syscall_list; // by name, the most frequent first
};
AttachFigures attach_latency();

// The Windows round trips written by quillarn-wine-round-trip, one round a line.
struct WineRound {
  double first, last, ping2, block, busy, blocking, inline_seq;
};

// Everything the run measured, as the measuring steps leave it.
struct Measured {
  std::vector<int> cpus; // allowed before anything is pinned
  std::string allowed_text;
  double load_start = -1, load_end = -1; // the 1-minute load average as the run began and ended
  // Whether the run had the allowed CPUs to itself, near enough: a load above
  // their count means other work queued for them, and its figures do not repeat.
  bool load_within() const {
    return load_start >= 0 && load_end >= 0 && std::max(load_start, load_end) <= static_cast<double>(cpus.size());
  }
  std::vector<std::string> skipped; // every measurement this process's CPUs do not allow, and why
  bool pairs_ok = false;
  std::vector<CpuPair> survey;
  WaitChoice waits;
  std::string block; // the kept block figure's name
  Pooled pool;
  std::vector<int> cls;
  std::size_t moved = 0;
  std::size_t class_rounds[kClassCount] = {};
  std::vector<int> classes; // those with enough rounds to show, nearest first
  std::vector<int> thin;    // those with too few
  std::vector<Paced> paced;
  ClockCosts clock{};
  PollFigures poll{};
  std::string wine; // the Wine poll figures as given, "IDLE FLOOR READY FLOOR SET-UP"
  std::vector<NeighbourFigures> neighbours; // the nearest pair's, then the farthest's
  Scaling scaling;
  AttachFigures at{};
  int syscalls = 0, control = 0;
  long allocations = 0;
  double wine_clock_ns = 0;
  std::vector<WineRound> wine_rounds;

  const std::vector<double>* fig(const std::string& name) const {
    const auto it = pool.figure.find(name);
    return it == pool.figure.end() ? nullptr : &it->second;
  }
};

using Table = std::vector<std::vector<std::string>>;
const char* const kRivalRows[][2] = {
    {"spin-then-futex, busy", "round trip, spin-then-futex, busy"},
    {"eventfd, busy", "round trip, eventfd (data in shared memory), busy"},
    {"pipe pair, busy", "round trip, pipe pair, busy"},
    {"datagram socket pair, busy", "round trip, datagram socket pair, busy"},
    {"futex, blocking", "round trip, futex, blocking"},
    {"eventfd, blocking", "round trip, eventfd (data in shared memory), blocking"},
    {"pipe pair, blocking", "round trip, pipe pair, blocking"},
    {"datagram socket pair, blocking", "round trip, datagram socket pair, blocking"},
};

} // namespace quillarn::bench
