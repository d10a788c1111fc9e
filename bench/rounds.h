// Side by side, in rounds, and the ratios formed from them: every variant runs
// a few batches in each round, so whatever the machine does in that round falls
// on all alike. A virtual machine's CPUs move between the host's cores every
// second or so, so a round is classed by the one-line ping-pong it measures
// first and last, and only figures of the same round are compared.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "budget.h"

namespace quillarn::bench {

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



// A figure round by round: each round's median and its side figure (the host's
// ns per poll, where the figure has one).
struct Row {
  std::string name;
  std::vector<double> round_medians, side; // per round
};

// Every round of every pair, one after the other: the one-line ping-pong that
// opened and closed it, and each figure's median (NaN where a pair did not
// measure it).
struct Pooled {
  Rounds rounds;
  std::map<std::string, std::vector<double>> figure;
  std::vector<std::string> names; // in measuring order
  void add(const Rounds& more, const std::vector<Row>& rows) {
    const std::size_t before = rounds.ping_first.size(), n = more.ping_first.size();
    rounds.ping_first.insert(rounds.ping_first.end(), more.ping_first.begin(), more.ping_first.end());
    rounds.ping_last.insert(rounds.ping_last.end(), more.ping_last.begin(), more.ping_last.end());
    for (const Row& r : rows) {
      if (!figure.count(r.name)) names.push_back(r.name);
      auto& v = figure[r.name];
      v.resize(before, std::nan(""));
      v.insert(v.end(), r.round_medians.begin(), r.round_medians.end());
      auto& side = figure["side: " + r.name];
      side.resize(before, std::nan(""));
      side.insert(side.end(), r.side.begin(), r.side.end());
    }
    for (auto& [name, v] : figure) v.resize(before + n, std::nan(""));
  }
};

// A figure's rounds of one class, and its per-round ratios to another's.
inline std::vector<double> class_values(const std::vector<double>& v, const std::vector<int>& cls, int c) {
  std::vector<double> out;
  for (std::size_t r = 0; r < v.size() && r < cls.size(); ++r)
    if (cls[r] == c && !std::isnan(v[r])) out.push_back(v[r]);
  return out;
}
inline std::vector<double> class_ratios(const std::vector<double>& a, const std::vector<double>& b,
                                        const std::vector<int>& cls, int c) {
  std::vector<double> out;
  for (std::size_t r = 0; r < a.size() && r < b.size() && r < cls.size(); ++r)
    if (cls[r] == c && !std::isnan(a[r]) && !std::isnan(b[r]) && b[r] > 0) out.push_back(a[r] / b[r]);
  return out;
}

// Every ratio the report shows, by a name that says what against what in which
// class: written to ratios.tsv, so that the next run prints how far each moved.
inline std::vector<std::pair<std::string, double>>& recorded_ratios() {
  static std::vector<std::pair<std::string, double>> r;
  return r;
}
inline void record(const std::string& key, double ratio) {
  if (std::isfinite(ratio) && ratio > 0) recorded_ratios().push_back({key, ratio});
}

} // namespace quillarn::bench
