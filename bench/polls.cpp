// The poll against its floor (Google Benchmark), the clock's own cost, and the
// proof that polls make no system call and no allocation.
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

template <bool Library, bool Ready>
void BM_Poll(benchmark::State& state) {
  Block b(4);
  HostArrays h;
  std::int32_t* L = b.slot(1);
  for (auto _ : state) {
    if (Ready) xchg_write(&L[0], 16);
    const std::int32_t s = Library ? g_processing(&b.status(), L, h.ql, h.ql2, &h.tsig)
                                   : floor_poll(&b.status(), L, h.ql, h.ql2, &h.tsig);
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
// The ready figures' own set-up, the exchange that marks the group ready, alone:
// taken off both sides, it leaves the poll's cost.
void BM_ReadySetUp(benchmark::State& state) {
  Block b(4);
  std::int32_t* L = b.slot(1);
  for (auto _ : state) {
    xchg_write(&L[0], 16);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ReadySetUp)->Name("poll/ready/set-up")->ComputeStatistics("min", least);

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

volatile sig_atomic_t g_trapped = 0;
void on_sigsys(int) { g_trapped = g_trapped + 1; }

// In a child: every system call but the exit traps and is counted; the count

} // namespace

// is the exit status.
int syscalls_during(bool control) {
  const pid_t child = fork();
  if (child == 0) {
    Block b(4);
    HostArrays h;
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
      if (i % 3 == 0) xchg_write(&L[0], 8 * (1 + i % 3));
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
  Block b(4);
  HostArrays h;
  std::int32_t* L = b.slot(1);
  const long before = allocations_so_far();
  for (int i = 0; i < 1000000; ++i) {
    if (i % 3 == 0) xchg_write(&L[0], 8 * (1 + i % 3));
    g_processing(&b.status(), L, h.ql, h.ql2, &h.tsig);
  }
  return allocations_so_far() - before;
}

ClockCosts measure_clock() {
  const Stopwatch sw;
  ClockCosts c{sw.cost_ns(), 1e300};
  for (int r = 0; r < 5; ++r) {
    std::uint64_t sink = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < 200000; ++i) sink += __rdtsc();
    c.tsc_ns = std::min(c.tsc_ns, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / 200000);
    benchmark::DoNotOptimize(sink);
  }
  return c;
}

PollFigures measure_poll(const char* program, int cpu) {
  pin(cpu);
  std::size_t repetitions = g_quick ? 10 : 30;
  if (over_budget()) {
    note_cut("poll repetitions", 3, repetitions);
    repetitions = 3;
  }
  std::vector<std::string> gb_args = {program, "--benchmark_repetitions=" + std::to_string(repetitions),
                                      "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.05"};
  std::vector<char*> gb_argv;
  for (auto& a : gb_args) gb_argv.push_back(a.data());
  int gb_argc = static_cast<int>(gb_argv.size());
  benchmark::Initialize(&gb_argc, gb_argv.data());
  Collect poll;
  benchmark::RunSpecifiedBenchmarks(&poll);
  benchmark::Shutdown();
  pin_allowed();
  return {poll.ns["poll/idle/library"], poll.ns["poll/idle/floor"], poll.ns["poll/ready/library"],
          poll.ns["poll/ready/floor"], poll.ns["poll/ready/set-up"]};
}

} // namespace quillarn::bench
