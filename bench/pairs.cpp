// Which CPUs the run may use, which pairs of them are near and far, and which
// companion waits this machine lets user code run.
#include "roundtrip.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include <sched.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillarn::bench {

namespace {

// ---- Pair survey: two threads, one line, the host side reading as the library
// reads; batches of 16 round trips, each batch timed as one.
double thread_ping_pong(int a, int b, std::size_t batches) {
  struct alignas(64) Line {
    std::int32_t w = 0;
  } line;
  std::thread host([&] {
    pin(b);
    for (std::int32_t v; (v = rmw_read(&line.w)) != 2;)
      if (v == 1) xchg_write(&line.w, 0);
  });
  pin(a);
  constexpr std::size_t per_batch = 16;
  std::vector<double> ns;
  for (std::size_t i = 0; i < batches + batches / 4; ++i) { // the first fifth warms both sides up
    if (!ns.empty() && over_budget()) break;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < per_batch; ++k) {
      xchg_write(&line.w, 1);
      while (pr::peek_word(line.w) != 0) {
      }
    }
    if (i >= batches / 4)
      ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / per_batch);
  }
  xchg_write(&line.w, 2);
  host.join();
  return median_of(ns);
}

// Whether the wait runs here: a child tries it on a word already 0 and on one
// a timeout must end.
bool runs_in_child(Wait w) {
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGILL, SIG_DFL);
    alignas(64) std::int32_t word[16] = {1};
    if (w == Wait::monitorx) monitorx_wait(word);
    else umwait_wait(word);
    word[0] = 0;
    wait_for_zero(word[0], w);
    _exit(0);
  }
  int st = 0;
  waitpid(child, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

} // namespace

void pin(int cpu) {
  const std::vector<int>& allowed = allowed_cpus();
  if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end()) {
    std::fprintf(stderr, "quillarn-bench: CPU %d is outside the CPUs this process may use\n", cpu);
    std::abort();
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

const std::vector<int>& allowed_cpus() {
  static const std::vector<int> cpus = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> c;
    for (int k = 0; k < CPU_SETSIZE; ++k)
      if (CPU_ISSET(k, &allowed)) c.push_back(k);
    return c;
  }();
  return cpus;
}

void pin_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : allowed_cpus()) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

std::vector<CpuPair> survey_pairs(bool quick) {
  const std::vector<int>& cpus = allowed_cpus();
  std::vector<CpuPair> pairs;
  for (std::size_t i = 0; i < cpus.size(); ++i)
    for (std::size_t j = i + 1; j < cpus.size(); ++j) pairs.push_back({cpus[i], cpus[j], 1e300});
  const int passes = quick ? 2 : 3;
  std::size_t done = 0; // pair passes
  for (int p = 0; p < passes; ++p)
    for (CpuPair& c : pairs) {
      if (done > 0 && over_budget()) break;
      c.ping_ns = std::min(c.ping_ns, thread_ping_pong(c.companion, c.host, quick ? 24 : 100));
      ++done;
    }
  pin_allowed();
  if (done < passes * pairs.size()) {
    note_cut("CPU-pair survey, pair passes", done, passes * pairs.size());
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(), [](const CpuPair& c) { return c.ping_ns == 1e300; }),
                pairs.end());
  }
  std::sort(pairs.begin(), pairs.end(), [](const CpuPair& a, const CpuPair& b) { return a.ping_ns < b.ping_ns; });
  return pairs;
}

WaitChoice usable_waits() {
  WaitChoice c;
  c.tried = {Wait::spin, Wait::pause, Wait::backoff};
  for (Wait w : {Wait::monitorx, Wait::umwait}) {
    if (!cpu_offers(w)) c.skipped.push_back(std::string(wait_name(w)) + ": not offered by CPUID");
    else if (!runs_in_child(w)) c.skipped.push_back(std::string(wait_name(w)) + ": faults at user level here");
    else c.tried.push_back(w);
  }
  return c;
}

} // namespace quillarn::bench
