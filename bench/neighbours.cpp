// Busy neighbours beside the idle poll, and hosts polling at once on one status
// word against a status word each.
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

#include "native.h"

namespace quillarn::bench {

namespace {

std::vector<std::size_t> all_but(std::initializer_list<std::size_t> idle) {
  std::vector<std::size_t> v;
  for (std::size_t k = 0; k < 64; ++k)
    if (std::find(idle.begin(), idle.end(), k) == idle.end()) v.push_back(k);
  return v;
}


// One host's idle poll of slot `polled` on CPU `host` while a writer on CPU
// `writer` keeps the `busy` slots busy (none: alone). Timed over a million
// polls, no clock inside.
double poll_with_neighbours(int host, int writer_cpu, std::size_t polled, const std::vector<std::size_t>& busy) {
  Block b(64);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    pin(writer_cpu);
    pr::Group g{};
    std::uint32_t n = 0;
    while (!stop.load(std::memory_order_relaxed) && !busy.empty()) {
      for (std::size_t k : busy) {
        std::int32_t* s = b.slot(k);
        pr::publish_group(s, 1 + n % 3, g, 1, 2);
        xchg_write(&s[0], 0); // as its host would clear it
      }
      ++n;
    }
  });
  pin(host);
  HostArrays h;
  std::int32_t* L = b.slot(polled);
  const double ns = ns_per_call([&] { g_processing(&b.status(), L, h.ql, h.ql2, &h.tsig); }, g_quick ? 200000 : 1000000, 5);
  stop = true;
  writer.join();
  pin_allowed();
  return ns;
}


// `hosts` hosts, each pinned to its own allowed CPU, polling without pause for
// a fixed window: on one block's status word, or each on a status word of its own.
ScaleFigures scale(std::size_t hosts, bool private_status) {
  const std::vector<int>& cpus = allowed_cpus();
  Block common(64);
  std::vector<std::unique_ptr<Block>> own;
  for (std::size_t t = 0; private_status && t < hosts; ++t) own.push_back(std::make_unique<Block>(4));
  std::vector<double> cpu_ns(hosts), rate(hosts);
  std::atomic<std::size_t> ready{0};
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < hosts; ++t)
    threads.emplace_back([&, t] {
      pin(cpus[t]);
      Block& b = private_status ? *own[t] : common;
      std::int32_t* L = private_status ? b.slot(1) : b.slot(t);
      HostArrays h;
      ready.fetch_add(1);
      while (!go.load()) {
      }
      const auto t0 = Clock::now();
      const double c0 = thread_cpu_seconds();
      std::int64_t polls = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; ++i) g_processing(&b.status(), L, h.ql, h.ql2, &h.tsig);
        polls += 64;
      }
      const double cpu = thread_cpu_seconds() - c0;
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      cpu_ns[t] = cpu * 1e9 / static_cast<double>(polls);
      rate[t] = static_cast<double>(polls) / wall;
    });
  while (ready.load() < hosts) std::this_thread::yield();
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(g_quick ? 20 : 100));
  stop = true;
  for (auto& th : threads) th.join();
  double total = 0;
  for (double r : rate) total += r;
  return {median_of(cpu_ns), total / 1e6};
}

} // namespace

const std::vector<NeighbourCase>& neighbour_cases() {
  static const std::vector<NeighbourCase> cases = {
      {1, {0}}, {9, {0}}, {3, {2}}, {4, {3}}, {5, all_but({0, 5})}, {4, all_but({0, 4})}, {4, all_but({4})},
  };
  return cases;
}

// Which of the idle poll's two lines the busy slots write, worked out from the
// layout: the words a companion writes for a group (ready, info, the groups).
std::string lines_shared(const NeighbourCase& c) {
  constexpr std::size_t kLine = 64;
  const std::size_t header = pr::kStatusWordOffset / kLine, ready = pr::slot_offset(static_cast<std::int64_t>(c.polled)) / kLine;
  bool on_header = false;
  std::vector<std::string> on_ready;
  for (std::size_t k : c.busy) {
    std::vector<std::size_t> written = {pr::kReadyWord, pr::kInfoWord1, pr::kInfoWord2};
    for (std::size_t w = pr::group_word(1); w < pr::group_word(pr::kGroupCount) + pr::kGroupWords; ++w) written.push_back(w);
    std::size_t first_group = 0;
    for (std::size_t w : written) {
      const std::size_t line = (pr::slot_offset(static_cast<std::int64_t>(k)) + pr::kWordBytes * w) / kLine;
      on_header = on_header || line == header;
      if (line == ready && w >= pr::group_word(1) && first_group == 0) first_group = (w - pr::kFirstGroupWord) / pr::kGroupWords + 1;
    }
    if (first_group != 0)
      on_ready.push_back((k + 1 == c.polled ? std::string("previous slot's") : "slot " + std::to_string(k) + "'s") +
                         " group " + std::to_string(first_group));
  }
  std::string text = on_header ? "header line" : "";
  for (const std::string& r : on_ready) text += (text.empty() ? "" : " and ") + r;
  return text.empty() ? "none" : text;
}

NeighbourFigures measure_neighbours(const CpuPair& pair) {
  const auto& cases = neighbour_cases();
  std::vector<std::vector<double>> ns(cases.size()), alone(cases.size()), ratio(cases.size());
  for (int rep = 0; rep < 3; ++rep) {
    if (budget_stops("neighbour cases, repeats", rep, 3)) break;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      alone[i].push_back(poll_with_neighbours(pair.host, pair.companion, cases[i].polled, {}));
      ns[i].push_back(poll_with_neighbours(pair.host, pair.companion, cases[i].polled, cases[i].busy));
      ratio[i].push_back(ns[i].back() / alone[i].back());
    }
  }
  NeighbourFigures f{pair, {}, {}, {}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    f.ns.push_back(median_of(ns[i]));
    f.alone_ns.push_back(median_of(alone[i]));
    f.ratio.push_back(median_of(ratio[i]));
  }
  return f;
}

Scaling measure_scaling(const std::function<bool(std::size_t, const std::string&)>& needs) {
  Scaling sc;
  for (std::size_t n = 1; n <= 64; n *= 2)
    if (needs(n, std::to_string(n) + " hosts pinned")) {
      sc.host_counts.push_back(n);
      std::vector<double> one_ns, one_mps, own_ns, own_mps, ratio;
      for (int rep = 0; rep < 3; ++rep) {
        if (budget_stops(std::to_string(n) + " hosts pinned, repeats", rep, 3)) break;
        const ScaleFigures one = scale(n, false), own = scale(n, true);
        one_ns.push_back(one.cpu_ns_per_poll);
        one_mps.push_back(one.mpolls_per_s);
        own_ns.push_back(own.cpu_ns_per_poll);
        own_mps.push_back(own.mpolls_per_s);
        ratio.push_back(one.cpu_ns_per_poll / own.cpu_ns_per_poll);
      }
      sc.scaled.push_back({{median_of(one_ns), median_of(one_mps)}, {median_of(own_ns), median_of(own_mps)}});
      sc.ratio.push_back(median_of(ratio));
    }
  return sc;
}

} // namespace quillarn::bench
