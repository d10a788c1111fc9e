// The native round-trip figures: which CPU pairs are near and far, the block
// against the kernel's hand-overs, the companion's wait, and what a paced host
// loop costs against the latency it gets.
#pragma once

#include <string>
#include <vector>

#include "exchange.h"
#include "rounds.h"

namespace quillarn::bench {

// This thread on this CPU only.
void pin(int cpu);
// The CPUs this process may use, as it started (sched_getaffinity): every pin
// stays inside them, so a bench run under taskset stays where it was put.
const std::vector<int>& allowed_cpus();
// This thread back on all of them.
void pin_allowed();
// The CPU time this thread has had, in seconds.
double thread_cpu_seconds();

struct CpuPair {
  int companion = 0, host = 0;
  double ping_ns = 0; // median one-line ping-pong, least disturbed of the passes
};

// Every pair of allowed CPUs (a few passes, the least of each pair's medians),
// sorted nearest first. Which pairs are near changes on a virtual machine: the
// pairs only choose where to measure; each round is classed by its own ping-pong.
std::vector<CpuPair> survey_pairs(bool quick);

// One pair's figures, all measured side by side, round by round, by one
// companion and one host.
struct PairFigures {
  CpuPair pair;
  Rounds rounds;
  std::vector<Row> rows;
  std::vector<std::string> skipped; // a figure and why it was not measured
  const Row* find(const std::string& name) const {
    for (const Row& r : rows)
      if (r.name == name) return &r;
    return nullptr;
  }
};

// How long a spin-then-futex waiter spins before it sleeps: long enough that a
// partner answering at once is always caught spinning.
inline constexpr unsigned kFutexSpins = 200000;

struct WaitChoice {
  std::vector<Wait> tried;
  std::vector<std::string> skipped; // a wait and why it was not tried
};
// The waits this machine lets user code run (a child tries each monitor wait
// first: where the OS forbids it, the instruction faults).
WaitChoice usable_waits();

// A round-trip figure's name: the library's poll or the contract's sequence
// inline, the slot, the group (0: groups 1, 2, 3 in turn) and the companion's wait.
std::string block_figure(Poller p, std::int64_t slot, std::uint32_t group, Wait w);

// The blocking futex's modes, per round: the share of its round trips that
// slept, and the median of those that did not and of those that did.
inline constexpr const char* kFutexSlept = "futex, blocking: share slept";
inline constexpr const char* kFutexAwake = "futex, blocking: not slept";
inline constexpr const char* kFutexAsleep = "futex, blocking: slept";

// The floors (the one- and two-line ping-pongs, each with the block's companion
// wait and spinning; the contract's sequence inline, slot 9 per group and slot
// 0), the block (the same, each companion wait, with and without another host
// polling) and every rival, busy and blocking.
PairFigures measure_pair(const CpuPair& pair, QuillarnProcessing processing, const WaitChoice& waits, Wait kept,
                         std::size_t rounds);

struct Paced {
  double interval_us;     // asked between polls; 0 is a loop without pause
  double period_us;       // what the loop got: its wall time per poll
  double cpu_ms_per_s;    // the host's CPU time per second of wall time
  double latency_median_us, latency_p99_us; // publish to the host's return with the group
};
std::vector<Paced> measure_paced(const CpuPair& pair, QuillarnProcessing processing, bool quick);

} // namespace quillarn::bench
