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

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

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

// ---- 2. Cross-process round trip.
struct Shared {
  alignas(64) std::int32_t block[(20 + 160 * 4) / 4 + 16];
  alignas(64) std::int32_t ping;
  alignas(64) std::int32_t mode; // what the host does next
  alignas(64) double samples[2][200000];
};
enum Mode : std::int32_t { kIdle, kPing, kGroups, kQuit };
constexpr std::int32_t kEnd = 0x454E44;

struct RoundTrip {
  double group_median, group_p99, ping_median, ping_p99, groups_per_s;
  int host_cpu, companion_cpu;
  std::vector<double> group_ns, ping_ns;
};

// Ping-pong and group handshakes alternate in rounds, so drift on a shared
// machine falls on both alike.
RoundTrip round_trip() {
  const std::size_t n = g_quick ? 20000 : 200000;
  constexpr std::size_t kRounds = 5;
  auto* sh = static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  std::memset(sh, 0, sizeof(Shared));
  std::int32_t* status = pr::status_word(sh->block);
  std::int32_t* slot = pr::slot_words(sh->block, 0);
  const int ncpu = static_cast<int>(std::thread::hardware_concurrency());
  RoundTrip r{};
  r.companion_cpu = 0;
  r.host_cpu = ncpu > 1 ? 1 : 0;

  const pid_t host = fork();
  if (host == 0) { // the host: reads as the library reads
    pin(r.host_cpu);
    qb::HostArrays h;
    for (;;) {
      const std::int32_t m = pr::peek_word(sh->mode);
      if (m == kQuit) break;
      if (m == kPing) {
        for (std::int32_t v; (v = qb::rmw_read(&sh->ping)) != 2;)
          if (v == 1) qb::xchg_write(&sh->ping, 0);
      } else if (m == kGroups) {
        while (g_processing(status, slot, h.ql, h.ql2, &h.tsig) != kEnd) {
        }
      } else {
        continue;
      }
      pr::publish_word(sh->mode, kIdle);
    }
    _exit(0);
  }
  pin(r.companion_cpu);
  auto run = [&](Mode m) {
    while (pr::peek_word(sh->mode) != kIdle) {
    }
    pr::publish_word(sh->ping, 0);
    pr::publish_word(*status, 24);
    pr::publish_word(sh->mode, m);
  };
  pr::Group g{};
  double group_seconds = 0;
  std::size_t done = 0;
  std::vector<double> group_round_medians, ping_round_medians;
  for (std::size_t round = 0; round < kRounds; ++round) {
    const std::size_t end = n * (round + 1) / kRounds;
    run(kPing);
    // The companion waits with plain (acquire) loads, as in the exchange.
    for (std::size_t i = done; i < end; ++i) {
      const auto t0 = Clock::now();
      qb::xchg_write(&sh->ping, 1);
      while (pr::peek_word(sh->ping) != 0) {
      }
      sh->samples[1][i] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    qb::xchg_write(&sh->ping, 2);
    run(kGroups);
    const auto start = Clock::now();
    for (std::size_t i = done; i < end; ++i) { // publish, then wait for the host's clear
      const auto t0 = Clock::now();
      g.integers[0] = static_cast<std::int32_t>(i);
      while (!pr::publish_group(slot, 1 + i % 3, g, 1, static_cast<std::int32_t>(i))) {
      }
      while (pr::peek_word(slot[pr::kReadyWord]) != 0) {
      }
      sh->samples[0][i] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    group_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    qb::xchg_write(status, kEnd);
    group_round_medians.push_back(median({sh->samples[0] + done, sh->samples[0] + end}));
    ping_round_medians.push_back(median({sh->samples[1] + done, sh->samples[1] + end}));
    done = end;
  }
  while (pr::peek_word(sh->mode) != kIdle) {
  }
  pr::publish_word(sh->mode, kQuit);
  waitpid(host, nullptr, 0);
  r.group_ns.assign(sh->samples[0], sh->samples[0] + n);
  r.ping_ns.assign(sh->samples[1], sh->samples[1] + n);
  // The round least disturbed by the machine's other work, for each side.
  r.group_median = *std::min_element(group_round_medians.begin(), group_round_medians.end());
  r.group_p99 = percentile(r.group_ns, 0.99);
  r.ping_median = *std::min_element(ping_round_medians.begin(), ping_round_medians.end());
  r.ping_p99 = percentile(r.ping_ns, 0.99);
  r.groups_per_s = static_cast<double>(n) / group_seconds;
  munmap(sh, sizeof(Shared));
  return r;
}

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
  return {median(per_host), static_cast<double>(hosts * n) / wall / 1e6};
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
  f.median_overhead_ms = median(f.overhead_ms);
  f.p99_overhead_ms = percentile(f.overhead_ms, 0.99);
  f.sleep_overshoot_ms = median(sleeps);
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

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

std::string fmt(double v, int prec = 1) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}

} // namespace

int main(int argc, char** argv) {
  std::string out_dir, wine;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) out_dir = argv[++i];
    else if (a == "--wine" && i + 1 < argc) wine = argv[++i];
    else if (a == "--quick") g_quick = true;
    else {
      std::fprintf(stderr, "usage: quillarn-bench [--out DIR] [--wine \"IDLE FLOOR READY FLOOR\"] [--quick]\n");
      return 2;
    }
  }
  g_processing = qb::load_processing();
  if (g_processing == nullptr) {
    std::fprintf(stderr, "quillarn-bench: cannot load libQuillarn_1_0.so\n");
    return 1;
  }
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

  const RoundTrip rt = round_trip();
  const std::size_t neighbour_counts[] = {0, 1, 8, 63};
  std::vector<double> neighbour_ns;
  for (std::size_t n : neighbour_counts) neighbour_ns.push_back(poll_with_neighbours(n));
  const std::size_t host_counts[] = {1, 8, 64};
  std::vector<SharedFigures> shared;
  for (std::size_t n : host_counts) shared.push_back(shared_status(n));
  const AttachFigures at = attach_latency();
  const int syscalls = syscalls_during(false), control = syscalls_during(true);
  const long allocations = allocations_during();

  std::vector<std::vector<std::string>> rows = {
      {"figure", "measured", "floor / baseline", "ratio", "target"},
      {"poll, idle", fmt(idle, 2) + " ns", fmt(idle_floor, 2) + " ns", fmt(idle / idle_floor, 2), "<= 1.10"},
      {"poll, group ready", fmt(ready, 2) + " ns", fmt(ready_floor, 2) + " ns", fmt(ready / ready_floor, 2), "<= 1.10"},
      {"round trip, median", fmt(rt.group_median, 0) + " ns", fmt(rt.ping_median, 0) + " ns ping-pong",
       fmt(rt.group_median / rt.ping_median, 2), "<= 1.5"},
      {"round trip, p99", fmt(rt.group_p99, 0) + " ns", fmt(rt.ping_p99, 0) + " ns ping-pong",
       fmt(rt.group_p99 / rt.ping_p99, 2), ""},
      {"groups per second", fmt(rt.groups_per_s / 1e6, 2) + " M/s", "", "", ""},
  };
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

  std::vector<std::size_t> width(rows[0].size(), 0);
  for (auto& r : rows)
    for (std::size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
  std::string table, md;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t c = 0; c < rows[i].size(); ++c) {
      table += rows[i][c] + std::string(width[c] - rows[i][c].size() + 2, ' ');
      md += "| " + rows[i][c] + " ";
    }
    table += "\n";
    md += "|\n";
    if (i == 0) md += "|---|---|---|---|---|\n";
  }
  const std::string machine = cpu_model() + ", " + std::to_string(std::thread::hardware_concurrency()) + " logical CPUs";
  std::printf("%s\nmachine: %s; round trip: companion on CPU %d, host on CPU %d\n", table.c_str(), machine.c_str(),
              rt.companion_cpu, rt.host_cpu);

  if (!out_dir.empty()) {
    std::ofstream r(out_dir + "/results.md");
    r << "# Benchmark results\n\nMachine: " << machine << ". Round trip: companion pinned to CPU " << rt.companion_cpu
      << ", host to CPU " << rt.host_cpu << ". Ratios are to floors measured in the same run.\n\n"
      << md << "\n![latency and contention](results.svg)\n";
    std::ofstream cdf(out_dir + "/roundtrip.dat");
    std::vector<double> g = rt.group_ns, p = rt.ping_ns;
    std::sort(g.begin(), g.end());
    std::sort(p.begin(), p.end());
    for (std::size_t i = 0; i < g.size(); i += std::max<std::size_t>(1, g.size() / 2000))
      cdf << static_cast<double>(i) / static_cast<double>(g.size()) << " " << g[i] << " " << p[i] << "\n";
    std::ofstream nb(out_dir + "/neighbours.dat");
    for (std::size_t i = 0; i < neighbour_ns.size(); ++i) nb << neighbour_counts[i] << " " << neighbour_ns[i] << "\n";
    std::ofstream ss(out_dir + "/shared_status.dat");
    for (std::size_t i = 0; i < shared.size(); ++i) ss << host_counts[i] << " " << shared[i].per_poll_ns << "\n";
  }
  return 0;
}
