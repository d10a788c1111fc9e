// The report's words and files: the notes on method, the claims, the data the
// plots are drawn from, and this run's ratios against the previous run's.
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

// How the figures were taken, in words, for the notes under the tables.
std::string method_notes(const std::vector<CpuPair>& survey, std::size_t rounds, std::size_t moved,
                         double clock_ns, const WaitChoice& waits, const std::string& fastest,
                         const std::vector<std::string>& skipped) {
  std::string notes;
  if (!survey.empty()) {
    notes += "Round trips: " + std::to_string(rounds) + " rounds on " +
             (survey.size() > 1 ? pair_name(survey.front()) + " and " + pair_name(survey.back()) +
                                      " (the surveyed nearest and farthest of " + std::to_string(survey.size()) + " pairs)"
                                : pair_name(survey.front())) +
             ", the companion on the first CPU. Each round measures the one-line ping-pong first and last and every "
             "figure in between; ";
    std::string bands;
    for (int c = 0; c < kClassCount; ++c) bands += std::string(c ? ", " : "") + class_name(c);
    notes += "a round is classed by the one-line ping-pong, in fixed bands (" + bands + "), where both its "
             "ping-pongs fall in one band, and left out where they fall in two (" + std::to_string(moved) +
             (moved == 1 ? " round). " : " rounds). ");
    notes += "A figure's \"median\" is the median over the class's rounds of the round's own median; its \"ratio\" is "
             "the median of the per-round ratios (figure / the named floor, both from the same round) with their 10th-"
             "90th percentile in brackets. Every ping-pong's companion waits as the block's does (a pause between looks), "
             "the spinning ones beside it; the contract's sequence inline is the host polling with the same locked "
             "operations written out, against the same companion. The blocks are page-aligned, as a mapped view is. "
             "No clock sits in a round trip: each sample is a batch (256 round trips; 64 "
             "for the busy kernel rivals, 16 for the blocking ones) between two clock reads of " + fmt(clock_ns, 1) +
             " ns each, at most " + fmt(2 * clock_ns / 16, 2) + " ns added to a round trip. Rivals' data: the eventfd "
             "carries only a wake-up, the data in shared memory; the pipe and the datagram carry the 24 bytes; the futex "
             "word has its data beside it on one line; spin-then-futex spins " + std::to_string(kFutexSpins) +
             " looks before FUTEX_WAIT, the blocking futex waits at once (and so sleeps only where the answer has not "
             "come by the time it gets there; its round trips are timed one by one, one clock read each, and told "
             "apart by whether either side's FUTEX_WAIT slept, woken rather than finding the word changed). ";
    notes += "Companion waits not tried: " + (waits.skipped.empty() ? std::string("none") : "");
    for (std::size_t i = 0; i < waits.skipped.size(); ++i) notes += (i ? "; " : "") + waits.skipped[i];
    notes += ".";
    if (!fastest.empty()) notes += "\n\nFastest rivals, per class: " + fastest;
    notes += "\n\n";
  }
  notes += "Poll figures: the least of " + std::string(g_quick ? "10" : "30") +
           " repetitions (noise only adds time), the floor the same operations written inline; the ready figures "
           "also less their set-up (the exchange that marks the group ready, timed alone). Busy neighbours: in a "
           "page-aligned block of 64 slots, a writer on one CPU of the pair keeps the named slots busy, the host "
           "polls on the other; a figure is the least of 5 runs' mean over " +
           std::string(g_quick ? "200,000" : "1,000,000") + " polls, every count in turn three times, the median of the "
           "three, each ratio the median of three side by side with the same slot polled alone. Hosts polling at once: each pinned to its own allowed CPU, polling without pause for " +
           std::string(g_quick ? "20" : "100") + " ms, one status word and a status word each in turn, three times; "
           "\"CPU per poll\" is the median host's CPU time per poll, \"polls/s in all\" the sum of the hosts' rates, "
           "each the median of the three, the last column the median of the three side-by-side ratios.";
  if (!skipped.empty()) {
    notes += "\n\nSkipped: ";
    for (std::size_t i = 0; i < skipped.size(); ++i) notes += (i ? "; " : "") + skipped[i];
    notes += ".";
  }
  const std::vector<std::string>& cut = budget().cut;
  if (!cut.empty()) {
    notes += "\n\nCut short by the time budget (units done of those planned): ";
    for (std::size_t i = 0; i < cut.size(); ++i) notes += (i ? "; " : "") + cut[i];
    notes += ".";
  }
  return notes;
}

// The tables and words, as results.md and its parts.
void write_report(const std::string& out_dir, const std::string& machine, const std::string& notes,
                  const std::string& tables, const std::string& loop_md, const std::string& claims) {
  std::ofstream r(out_dir + "/results.md");
  r << "# Benchmark results\n\nMachine: " << machine << ".\n\n" << notes << "\n\n" << tables << "\n" << loop_md
    << "\n![rounds, rivals, neighbours, hosts](results.svg)\n";
  std::ofstream(out_dir + "/table.md") << tables;
  std::ofstream(out_dir + "/notes.md") << notes << "\n";
  std::ofstream(out_dir + "/claims.md") << claims;
  std::ofstream(out_dir + "/loop.md") << loop_md;
}

// The claims, in words, from these figures only.
std::string claims_text(const Measured& m, const std::string& wine_claim) {
  const auto& cls = m.cls;
  const auto& [clock_ns, tsc_ns] = m.clock;
  const auto* ping = m.fig("ping-pong");
  const auto* ping2 = m.fig("ping-pong, two lines");
  const auto* seq = m.fig(kInline9);
  const auto* blk = m.fig(m.block);
  auto fig = [&](const std::string& name) { return m.fig(name); };
  auto named = [](Poller p, std::int64_t k, std::uint32_t g) { return block_figure(p, k, g, kKeptWait); };
  std::string claims;
  auto claim = [&](const std::string& line) { claims += "- " + line + "\n"; };
  auto rs = [&](const std::vector<double>* a, const std::vector<double>* b, int c) {
    return a && b ? spread_of(class_ratios(*a, *b, cls, c)) : Spread{};
  };
  auto per_class = [&](const std::vector<double>* a, const std::vector<double>* b) {
    std::string t;
    for (int c : m.classes)
      if (rs(a, b, c).rounds) t += std::string(t.empty() ? "" : ", ") + times(rs(a, b, c)) + " " + class_name(c, "–");
    return t.empty() ? std::string("not measured") : t;
  };
  if (blk && ping && ping2 && seq) {
    std::string counts;
    for (int c : m.classes)
      counts += std::string(counts.empty() ? "" : ", ") + std::to_string(m.class_rounds[c]) + " with the one-line "
                "ping-pong " + class_name(c, "–");
    for (int c : m.thin)
      counts += ", " + std::to_string(m.class_rounds[c]) + " " + class_name(c, "–") + " (too few to show)";
    claim("Rounds: " + counts + "; " + std::to_string(m.moved) + " left out (the ping-pongs that opened and closed "
          "the round fell in two classes). The classes are fixed times, so they mean the same in every run. Every "
          "figure below is the median of per-round ratios (10th–90th percentile), named by its class.");
    claim("**Against its floor**, the contract's own sequence written inline (the same locked operations, the same "
          "companion, only the call and its shape differ): the block's round trip is " + per_class(blk, seq) +
          "; group by group " +
          per_class(fig(named(Poller::library, 9, 1)), fig(named(Poller::inline_sequence, 9, 1))) + " (group 1), " +
          per_class(fig(named(Poller::library, 9, 2)), fig(named(Poller::inline_sequence, 9, 2))) + " (group 2), " +
          per_class(fig(named(Poller::library, 9, 3)), fig(named(Poller::inline_sequence, 9, 3))) +
          " (group 3); in slot 0 " +
          per_class(fig(named(Poller::library, 0, 0)), fig(named(Poller::inline_sequence, 0, 0))) +
          ". The same sequence called through a pointer, as a host calls the library, is " +
          per_class(fig(named(Poller::called_sequence, 9, 0)), seq) + " the inline one, and the block " +
          per_class(blk, fig(named(Poller::called_sequence, 9, 0))) + " the called one.");
    claim("What the contract costs against a one-line hand-off, a fact and no target: against the one-line "
          "ping-pong its sequence inline is " + per_class(seq, ping) + " (a received group is 10 locked reads and "
          "the locked clear, on the ready word's line, the group's and the status word's), the two-line ping-pong " +
          per_class(ping2, ping) + ".");
    bool moves = false;
    for (int c : m.classes)
      for (const auto& [spun, kept_floor] : {std::pair{fig("ping-pong, spin"), ping}, std::pair{fig("ping-pong, two lines, spin"), ping2}})
        moves = moves || (rs(spun, kept_floor, c).rounds && std::fabs(rs(spun, kept_floor, c).median - 1) > 0.05);
    claim("The floors wait as the block's companion waits (a `pause` between looks); spinning instead moves the "
          "one-line ping-pong by " + per_class(fig("ping-pong, spin"), ping) + " and the two-line one by " +
          per_class(fig("ping-pong, two lines, spin"), ping2) +
          (moves ? ": a floor timed with another wait than the block's is no floor." : "."));
    for (const char* kind : {"busy", "blocking"}) {
      std::string line = std::string("**Against the fastest ") + kind + " rival**:";
      bool first = true;
      for (int c : m.classes) {
        const auto [best, s] = fastest_of(m, kind, c);
        if (best.empty()) continue;
        line += std::string(first ? " " : "; ") + "pairs " + class_name(c, "–") + ", " + best + " at " + times(s) +
                " the block" + (s.median < 1 ? " — faster than the block" : "");
        first = false;
      }
      claim(line + ".");
    }
    {
      bool wins = false;
      for (int c : m.classes) wins = wins || (rs(fig("spin-then-futex, busy"), blk, c).rounds && rs(fig("spin-then-futex, busy"), blk, c).median < 1);
      if (wins)
        claim("Spin-then-futex wins while it spins: its data sit on its word's line and are read with plain loads, "
              "so against the one-line ping-pong it is " + per_class(fig("spin-then-futex, busy"), ping) +
              ". The block cannot be that: the contract puts a group's ready word and its data on different lines "
              "and makes every block-word read a locked read-modify-write.");
    }
    claim("The kernel's hand-overs against the block: busy-polled eventfd " + per_class(fig("eventfd, busy"), blk) +
          ", pipe " + per_class(fig("pipe pair, busy"), blk) + ", datagram socket " +
          per_class(fig("datagram socket pair, busy"), blk) + "; blocking eventfd " +
          per_class(fig("eventfd, blocking"), blk) + ", pipe " + per_class(fig("pipe pair, blocking"), blk) +
          ", datagram socket " + per_class(fig("datagram socket pair, blocking"), blk) + ".");
    if (const auto* slept = fig(kFutexSlept)) {
      std::string share;
      for (int c : m.classes) {
        const Spread v = spread_of(class_values(*slept, cls, c));
        share += std::string(share.empty() ? "" : ", ") + fmt(100 * v.median, 0) + " % " + class_name(c, "–");
      }
      bool awake_rounds = false;
      for (int c : m.classes) awake_rounds = awake_rounds || rs(fig(kFutexAwake), blk, c).rounds > 0;
      claim("A futex that waits at once sleeps only where the answer has not come by the time it gets there, a race "
            "whose outcome moves its median between runs: of its round trips " + share + " slept (the median "
            "round's share); " + (awake_rounds ? "those that did not are " + per_class(fig(kFutexAwake), blk) +
            " the block, " : std::string("every round trip slept; ")) + "those that slept " +
            per_class(fig(kFutexAsleep), blk) + ".");
    }
  }
  if (!wine_claim.empty()) claim("As the DLL under Wine: " + wine_claim + ".");
  claim("No clock inside a round trip: a sample is a batch of round trips between two clock reads of " +
        fmt(clock_ns, 1) + " ns each (the time-stamp counter: " + fmt(tsc_ns, 1) + " ns), at most " +
        fmt(2 * clock_ns / 16, 1) + " ns on a round trip in the smallest batch (16); only the blocking futex's round "
        "trips carry one clock read each, to tell its two modes apart.");
  {
    const PollFigures& p = m.poll;
    auto net = [](const PollFigures& f) { return (f.ready - f.set_up) / (f.ready_floor - f.set_up); };
    double worst = std::max(p.idle / p.idle_floor, net(p));
    std::string line = "A poll against its floor (the same locked operations written inline; the least of the "
                       "repetitions): " + fmt(p.idle / p.idle_floor, 2) + "× idle (" + fmt(p.idle, 2) + " ns), " +
                       fmt(net(p), 2) + "× with a group ready (" + fmt(p.ready - p.set_up, 1) + " ns, less the " +
                       fmt(p.set_up, 1) + " ns exchange that marks it ready)";
    if (!m.wine.empty()) {
      const PollFigures w = wine_poll(m.wine);
      const double wn = w.set_up > 0 ? net(w) : w.ready / w.ready_floor;
      line += "; as the DLL under Wine " + fmt(w.idle / w.idle_floor, 2) + "× and " + fmt(wn, 2) + "×";
      worst = std::max({worst, w.idle / w.idle_floor, wn});
    }
    claim(line + "; the 1.10× target " + (worst <= 1.10 ? "met." : "missed."));
  }
  if (!m.neighbours.empty()) {
    const auto& cases = neighbour_cases();
    std::string all;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::string r;
      for (const NeighbourFigures& f : m.neighbours) r += std::string(r.empty() ? "" : " / ") + fmt(f.ratio[i], 2) + "×";
      all += std::string(all.empty() ? "" : "; ") + "slot " + std::to_string(cases[i].polled) + " with " +
             (cases[i].busy.size() == 1 ? "slot " + std::to_string(cases[i].busy[0]) : std::to_string(cases[i].busy.size()) + " slots") +
             " busy (" + lines_shared(cases[i]) + "): " + r;
    }
    claim(std::string("Busy neighbours, the idle poll against the same slot polled alone (") +
          (m.neighbours.size() > 1 ? "nearest / farthest pair" : "one pair") + "), in a page-aligned block: " + all + ".");
  }
  const auto& scaled = m.scaling.scaled;
  const auto& host_counts = m.scaling.host_counts;
  if (scaled.size() > 1) {
    const std::size_t last = scaled.size() - 1;
    claim("Hosts polling at once, each on its own CPU: on one status word a poll takes " +
          fmt(scaled[0].first.cpu_ns_per_poll, 1) + " ns of CPU with one host and " + fmt(scaled[last].first.cpu_ns_per_poll, 1) +
          " ns with " + std::to_string(host_counts[last]) + " (" + fmt(m.scaling.ratio[last], 1) +
          "× a poll on a status word of its own, which stays at " + fmt(scaled[last].second.cpu_ns_per_poll, 1) +
          " ns); all hosts together poll " + fmt(scaled[0].first.mpolls_per_s, 0) + " M/s with one host and " +
          fmt(scaled[last].first.mpolls_per_s, 0) + " M/s with " + std::to_string(host_counts[last]) +
          ". That is the locked read of the one status word every poll makes.");
  }
  return claims;
}

// The figures round by round, by neighbour case and by host count, for the plots.
void write_data(const std::string& out_dir, const Measured& m) {
  const auto* ping = m.fig("ping-pong");
  const auto* ping2 = m.fig("ping-pong, two lines");
  const auto* seq = m.fig(kInline9);
  const auto* blk = m.fig(m.block);
  // Round by round: the round's ping-pong, its class, and each figure's ratio.
  std::ofstream rd(out_dir + "/rounds.dat");
  rd << "# round ping class block/inline-sequence block/ping2";
  for (const auto& rr : kRivalRows) {
    std::string n = rr[0];
    std::replace(n.begin(), n.end(), ' ', '_');
    std::replace(n.begin(), n.end(), ',', '_');
    rd << " " << n;
  }
  rd << "\n";
  for (std::size_t k = 0; blk && ping && seq && k < m.cls.size(); ++k) {
    rd << k << " " << std::sqrt(m.pool.rounds.ping_first[k] * m.pool.rounds.ping_last[k]) << " " << m.cls[k] << " "
       << (*blk)[k] / (*seq)[k] << " " << (ping2 ? (*blk)[k] / (*ping2)[k] : 0);
    for (const auto& rr : kRivalRows) rd << " " << (m.fig(rr[0]) ? (*m.fig(rr[0]))[k] / (*blk)[k] : 0);
    rd << "\n";
  }
  std::ofstream nb(out_dir + "/neighbours.dat");
  nb << "# case nearest-pair-ratio farthest-pair-ratio \"label\"\n";
  const auto& cases = neighbour_cases();
  for (std::size_t i = 0; !m.neighbours.empty() && i < cases.size(); ++i)
    nb << i << " " << m.neighbours.front().ratio[i] << " " << m.neighbours.back().ratio[i] << " \"" << cases[i].polled
       << "|" << (cases[i].busy.size() == 1 ? cases[i].busy[0] : cases[i].busy.size()) << "\"\n";
  const auto& scaled = m.scaling.scaled;
  std::ofstream ss(out_dir + "/scale.dat");
  for (std::size_t i = 0; i < scaled.size(); ++i)
    ss << m.scaling.host_counts[i] << " " << scaled[i].first.cpu_ns_per_poll << " " << scaled[i].second.cpu_ns_per_poll
       << " " << scaled[i].first.mpolls_per_s << " " << scaled[i].second.mpolls_per_s << "\n";
}

// Every ratio of this run, one a line: "ratio<TAB>name".
void write_ratios(const std::string& file) {
  std::ofstream out(file);
  for (const auto& [name, r] : recorded_ratios()) out << fmt(r, 4) << "\t" << name << "\n";
}

// This run's ratios against an earlier run's (ratios.tsv): each that both
// have, and how far it moved; the summary in words for the claims.
Table repeat_rows(const std::string& previous, std::string& summary) {
  Table rows = {{"ratio", "this run", "the previous run", "change"}};
  std::ifstream in(previous);
  std::map<std::string, double> before;
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) before[line.substr(tab + 1)] = std::atof(line.c_str());
  }
  std::vector<double> change;
  std::size_t beyond = 0;
  std::string worst;
  double worst_change = 0;
  for (const auto& [name, r] : recorded_ratios()) {
    const auto it = before.find(name);
    if (it == before.end() || it->second <= 0) continue;
    const double c = r / it->second - 1;
    change.push_back(std::fabs(c));
    beyond += std::fabs(c) > 0.05;
    if (std::fabs(c) > std::fabs(worst_change)) worst_change = c, worst = name;
    rows.push_back({name, fmt(r, 2), fmt(it->second, 2), (c >= 0 ? "+" : "") + fmt(100 * c, 1) + " %"});
  }
  if (change.empty()) return summary.clear(), Table{};
  summary = std::to_string(change.size()) + " ratios in both runs: the median moved " +
            fmt(100 * median_of(change), 1) + " %, " + std::to_string(beyond) + " moved more than 5 %, the most " +
            (worst_change >= 0 ? "+" : "") + fmt(100 * worst_change, 1) + " % (" + worst + ")";
  return rows;
}

} // namespace quillarn::bench
