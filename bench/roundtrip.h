// The native round-trip figures: which CPU pairs are near and far, the block
// against the kernel's hand-overs, the companion's wait, and what a paced host
// loop costs against the latency it gets.
#pragma once

#include <string>
#include <vector>

#include "exchange.h"

namespace quillarn::bench {

// This thread on this CPU only.
void pin(int cpu);

struct CpuPair {
  int companion = 0, host = 0;
  double ping_ns = 0; // median one-line ping-pong, least disturbed of the passes
};

// Every pair of usable CPUs (a few passes, the least of each pair's medians),
// sorted nearest first.
std::vector<CpuPair> survey_pairs(bool quick);

struct Row {
  std::string name;
  Figure fig;
  std::vector<double> samples; // kept for the plot
  std::vector<double> round_medians, round_side;
};

// One pair's figures, all measured side by side by one companion and one host.
struct PairFigures {
  CpuPair pair;
  std::vector<Row> rows;
  const Row* find(const std::string& name) const {
    for (const Row& r : rows)
      if (r.name == name) return &r;
    return nullptr;
  }
};

struct WaitChoice {
  std::vector<Wait> tried;
  std::vector<std::string> skipped; // a wait and why it was not tried
};
// The waits this machine lets user code run (a child tries each monitor wait
// first: where the OS forbids it, the instruction faults).
WaitChoice usable_waits();

// with_transports: also the datagram socket pair, the pipe pair and the eventfd
// hand-over, side by side with the block.
PairFigures measure_pair(const CpuPair& pair, QuillarnProcessing processing, const WaitChoice& waits, Wait kept,
                         bool with_transports, bool quick);

struct Paced {
  double interval_us;     // asked between polls; 0 is a loop without pause
  double period_us;       // what the loop got: its wall time per poll
  double cpu_ms_per_s;    // the host's CPU time per second of wall time
  double latency_median_us, latency_p99_us; // publish to the host's return with the group
};
std::vector<Paced> measure_paced(const CpuPair& pair, QuillarnProcessing processing, bool quick);

} // namespace quillarn::bench
