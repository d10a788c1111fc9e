// The report's tables: each figure beside its floor or rival, by class.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <x86intrin.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report.h"

namespace quillarn::bench {

std::string fmt(double v, int prec) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}
std::string ns_text(double ns) { return ns >= 10000 ? fmt(ns / 1000, 1) + " µs" : fmt(ns, 0) + " ns"; }

std::string pair_name(const CpuPair& p) {
  return "CPUs " + std::to_string(p.companion) + "-" + std::to_string(p.host);
}

std::string spread_text(const Spread& s, int prec) {
  if (s.rounds == 0) return "-";
  return fmt(s.median, prec) + " (" + fmt(s.p10, prec) + "-" + fmt(s.p90, prec) + ")";
}

// "1.34× (1.28–1.36)": a spread of ratios as the README says it.
std::string times(const Spread& s) {
  if (s.rounds == 0) return "-";
  auto f = [](double v) { return fmt(v, v >= 20 ? 0 : v >= 3 ? 1 : 2); }; // each by its own size
  return f(s.median) + "× (" + f(s.p10) + "–" + f(s.p90) + ")";
}

std::vector<WineRound> read_wine_rounds(const std::string& file, double& clock_ns) {
  std::vector<WineRound> rounds;
  if (file.empty()) return rounds;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# clock", 0) == 0) clock_ns = std::atof(line.c_str() + 7);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream l(line);
    WineRound w{};
    if (l >> w.first >> w.last >> w.ping2 >> w.block >> w.busy >> w.blocking >> w.inline_seq) rounds.push_back(w);
  }
  return rounds;
}

// A table as aligned text and as Markdown.
void render_table(const Table& t, std::string& text, std::string& md) {
  auto shown = [](const std::string& cell) { // characters, not bytes: "µ" is two
    return static_cast<std::size_t>(std::count_if(cell.begin(), cell.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  };
  std::vector<std::size_t> width(t[0].size(), 0);
  for (auto& r : t)
    for (std::size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], shown(r[c]));
  for (std::size_t i = 0; i < t.size(); ++i) {
    for (std::size_t c = 0; c < t[i].size(); ++c) {
      text += t[i][c] + std::string(width[c] - shown(t[i][c]) + 2, ' ');
      md += "| " + t[i][c] + " ";
    }
    text += "\n";
    md += "|\n";
    if (i == 0) {
      for (std::size_t c = 0; c < t[i].size(); ++c) md += "|---";
      md += "|\n";
    }
  }
}

// The round-trip table, by class: each row a figure's median ns per class and
// its per-round ratio to `floor`.
Table round_trip_rows(const Measured& m) {
  Table rt_rows = {{"figure", "against"}};
  for (int c : m.classes) {
    rt_rows[0].push_back("pairs " + class_name(c) + " (" + std::to_string(m.class_rounds[c]) + " rounds): median");
    rt_rows[0].push_back("ratio, median (p10-p90)");
  }
  auto rt_row = [&](const std::string& label, const std::vector<double>* a, const std::string& against,
                    const std::vector<double>* floor, bool share = false) {
    if (a == nullptr) return;
    std::vector<std::string> row = {label, against};
    for (int c : m.classes) {
      const Spread v = spread_of(class_values(*a, m.cls, c));
      row.push_back(!v.rounds ? "-" : share ? fmt(100 * v.median, 0) + " %" : ns_text(v.median));
      const Spread r = floor ? spread_of(class_ratios(*a, *floor, m.cls, c)) : Spread{};
      row.push_back(floor ? spread_text(r) : "");
      if (floor && r.rounds) record(label + " / " + against + " [" + class_name(c) + "]", r.median);
    }
    rt_rows.push_back(row);
  };
  const auto* ping = m.fig("ping-pong");
  const auto* ping2 = m.fig("ping-pong, two lines");
  const auto* seq = m.fig(kInline9);
  const auto* blk = m.fig(m.block);
  auto named = [](Poller p, std::int64_t k, std::uint32_t g) { return block_figure(p, k, g, kKeptWait); };
  rt_row("ping-pong, one line (floor)", ping, "", nullptr);
  rt_row("ping-pong, one line, the companion spinning", m.fig("ping-pong, spin"), "one line, by pause", ping);
  rt_row("ping-pong, two lines", ping2, "one-line ping-pong", ping);
  rt_row("ping-pong, two lines, the companion spinning", m.fig("ping-pong, two lines, spin"), "two lines, by pause", ping2);
  rt_row("the contract's sequence inline (slot 9; floor)", seq, "one-line ping-pong", ping);
  rt_row("the contract's sequence inline (slot 9; floor)", seq, "two-line ping-pong", ping2);
  rt_row("round trip, shared block (slot 9)", blk, "inline sequence", seq);
  rt_row("the contract's sequence, called through a pointer (slot 9)", m.fig(named(Poller::called_sequence, 9, 0)),
         "inline sequence", seq);
  rt_row("round trip, shared block (slot 9)", blk, "called sequence", m.fig(named(Poller::called_sequence, 9, 0)));
  for (std::uint32_t g = 1; g <= 3; ++g)
    rt_row("round trip, shared block (slot 9, group " + std::to_string(g) + ")", m.fig(named(Poller::library, 9, g)),
           "inline sequence, group " + std::to_string(g), m.fig(named(Poller::inline_sequence, 9, g)));
  rt_row("the contract's sequence inline (slot 0: ready word on the header line)",
         m.fig(named(Poller::inline_sequence, 0, 0)), "inline sequence, slot 9", seq);
  rt_row("round trip, shared block (slot 0)", m.fig(named(Poller::library, 0, 0)), "inline sequence, slot 0",
         m.fig(named(Poller::inline_sequence, 0, 0)));
  rt_row("round trip, shared block (slot 0), another host polling", m.fig("block slot 0, another host polling"),
         "block slot 9", blk);
  rt_row("round trip, shared block (slot 9), another host polling", m.fig("block slot 9, another host polling"),
         "block slot 9", blk);
  for (Wait w : m.waits.tried)
    if (w != kKeptWait)
      rt_row(std::string("round trip, companion waits by ") + wait_name(w),
             m.fig(block_figure(Poller::library, kFarSlot, 0, w)),
             std::string("by ") + wait_name(kKeptWait) + " (kept)", blk);
  for (Wait w : m.waits.tried)
    rt_row(std::string("host's poll while the companion waits by ") + wait_name(w),
           m.fig("side: " + block_figure(Poller::library, kFarSlot, 0, w)),
           std::string(w == kKeptWait ? "" : std::string("by ") + wait_name(kKeptWait)),
           w == kKeptWait ? nullptr : m.fig("side: " + m.block));
  for (const auto& r : kRivalRows) rt_row(r[1], m.fig(r[0]), "block slot 9", blk);
  rt_row("futex, blocking: the share of round trips that slept", m.fig(kFutexSlept), "", nullptr, true);
  rt_row("futex, blocking: the round trips that did not sleep", m.fig(kFutexAwake), "block slot 9", blk);
  rt_row("futex, blocking: the round trips that slept", m.fig(kFutexAsleep), "block slot 9", blk);
  return rt_rows;
}

namespace {

// The rivals of a kind that the fastest is chosen from: a blocking futex's
// round trip that did not sleep is a busy one, so it stands for blocking only
// with the round trips that slept.
std::vector<std::pair<std::string, std::string>> rivals_of(const std::string& kind) {
  std::vector<std::pair<std::string, std::string>> out; // figure, name in words
  for (const auto& r : kRivalRows) {
    const std::string name = r[0];
    if (name.find(kind) == std::string::npos) continue;
    if (name == "futex, blocking") out.push_back({kFutexAsleep, "futex (the round trips that slept)"});
    else out.push_back({name, name.substr(0, name.rfind(','))});
  }
  return out;
}

} // namespace

// The fastest rival of a kind in a class: the least median of per-round ratios to the block.
std::pair<std::string, Spread> fastest_of(const Measured& m, const std::string& kind, int c) {
  std::pair<std::string, Spread> best{"", Spread{1e300, 0, 0, 0}};
  const auto* blk = m.fig(m.block);
  for (const auto& [figure, words] : rivals_of(kind)) {
    if (!blk || !m.fig(figure)) continue;
    const Spread s = spread_of(class_ratios(*m.fig(figure), *blk, m.cls, c));
    if (s.rounds && s.median < best.second.median) best = {words, s};
  }
  return best;
}

std::string fastest_rivals(const Measured& m) {
  std::string fastest;
  for (int c : m.classes) {
    fastest += std::string(fastest.empty() ? "" : "; ") + "pairs " + class_name(c) + ":";
    for (const char* kind : {"busy", "blocking"}) {
      const auto [best, s] = fastest_of(m, kind, c);
      if (!best.empty())
        fastest += std::string(" fastest ") + kind + " rival " + best + ", " + spread_text(s) + "x the block" +
                   (std::string(kind) == "busy" ? "," : "");
    }
  }
  return fastest;
}

// The Windows round trips' rows, added to the round-trip table, and their claim in words.
std::string wine_rows_and_claim(const Measured& m, Table& rt_rows) {
  std::string wine_claim;
  if (m.wine_rounds.empty()) return wine_claim;
  std::vector<int> wcls;
  std::vector<double> ping, ping2, seq, blk, busy, blocking;
  for (const WineRound& w : m.wine_rounds) {
    wcls.push_back(class_of(w.first, w.last));
    ping.push_back(std::sqrt(w.first * w.last));
    ping2.push_back(w.ping2);
    seq.push_back(w.inline_seq);
    blk.push_back(w.block);
    busy.push_back(w.busy);
    blocking.push_back(w.blocking);
  }
  auto wrow = [&](const std::string& label, const std::vector<double>& a, const std::string& against,
                  const std::vector<double>* floor) {
    std::vector<std::string> row = {label, against};
    for (int c : m.classes) {
      const Spread v = spread_of(class_values(a, wcls, c));
      row.push_back(v.rounds ? ns_text(v.median) + " (" + std::to_string(v.rounds) + " rounds)" : "-");
      const Spread r = floor ? spread_of(class_ratios(a, *floor, wcls, c)) : Spread{};
      row.push_back(floor ? spread_text(r) : "");
      if (floor && r.rounds) record(label + " / " + against + " [" + class_name(c) + "]", r.median);
    }
    rt_rows.push_back(row);
  };
  wrow("ping-pong, one line, under Wine", ping, "", nullptr);
  wrow("ping-pong, two lines, under Wine", ping2, "one-line ping-pong under Wine", &ping);
  wrow("the contract's sequence inline, under Wine", seq, "one-line ping-pong under Wine", &ping);
  wrow("round trip, shared block, the DLL under Wine", blk, "inline sequence under Wine", &seq);
  wrow("round trip, window messages under Wine, busy (PeekMessage)", busy, "block under Wine", &blk);
  wrow("round trip, window messages under Wine, blocking (GetMessage)", blocking, "block under Wine", &blk);
  for (int c : m.classes) {
    const Spread b = spread_of(class_ratios(busy, blk, wcls, c)),
                     bl = spread_of(class_ratios(blocking, blk, wcls, c)),
                     floor = spread_of(class_ratios(blk, seq, wcls, c));
    if (b.rounds < (g_quick ? 1 : 5)) continue; // as for the native bands: a round or two is no median
    wine_claim += std::string(wine_claim.empty() ? "" : "; ") + "pairs " + class_name(c, "–") + " (" +
                  std::to_string(b.rounds) + " rounds): the block " + times(floor) +
                  " the contract's sequence inline; window messages " + times(b) + " the block busy (a " +
                  "`PeekMessage` loop) and " + times(bl) + " blocking (`GetMessage`)";
  }
  return wine_claim;
}

// The Wine poll figures as given: idle, its floor, ready, its floor, and the set-up (0 where not given).
PollFigures wine_poll(const std::string& text) {
  PollFigures w{0, 1, 0, 1, 0};
  std::istringstream in(text);
  in >> w.idle >> w.idle_floor >> w.ready >> w.ready_floor >> w.set_up;
  return w;
}

// The poll's rows against its floor; the ready pair also less the set-up both include.
void poll_rows(Table& rows, const std::string& who, const PollFigures& p) {
  rows.push_back({who + ", idle", fmt(p.idle, 2) + " ns", fmt(p.idle_floor, 2) + " ns", fmt(p.idle / p.idle_floor, 2), "<= 1.10"});
  record(who + ", idle", p.idle / p.idle_floor);
  rows.push_back({who + ", group ready, with its set-up", fmt(p.ready, 2) + " ns", fmt(p.ready_floor, 2) + " ns",
                  fmt(p.ready / p.ready_floor, 2), ""});
  if (p.set_up > 0) {
    const double net = p.ready - p.set_up, net_floor = p.ready_floor - p.set_up;
    rows.push_back({who + ", group ready, less the set-up (" + fmt(p.set_up, 2) + " ns)", fmt(net, 2) + " ns",
                    fmt(net_floor, 2) + " ns", fmt(net / net_floor, 2), "<= 1.10"});
    record(who + ", group ready, less the set-up", net / net_floor);
  }
}

// Everything else: one figure against its floor.
Table figure_rows(const Measured& m) {
  const auto& at = m.at;
  Table rows = {{"figure", "measured", "floor / baseline", "ratio", "target"}};
  poll_rows(rows, "poll", m.poll);
  if (!m.wine.empty()) poll_rows(rows, "Wine DLL poll", wine_poll(m.wine));
  rows.push_back({"attach overhead beyond 5 ms, median", fmt(at.median_overhead_ms, 3) + " ms",
                  fmt(at.sleep_overshoot_ms, 3) + " ms bare sleep overshoot", "", "<= 0.5 ms"});
  rows.push_back({"attach beyond a bare 5 ms sleep, median", fmt(at.median_overhead_ms - at.sleep_overshoot_ms, 3) + " ms",
                  "each attach / the bare sleep after it", fmt(at.ratio_to_sleep, 4), "<= 0.1 ms"});
  record("attach / a bare 5 ms sleep", at.ratio_to_sleep);
  rows.push_back({"attach overhead beyond 5 ms, p99", fmt(at.p99_overhead_ms, 3) + " ms", "", "", ""});
  rows.push_back({"64 hosts attaching at once", fmt(at.burst64_ms, 1) + " ms", "", "", ""});
  if (at.syscalls >= 0)
    rows.push_back({"system calls in one attach and release", std::to_string(at.syscalls), at.syscall_list, "", ""});
  rows.push_back({"system calls in 10^6 polls", std::to_string(m.syscalls),
                  std::to_string(m.control) + " with one getpid (control)", "", "0"});
  rows.push_back({"heap allocations in 10^6 polls", std::to_string(m.allocations), "", "", "0"});
  rows.push_back({"clock read (steady_clock::now)", fmt(m.clock.clock_ns, 1) + " ns", "rdtsc " + fmt(m.clock.tsc_ns, 1) + " ns", "", ""});
  if (m.wine_clock_ns > 0) rows.push_back({"clock read under Wine (rdtsc)", fmt(m.wine_clock_ns, 1) + " ns", "", "", ""});
  return rows;
}

// The idle poll beside busy slots, by the lines they share, on each pair.
Table neighbour_rows(const Measured& m) {
  Table rows = {{"slot polled", "slots busy", "lines the busy slots share with the poll"}};
  for (const NeighbourFigures& f : m.neighbours) {
    const std::string who = (&f == &m.neighbours.front() ? "nearest pair, " : "farthest pair, ") + pair_name(f.pair);
    rows[0].push_back(who + ": busy");
    rows[0].push_back("alone");
    rows[0].push_back("ratio");
  }
  const auto& cases = neighbour_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const NeighbourCase& c = cases[i];
    const std::size_t k = c.polled;
    std::vector<std::string> row = {std::to_string(k) + (k % 2 ? " (odd)" : " (even)"),
                                    c.busy.size() == 1 ? std::to_string(c.busy[0])
                                                       : std::to_string(c.busy.size()) + " others" +
                                                             (std::find(c.busy.begin(), c.busy.end(), 0) == c.busy.end()
                                                                  ? " (not 0)"
                                                                  : ""),
                                    lines_shared(c)};
    for (const NeighbourFigures& f : m.neighbours) {
      row.push_back(fmt(f.ns[i], 2) + " ns");
      row.push_back(fmt(f.alone_ns[i], 2) + " ns");
      row.push_back(fmt(f.ratio[i], 2));
      record("neighbours: slot " + std::to_string(k) + ", " + row[1] + " busy [" +
                 (&f == &m.neighbours.front() ? "nearest" : "farthest") + " pair]",
             f.ratio[i]);
    }
    rows.push_back(row);
  }
  return rows;
}

// Hosts polling at once, each on its own CPU.
Table scale_rows(const Scaling& sc) {
  Table rows = {{"hosts, each on its own CPU", "one status word: CPU per poll", "polls/s in all",
                 "a status word each: CPU per poll", "polls/s in all", "CPU per poll, one word / own words"}};
  for (std::size_t i = 0; i < sc.scaled.size(); ++i) {
    const auto& [one, own] = sc.scaled[i];
    record(std::to_string(sc.host_counts[i]) + " hosts, one status word / own words", sc.ratio[i]);
    rows.push_back({std::to_string(sc.host_counts[i]), fmt(one.cpu_ns_per_poll, 1) + " ns", fmt(one.mpolls_per_s, 1) + " M",
                    fmt(own.cpu_ns_per_poll, 1) + " ns", fmt(own.mpolls_per_s, 1) + " M", fmt(sc.ratio[i], 2)});
  }
  return rows;
}
// The host loop's cost, a table of its own.
Table loop_rows(const std::vector<Paced>& paced) {
  Table rows = {{"host loop", "period it got", "CPU per second", "latency, median", "latency, p99"}};
  for (const Paced& p : paced)
    rows.push_back({p.interval_us == 0 ? "poll without pause" : "poll, sleep " + fmt(p.interval_us, 0) + " µs",
                    p.period_us < 1 ? fmt(p.period_us * 1000, 0) + " ns" : fmt(p.period_us, 1) + " µs",
                    fmt(p.cpu_ms_per_s, 1) + " ms", fmt(p.latency_median_us, 1) + " µs", fmt(p.latency_p99_us, 1) + " µs"});
  return rows;
}


// The README's few headline figures, each a ratio measured in this run, with
// the load the run saw; per round-trip class, nearest first.
std::string headline_md(const Measured& m) {
  const auto* seq = m.fig(kInline9);
  const auto* blk = m.fig(m.block);
  auto per_class = [&](auto&& spread_in) {
    std::string t, names;
    for (int c : m.classes) {
      const Spread s = spread_in(c);
      t += (t.empty() ? "" : " / ") + (s.rounds ? fmt(s.median, s.median >= 20 ? 0 : s.median >= 3 ? 1 : 2) : "-");
      names += (names.empty() ? "" : " / ") + class_name(c, "–");
    }
    return std::pair{t.empty() ? std::string("-") : t, names};
  };
  const auto [block, block_classes] = per_class([&](int c) {
    return blk && seq ? spread_of(class_ratios(*blk, *seq, m.cls, c)) : Spread{};
  });
  const auto [rival, rival_classes] = per_class([&](int c) { return fastest_of(m, "blocking", c).second; });
  const PollFigures& p = m.poll;
  Table rows = {{"figure", "against", "ratio"}};
  rows.push_back({"poll, idle (" + fmt(p.idle, 1) + " ns)", "the same locked reads written inline", fmt(p.idle / p.idle_floor, 2)});
  rows.push_back({"poll, group ready (" + fmt(p.ready - p.set_up, 1) + " ns)", "the same locked operations written inline",
                  fmt((p.ready - p.set_up) / (p.ready_floor - p.set_up), 2)});
  rows.push_back({"round trip, shared block, groups 1, 2, 3 in turn",
                  "the contract's sequence inline, the same groups; one-line ping-pong " + block_classes, block});
  rows.push_back({"round trip, fastest blocking rival", "the block; one-line ping-pong " + rival_classes, rival});
  rows.push_back({"attach and release", "a bare 5 ms sleep, each after each", fmt(m.at.ratio_to_sleep, 3)});
  rows.push_back({"system calls and heap allocations in 10^6 polls", "", std::to_string(m.syscalls) + " and " +
                  std::to_string(m.allocations)});
  std::string text, md;
  render_table(rows, text, md);
  return md + "\nFrom a run at load average " + fmt(m.load_start, 2) + " to " + fmt(m.load_end, 2) + " on " +
         std::to_string(m.cpus.size()) + " allowed CPUs.\n";
}

} // namespace quillarn::bench
