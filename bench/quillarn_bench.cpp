// Every figure of the library's speed, each as a ratio to a floor measured in
// the same run. Writes a compact table to stdout and, with --out DIR,
// DIR/results.md and the data files the plot is drawn from.
//   quillarn-bench [--out DIR] [--wine "IDLE FLOOR READY FLOOR"] [--quick]
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kernels.h"
#include "roundtrip.h"
#include "platform/companion.h"
#include "platform/platform.h"
#include "protocol/slot.h"

namespace qb = quillarn::bench;
namespace pf = quillarn::platform;
namespace pr = quillarn::protocol;
using Clock = std::chrono::steady_clock;

// ---- A counting allocator: every heap allocation of the process goes through here.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void __libc_free(void*);
static std::atomic<long> g_allocations{0};
extern "C" void* malloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t a, std::size_t b) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace {

QuillarnProcessing g_processing = nullptr;
bool g_quick = false;
// The companion's wait for the main figures; every other the machine runs is
// measured beside it.
constexpr qb::Wait kKeptWait = qb::Wait::pause;

using qb::pin;

// ---- 1. Poll cost, with Google Benchmark.
template <bool Library, bool Ready>
void BM_Poll(benchmark::State& state) {
  qb::Block b(4);
  qb::HostArrays h;
  std::int32_t* L = b.slot(1);
  for (auto _ : state) {
    if (Ready) qb::xchg_write(&L[0], 16);
    const std::int32_t s = Library ? g_processing(&b.status(), L, h.ql, h.ql2, &h.tsig)
                                   : qb::floor_poll(&b.status(), L, h.ql, h.ql2, &h.tsig);
    benchmark::DoNotOptimize(s);
  }
  benchmark::DoNotOptimize(h);
}
// Noise only ever adds time: the least disturbed repetition is the closest to the cost.
double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
BENCHMARK(BM_Poll<true, false>)->Name("poll/idle/library")->ComputeStatistics("min", least);
BENCHMARK(BM_Poll<false, false>)->Name("poll/idle/floor")->ComputeStatistics("min", least);
BENCHMARK(BM_Poll<true, true>)->Name("poll/ready/library")->ComputeStatistics("min", least);
BENCHMARK(BM_Poll<false, true>)->Name("poll/ready/floor")->ComputeStatistics("min", least);

// Keeps the least of each benchmark's repetitions.
class Collect : public benchmark::BenchmarkReporter {
 public:
  std::map<std::string, double> ns;
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") ns[r.run_name.str()] = r.GetAdjustedRealTime();
  }
};

// ---- 2. Round trips: see roundtrip.cpp.

// ---- 3. Neighbours and the shared status word.
double poll_with_neighbours(std::size_t busy) {
  qb::Block b(64);
  std::vector<std::size_t> others;
  for (std::size_t k = 0; k < 64 && others.size() < busy; ++k)
    if (k != 1) others.push_back(k); // slot 0 first: it shares lines with slot 1 and the header
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    pin(std::thread::hardware_concurrency() > 1 ? 1 : 0);
    pr::Group g{};
    std::uint32_t n = 0;
    while (!stop.load(std::memory_order_relaxed) && !others.empty()) {
      for (std::size_t k : others) {
        std::int32_t* s = b.slot(k);
        pr::publish_group(s, 1 + n % 3, g, 1, 2);
        qb::xchg_write(&s[0], 0); // as its host would clear it
      }
      ++n;
    }
  });
  pin(0);
  qb::HostArrays h;
  std::int32_t* L = b.slot(1);
  const double ns = qb::ns_per_call([&] { g_processing(&b.status(), L, h.ql, h.ql2, &h.tsig); }, g_quick ? 200000 : 1000000, 5);
  stop = true;
  writer.join();
  return ns;
}

struct SharedFigures {
  double per_poll_ns; // as one host sees it: its wall time per poll
  double total_mps;   // polls per second of all hosts together, in millions
};

SharedFigures shared_status(std::size_t hosts) {
  qb::Block b(64);
  std::vector<double> per_host(hosts);
  std::atomic<std::size_t> ready{0};
  std::vector<std::thread> threads;
  const std::size_t n = g_quick ? 50000 : 200000;
  for (std::size_t t = 0; t < hosts; ++t) {
    threads.emplace_back([&, t] {
      cpu_set_t all;
      CPU_ZERO(&all);
      for (unsigned c = 0; c < std::thread::hardware_concurrency(); ++c) CPU_SET(c, &all);
      sched_setaffinity(0, sizeof all, &all);
      qb::HostArrays h;
      std::int32_t* L = b.slot(t);
      ready.fetch_add(1);
      while (ready.load() < hosts) {
      }
      const auto t0 = Clock::now();
      for (std::size_t i = 0; i < n; ++i) g_processing(&b.status(), L, h.ql, h.ql2, &h.tsig);
      per_host[t] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
    });
  }
  const auto t0 = Clock::now();
  for (auto& th : threads) th.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return {qb::median_of(per_host), static_cast<double>(hosts * n) / wall / 1e6};
}

// ---- 4. Attach.
struct AttachFigures {
  double median_overhead_ms, p99_overhead_ms, sleep_overshoot_ms, burst64_ms;
  std::vector<double> overhead_ms;
};

AttachFigures attach_latency() {
  char dir[] = "/tmp/quillarn-bench-XXXXXX";
  if (!mkdtemp(dir)) return {};
  setenv("XDG_RUNTIME_DIR", dir, 1);
  void* lib = dlopen("libQuillarn_1_0.so", RTLD_NOW | RTLD_LOCAL);
  auto fzpo = reinterpret_cast<QuillarnFZPO>(dlsym(lib, "FZPO"));
  auto cvo = reinterpret_cast<QuillarnCVO>(dlsym(lib, "CVO"));
  pf::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(4096));
  pf::CompanionWindow window(pr::kRendezvousName);
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    pf::Message m;
    while (!stop) window.receive(m, 20);
  });
  AttachFigures f{};
  auto one = [&] {
    Pmasint p{};
    std::int32_t H = 0, T = 0;
    std::int64_t P = 0;
    const auto t0 = Clock::now();
    fzpo(&H, &P, p, &T);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    cvo(reinterpret_cast<void*>(P), static_cast<std::uint32_t>(H));
    return ms;
  };
  const int n = g_quick ? 40 : 200;
  std::vector<double> sleeps;
  for (int i = 0; i < n; ++i) {
    f.overhead_ms.push_back(one() - 5.0);
    const auto t0 = Clock::now();
    pf::sleep_ms(5);
    sleeps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() - 5.0);
  }
  f.median_overhead_ms = qb::median_of(f.overhead_ms);
  f.p99_overhead_ms = qb::percentile_of(f.overhead_ms, 0.99);
  f.sleep_overshoot_ms = qb::median_of(sleeps);
  // 64 threads released at once; the figure runs from the release to the last return.
  std::vector<std::thread> burst;
  std::atomic<int> waiting{0};
  std::atomic<bool> go{false};
  std::vector<Clock::time_point> done(64);
  for (int t = 0; t < 64; ++t)
    burst.emplace_back([&, t] {
      waiting.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      one();
      done[static_cast<std::size_t>(t)] = Clock::now();
    });
  while (waiting.load() < 64) std::this_thread::yield();
  const auto t0 = Clock::now();
  go = true;
  for (auto& th : burst) th.join();
  f.burst64_ms = std::chrono::duration<double, std::milli>(*std::max_element(done.begin(), done.end()) - t0).count();
  stop = true;
  drain.join();
  unsetenv("XDG_RUNTIME_DIR");
  return f;
}

// ---- 5. Proof: system calls and allocations during 10^6 polls.
volatile sig_atomic_t g_trapped = 0;
void on_sigsys(int) { g_trapped = g_trapped + 1; }

// In a child: every system call but the exit traps and is counted; the count
// is the exit status.
int syscalls_during(bool control) {
  const pid_t child = fork();
  if (child == 0) {
    qb::Block b(4);
    qb::HostArrays h;
    std::int32_t* L = b.slot(1);
    g_processing(&b.status(), L, h.ql, h.ql2, &h.tsig); // resolved and paged in before the filter
    struct sigaction sa {};
    sa.sa_handler = on_sigsys;
    sigaction(SIGSYS, &sa, nullptr);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      syscall(SYS_exit_group, 255);
    for (int i = 0; i < 1000000; ++i) {
      if (i % 3 == 0) qb::xchg_write(&L[0], 8 * (1 + i % 3));
      g_processing(&b.status(), L, h.ql, h.ql2, &h.tsig);
    }
    if (control) syscall(SYS_getpid);
    const int trapped = g_trapped;
    syscall(SYS_exit_group, std::min(trapped, 254));
  }
  int st = 0;
  waitpid(child, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

long allocations_during() {
  qb::Block b(4);
  qb::HostArrays h;
  std::int32_t* L = b.slot(1);
  const long before = g_allocations.load();
  for (int i = 0; i < 1000000; ++i) {
    if (i % 3 == 0) qb::xchg_write(&L[0], 8 * (1 + i % 3));
    g_processing(&b.status(), L, h.ql, h.ql2, &h.tsig);
  }
  return g_allocations.load() - before;
}

// The model, and whether this is a virtual machine: there, which CPUs are near
// one another changes while the bench runs.
std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string model = "unknown", vm;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0 && model == "unknown") model = line.substr(line.find(':') + 2);
    if (line.rfind("flags", 0) == 0 && line.find(" hypervisor") != std::string::npos) vm = " (virtual machine)";
  }
  return model + vm;
}

std::string fmt(double v, int prec = 1) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}

// "median / p99" of a figure and of its floor, the median's ratio as given
// (taken round by round), the p99's of the whole run.
std::vector<std::string> rt_row(const std::string& name, const qb::Figure& m, const qb::Figure& floor,
                                const std::string& floor_name, double median_ratio, const std::string& target = "") {
  return {name, fmt(m.median, 0) + " / " + fmt(m.p99, 0) + " ns",
          fmt(floor.median, 0) + " / " + fmt(floor.p99, 0) + " ns " + floor_name,
          fmt(median_ratio, 2) + " / " + fmt(m.p99 / floor.p99, 2), target};
}

std::string pair_name(const qb::CpuPair& p) {
  return "CPUs " + std::to_string(p.companion) + "-" + std::to_string(p.host);
}

void write_cdf(const std::string& path, const std::vector<const std::vector<double>*>& columns) {
  std::ofstream(path) << qb::cdf_text(columns);
}

} // namespace

int main(int argc, char** argv) {
  std::string out_dir, wine, wine_rt, survey_out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) out_dir = argv[++i];
    else if (a == "--wine" && i + 1 < argc) wine = argv[++i];
    else if (a == "--wine-round-trip" && i + 1 < argc) wine_rt = argv[++i];
    else if (a == "--pair-only") survey_out = "1";
    else if (a == "--quick") g_quick = true;
    else {
      std::fprintf(stderr,
                   "usage: quillarn-bench [--out DIR] [--quick] [--wine \"IDLE FLOOR READY FLOOR\"]\n"
                   "                      [--wine-round-trip \"PING P99 BLOCK P99 MESSAGES P99 RATIO RATIO\"]\n"
                   "       quillarn-bench --pair-only [--quick]  (prints the farthest pair and the wait kept)\n");
      return 2;
    }
  }
  g_processing = qb::load_processing();
  if (g_processing == nullptr) {
    std::fprintf(stderr, "quillarn-bench: cannot load libQuillarn_1_0.so\n");
    return 1;
  }
  // Which pairs are near and far, measured right before the pairs are used: a
  // virtual machine's CPUs move between the host's cores.
  const std::vector<qb::CpuPair> survey = qb::survey_pairs(g_quick);
  if (survey.empty()) {
    std::fprintf(stderr, "quillarn-bench: the round trips need two usable CPUs, this process may use one\n");
    return 1;
  }
  if (!survey_out.empty()) { // for the Windows run: the farthest pair and the wait kept
    std::printf("%d %d %s\n", survey.back().companion, survey.back().host,
                kKeptWait == qb::Wait::pause ? "pause" : kKeptWait == qb::Wait::backoff ? "backoff" : "spin");
    return 0;
  }
  const qb::CpuPair near = survey.front(), far = survey.back();
  const qb::WaitChoice waits = qb::usable_waits();
  const qb::PairFigures near_rt = qb::measure_pair(near, g_processing, waits, kKeptWait, false, g_quick);
  const qb::PairFigures far_rt = qb::measure_pair(far, g_processing, waits, kKeptWait, true, g_quick);
  const std::vector<qb::Paced> paced = qb::measure_paced(near, g_processing, g_quick);
  pin(0);

  std::vector<std::string> gb_args = {argv[0], "--benchmark_repetitions=" + std::string(g_quick ? "10" : "30"),
                                      "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.05"};
  std::vector<char*> gb_argv;
  for (auto& s : gb_args) gb_argv.push_back(s.data());
  int gb_argc = static_cast<int>(gb_argv.size());
  benchmark::Initialize(&gb_argc, gb_argv.data());
  Collect poll;
  benchmark::RunSpecifiedBenchmarks(&poll);
  benchmark::Shutdown();
  const double idle = poll.ns["poll/idle/library"], idle_floor = poll.ns["poll/idle/floor"];
  const double ready = poll.ns["poll/ready/library"], ready_floor = poll.ns["poll/ready/floor"];

  const std::size_t neighbour_counts[] = {0, 1, 8, 63};
  std::vector<double> neighbour_ns;
  for (std::size_t n : neighbour_counts) neighbour_ns.push_back(poll_with_neighbours(n));
  const std::size_t host_counts[] = {1, 8, 64};
  std::vector<SharedFigures> shared;
  for (std::size_t n : host_counts) shared.push_back(shared_status(n));
  const AttachFigures at = attach_latency();
  const int syscalls = syscalls_during(false), control = syscalls_during(true);
  const long allocations = allocations_during();

  const std::string kept_row = std::string("block slot 9, ") + qb::wait_name(kKeptWait);
  std::vector<std::vector<std::string>> rows = {
      {"figure", "measured", "floor / baseline", "ratio", "target"},
      {"poll, idle", fmt(idle, 2) + " ns", fmt(idle_floor, 2) + " ns", fmt(idle / idle_floor, 2), "<= 1.10"},
      {"poll, group ready", fmt(ready, 2) + " ns", fmt(ready_floor, 2) + " ns", fmt(ready / ready_floor, 2), "<= 1.10"},
  };
  // Round trips: median / p99 throughout; ratios round by round (roundtrip.h).
  auto rt = [](const std::string& name, const qb::Row& m, const qb::Row& floor, const std::string& floor_name,
               const std::string& target = "") {
    return rt_row(name, m.fig, floor.fig, floor_name, qb::round_ratio(m.round_medians, floor.round_medians), target);
  };
  auto row = [](const qb::PairFigures& p, const std::string& name) -> const qb::Row& { return *p.find(name); };
  // What else a user would reach for, on the farthest pair: each against the block.
  const qb::Row& block_far = row(far_rt, kept_row);
  rows.push_back(rt("round trip, shared block (slot 9, " + pair_name(far) + ")", block_far, row(far_rt, "ping-pong"),
                    "ping-pong", "<= 1.5"));
  for (const char* t : {"datagram socket pair", "pipe pair", "eventfd, data in shared memory"})
    rows.push_back(rt(std::string("round trip, ") + t, row(far_rt, t), block_far, "block"));
  if (!wine_rt.empty()) {
    double v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::istringstream w(wine_rt);
    for (double& x : v) w >> x;
    const qb::Figure wping{v[0], v[1], 0}, wblock{v[2], v[3], 0}, wmsg{v[4], v[5], 0};
    rows.push_back(rt_row("round trip, shared block, the DLL under Wine", wblock, wping, "ping-pong under Wine", v[6],
                          "<= 1.5"));
    rows.push_back(rt_row("round trip, window messages under Wine", wmsg, wblock, "block under Wine", v[7]));
  }
  // By slot and by pair.
  std::vector<double> all_ping_rounds;
  for (const qb::PairFigures* p : {&near_rt, &far_rt}) {
    const std::string where = ", " + pair_name(p->pair);
    const qb::Row& ping = row(*p, "ping-pong");
    all_ping_rounds.insert(all_ping_rounds.end(), ping.round_medians.begin(), ping.round_medians.end());
    const auto [lo, hi] = std::minmax_element(ping.round_medians.begin(), ping.round_medians.end());
    rows.push_back({"ping-pong" + where + (p == &near_rt ? " (surveyed nearest)" : " (surveyed farthest)"),
                    fmt(ping.fig.median, 0) + " / " + fmt(ping.fig.p99, 0) + " ns",
                    "survey " + fmt(p->pair.ping_ns, 0) + " ns; rounds " + fmt(*lo, 0) + "-" + fmt(*hi, 0) + " ns", "", ""});
    rows.push_back(rt("ping-pong on two lines" + where, row(*p, "ping-pong, two lines"), ping, "ping-pong"));
    rows.push_back(rt("block slot 9" + where, row(*p, kept_row), ping, "ping-pong", "<= 1.5"));
    // A group's ready word and its data lie on different lines: the layout's own floor.
    rows.push_back(rt("block slot 9 against two lines" + where, row(*p, kept_row), row(*p, "ping-pong, two lines"),
                      "two-line ping-pong"));
    rows.push_back(rt("block slot 0" + where, row(*p, "block slot 0"), ping, "ping-pong"));
    for (const char* k : {"0", "9"})
      rows.push_back(rt(std::string("block slot ") + k + ", another host polling" + where,
                        row(*p, std::string("block slot ") + k + ", another host polling"), ping, "ping-pong"));
  }
  // By distance: the rounds of both pairs, split by how far apart the ping-pong
  // says the two CPUs were in that round.
  {
    const auto [lo, hi] = std::minmax_element(all_ping_rounds.begin(), all_ping_rounds.end());
    const double split = (*lo + *hi) / 2;
    if (*hi > 1.5 * *lo)
      for (bool close : {true, false}) {
        std::vector<double> ratios, pings;
        for (const qb::PairFigures* p : {&near_rt, &far_rt}) {
          const qb::Row &ping = row(*p, "ping-pong"), &block = row(*p, kept_row);
          for (std::size_t r = 0; r < ping.round_medians.size(); ++r)
            if ((ping.round_medians[r] < split) == close) {
              ratios.push_back(block.round_medians[r] / ping.round_medians[r]);
              pings.push_back(ping.round_medians[r]);
            }
        }
        rows.push_back({std::string("block slot 9, rounds with the CPUs ") + (close ? "close" : "apart"),
                        std::to_string(ratios.size()) + " rounds", fmt(qb::median_of(pings), 0) + " ns ping-pong",
                        fmt(qb::median_of(ratios), 2), "<= 1.5"});
      }
    else
      rows.push_back({"block slot 9, by distance", "one distance only", fmt(*lo, 0) + "-" + fmt(*hi, 0) + " ns ping-pong",
                      "", ""});
  }
  // The companion's wait: its round trip against the spin's, and the host's poll beside it.
  for (const qb::PairFigures* p : {&near_rt, &far_rt})
    for (qb::Wait w : waits.tried) {
      if (w == qb::Wait::spin) continue;
      const qb::Row& f = row(*p, std::string("block slot 9, ") + qb::wait_name(w));
      const qb::Row& spin = row(*p, "block slot 9, spin");
      rows.push_back({std::string("companion wait, ") + qb::wait_name(w) + (w == kKeptWait ? " (kept), " : ", ") +
                          pair_name(p->pair),
                      fmt(f.fig.median, 0) + " ns; host poll " + fmt(f.fig.side, 1) + " ns",
                      fmt(spin.fig.median, 0) + " ns; host poll " + fmt(spin.fig.side, 1) + " ns (spin)",
                      fmt(qb::round_ratio(f.round_medians, spin.round_medians), 2) + "; " +
                          fmt(qb::round_ratio(f.round_side, spin.round_side), 2),
                      ""});
    }
  {
    const auto& s = near_rt.find(kept_row)->samples;
    double sum = 0;
    for (double v : s) sum += v;
    rows.push_back({"groups per second, one slot", fmt(static_cast<double>(s.size()) / sum * 1e3, 2) + " M/s", "", "", ""});
  }
  for (std::size_t i = 1; i < neighbour_ns.size(); ++i)
    rows.push_back({"poll, " + std::to_string(neighbour_counts[i]) + " busy neighbours", fmt(neighbour_ns[i], 2) + " ns",
                    fmt(neighbour_ns[0], 2) + " ns alone", fmt(neighbour_ns[i] / neighbour_ns[0], 2),
                    neighbour_counts[i] == 63 ? "<= 2" : ""});
  for (std::size_t i = 0; i < shared.size(); ++i)
    rows.push_back({"poll, " + std::to_string(host_counts[i]) + " hosts on one status word",
                    fmt(shared[i].per_poll_ns, 2) + " ns (" + fmt(shared[i].total_mps, 1) + " M polls/s in all)",
                    fmt(shared[0].per_poll_ns, 2) + " ns one host", fmt(shared[i].per_poll_ns / shared[0].per_poll_ns, 2), ""});
  rows.push_back({"attach overhead beyond 5 ms, median", fmt(at.median_overhead_ms, 3) + " ms",
                  fmt(at.sleep_overshoot_ms, 3) + " ms bare sleep overshoot", "", "<= 0.5 ms"});
  rows.push_back({"attach overhead beyond 5 ms, p99", fmt(at.p99_overhead_ms, 3) + " ms", "", "", ""});
  rows.push_back({"64 hosts attaching at once", fmt(at.burst64_ms, 1) + " ms", "", "", ""});
  rows.push_back({"system calls in 10^6 polls", std::to_string(syscalls),
                  std::to_string(control) + " with one getpid (control)", "", "0"});
  rows.push_back({"heap allocations in 10^6 polls", std::to_string(allocations), "", "", "0"});
  if (!wine.empty()) {
    std::istringstream w(wine);
    double wi = 0, wf = 0, wr = 0, wrf = 0;
    w >> wi >> wf >> wr >> wrf;
    rows.push_back({"Wine DLL poll, idle", fmt(wi, 2) + " ns", fmt(wf, 2) + " ns", fmt(wi / wf, 2), "<= 1.10"});
    rows.push_back({"Wine DLL poll, group ready", fmt(wr, 2) + " ns", fmt(wrf, 2) + " ns", fmt(wr / wrf, 2), "<= 1.10"});
  }

  // The host loop's cost, a table of its own.
  std::vector<std::vector<std::string>> loop_rows = {
      {"host loop", "period it got", "CPU per second", "latency, median", "latency, p99"}};
  for (const qb::Paced& p : paced)
    loop_rows.push_back({p.interval_us == 0 ? "poll without pause" : "poll, sleep " + fmt(p.interval_us, 0) + " µs",
                         p.period_us < 1 ? fmt(p.period_us * 1000, 0) + " ns" : fmt(p.period_us, 1) + " µs",
                         fmt(p.cpu_ms_per_s, 1) + " ms", fmt(p.latency_median_us, 1) + " µs",
                         fmt(p.latency_p99_us, 1) + " µs"});

  auto shown = [](const std::string& cell) { // characters, not bytes: "µ" is two
    return static_cast<std::size_t>(std::count_if(cell.begin(), cell.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  };
  auto render = [&](const std::vector<std::vector<std::string>>& t, std::string& text, std::string& md) {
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
  };
  std::string table, md, loop_table, loop_md;
  render(rows, table, md);
  render(loop_rows, loop_table, loop_md);
  const std::string machine = cpu_model() + ", " + std::to_string(std::thread::hardware_concurrency()) + " logical CPUs";
  std::string notes = "CPU pairs: " + std::to_string(survey.size()) + " surveyed by ping-pong; nearest " +
                      pair_name(near) + " (" + fmt(near.ping_ns, 0) + " ns), farthest " + pair_name(far) + " (" +
                      fmt(far.ping_ns, 0) + " ns); the companion is on the first CPU of a pair. Companion waits " +
                      "not tried: " + (waits.skipped.empty() ? std::string("none") : "") ;
  for (std::size_t i = 0; i < waits.skipped.size(); ++i) notes += (i ? "; " : "") + waits.skipped[i];
  notes += ". Transports and Wine rows: farthest pair; host loop: nearest pair.";
  std::printf("%s\n%s\nmachine: %s\n%s\n", table.c_str(), loop_table.c_str(), machine.c_str(), notes.c_str());

  if (!out_dir.empty()) {
    std::ofstream r(out_dir + "/results.md");
    r << "# Benchmark results\n\nMachine: " << machine << ". Ratios are to floors measured in the same run; "
      << "round trips are median / p99.\n\n" << notes << "\n\n" << md << "\n" << loop_md
      << "\n![latency and contention](results.svg)\n";
    std::ofstream(out_dir + "/table.md") << md;
    std::ofstream(out_dir + "/loop.md") << loop_md;
    write_cdf(out_dir + "/roundtrip.dat", {&far_rt.find(kept_row)->samples, &far_rt.find("ping-pong")->samples,
                                           &far_rt.find("block slot 0")->samples, &near_rt.find(kept_row)->samples,
                                           &near_rt.find("ping-pong")->samples});
    write_cdf(out_dir + "/transports.dat",
              {&far_rt.find(kept_row)->samples, &far_rt.find("datagram socket pair")->samples,
               &far_rt.find("pipe pair")->samples, &far_rt.find("eventfd, data in shared memory")->samples});
    std::ofstream nb(out_dir + "/neighbours.dat");
    for (std::size_t i = 0; i < neighbour_ns.size(); ++i) nb << neighbour_counts[i] << " " << neighbour_ns[i] << "\n";
    std::ofstream ss(out_dir + "/shared_status.dat");
    for (std::size_t i = 0; i < shared.size(); ++i) ss << host_counts[i] << " " << shared[i].per_poll_ns << "\n";
  }
  return 0;
}
