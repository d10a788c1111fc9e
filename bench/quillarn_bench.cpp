// Every figure of the library's speed, each as a ratio to a floor or rival
// measured in the same run (round trips: in the same round). Writes the tables
// and the claims they support to stdout and, with --out DIR, DIR/results.md,
// DIR/claims.md and the data files the plot is drawn from. Stays inside the CPUs
// it was started on.
//   quillarn-bench [--out DIR] [--quick] [--wine "IDLE FLOOR READY FLOOR"] [--wine-round-trip FILE]
//                  [--previous RATIOS] [--budget SECONDS]
//   quillarn-bench --pair-only [--quick] [--budget SECONDS]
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

#include "kernels.h"
#include "roundtrip.h"
#include "companion_side/companion.h"
#include "platform/platform.h"
#include "protocol/slot.h"
#include "protocol/names.h"

namespace qb = quillarn::bench;
namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;
using Clock = std::chrono::steady_clock;

// ---- A counting allocator: every heap allocation of the process goes through here.
extern "C" void* __libc_malloc(std::size_t);
// glibc's own entry points, which the replacements below forward to. They have to use these names:
// a replacement that called malloc itself would call itself without end.
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void __libc_free(void*);
// Counts calls, not bytes or live blocks. It is initialised at compile time, so allocations made
// by other initialisers before main find it ready. Relaxed order is enough, as only the total is
// read and nothing else is published through it.
static std::atomic<long> g_allocations{0};
// A definition in the program takes the place of the C library's, so operator new, which calls
// malloc, is counted as well. Nothing in this function may allocate.
extern "C" void* malloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t a, std::size_t b) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
// Each call counts as one, also where the block only shrinks or stays where it is.
extern "C" void* realloc(void* p, std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
// Has to be replaced together with the three above, so that a block goes back to the allocator it
// came from. It is not counted, since allocations_during asks only how many blocks were taken.
extern "C" void free(void* p) { __libc_free(p); }

namespace {

// Null until main has loaded the library, which it does before the first measurement. It is not
// written again, so the threads started later read it without synchronisation.
QuillarnProcessing g_processing = nullptr;
// Set by parse_args before anything is measured. It shortens repetitions, rounds and time windows,
// and method_notes words the counts by the same flag: a count changed in a measuring function has
// to be changed in that text too.
bool g_quick = false;
// The companion's wait for the main figures; every other the machine runs is
// measured beside it.
constexpr qb::Wait kKeptWait = qb::Wait::pause;

using qb::pin;

// ---- 1. Poll cost, with Google Benchmark.
template <bool Library, bool Ready>
void BM_Poll(benchmark::State& state) {
  // Library and Ready are template parameters, so each of the four variants is compiled with its
  // choice already made and no branch on them is timed. Library picks the loaded function or the
  // inline floor, Ready whether a group is waiting at every poll.
  qb::Block b(4);
  qb::HostArrays h;
  std::int32_t* L = b.slot(1);
  for (auto _ : state) {
    // A poll that takes a group clears the ready word, so it has to be set again in every
    // iteration. The exchange is therefore timed along with the poll; BM_ReadySetUp times it alone
    // so that it can be subtracted.
    if (Ready) qb::xchg_write(&L[0], 16);
    const std::int32_t s = Library ? g_processing(&b.status(), L, h.ql, h.ql2, &h.tsig)
                                   : qb::floor_poll(&b.status(), L, h.ql, h.ql2, &h.tsig);
    // Keeps the result in use. Without it the compiler could drop parts of the inline floor, which
    // it can see through, but not the library call, and the two would no longer be comparable.
    benchmark::DoNotOptimize(s);
  }
  // The same for the arrays the poll fills.
  benchmark::DoNotOptimize(h);
}
// Noise only ever adds time: the least disturbed repetition is the closest to the cost.
double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
// The names given here are the keys measure_poll reads the results by, and "min" is the aggregate
// Collect looks for. A name changed in one place only would read as 0 ns, since a map's operator[]
// inserts a zero for an unknown key.
BENCHMARK(BM_Poll<true, false>)->Name("poll/idle/library")->ComputeStatistics("min", least);
BENCHMARK(BM_Poll<false, false>)->Name("poll/idle/floor")->ComputeStatistics("min", least);
BENCHMARK(BM_Poll<true, true>)->Name("poll/ready/library")->ComputeStatistics("min", least);
BENCHMARK(BM_Poll<false, true>)->Name("poll/ready/floor")->ComputeStatistics("min", least);
// The ready figures' own set-up, the exchange that marks the group ready, alone:
// taken off both sides, it leaves the poll's cost.
void BM_ReadySetUp(benchmark::State& state) {
  // Same block size and same slot as in BM_Poll, so that the exchange timed here is the one
  // contained in the ready figures.
  qb::Block b(4);
  std::int32_t* L = b.slot(1);
  for (auto _ : state) {
    qb::xchg_write(&L[0], 16);
    // Makes the compiler treat the written memory as read, so the exchange stays in the loop each
    // time.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ReadySetUp)->Name("poll/ready/set-up")->ComputeStatistics("min", least);

// Keeps the least of each benchmark's repetitions.
class Collect : public benchmark::BenchmarkReporter {
 public:
  // Nanoseconds by benchmark name, without the suffix of the aggregate.
  std::map<std::string, double> ns;
  // Returning false here would make the benchmark library run nothing.
  bool ReportContext(const Context&) override { return true; }
  // Receives the single repetitions as well as the aggregates computed from them, and keeps only
  // the "min" aggregate. Aggregates exist only with two or more repetitions, so measure_poll must
  // not go below that; its shortest run has three.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") ns[r.run_name.str()] = r.GetAdjustedRealTime();
  }
};

// ---- 2. Round trips: see roundtrip.cpp.

// ---- 3. Neighbours and the shared status word.
// An idle poll touches two lines: its ready word's and the header's (the status
// word). Slot k's ready word lies at byte 20 + 160k, so an odd slot's shares its
// line with the previous slot's group 3, an even slot's only with the previous
// slot's words 35..39, which nothing here writes, and slot 0's with the header.
struct NeighbourCase {
  // `polled` is the host's slot and `busy` the slots a writer keeps publishing to. The polled slot
  // is in none of the busy lists, so the poll stays idle throughout.
  std::size_t polled;
  std::vector<std::size_t> busy;
};
// The slots of a 64-slot block, in ascending order, without those named: all_but({0, 5}) holds 62
// slots, all_but({4}) holds 63.
std::vector<std::size_t> all_but(std::initializer_list<std::size_t> idle) {
  std::vector<std::size_t> v;
  for (std::size_t k = 0; k < 64; ++k)
    if (std::find(idle.begin(), idle.end(), k) == idle.end()) v.push_back(k);
  return v;
}
// The order of this list is the index used by NeighbourFigures, the neighbour table, the claims
// and neighbours.dat. It is built once and handed out by reference, so all of them see the same
// list.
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
    // All words from the start of group 1 to the end of the last group; together with the ready
    // and info words above, these are what publishing in turn to all groups touches.
    for (std::size_t w = pr::group_word(1); w < pr::group_word(pr::kGroupCount) + pr::kGroupWords; ++w) written.push_back(w);
    // Groups are numbered from 1, so 0 stands for no group on the ready word's line.
    std::size_t first_group = 0;
    for (std::size_t w : written) {
      const std::size_t line = (pr::slot_offset(static_cast<std::int64_t>(k)) + pr::kWordBytes * w) / kLine;
      on_header = on_header || line == header;
      // The ready and info words are left out by the lower bound on w. A word in the first group
      // gives 0 + 1 = 1. Only the lowest group of a slot that lies on the line is kept, as it is
      // enough to name the sharing.
      if (line == ready && w >= pr::group_word(1) && first_group == 0) first_group = (w - pr::kFirstGroupWord) / pr::kGroupWords + 1;
    }
    if (first_group != 0)
      on_ready.push_back((k + 1 == c.polled ? std::string("previous slot's") : "slot " + std::to_string(k) + "'s") +
                         " group " + std::to_string(first_group));
  }
  // Joins the parts with " and "; a case that shares neither line reads "none".
  std::string text = on_header ? "header line" : "";
  for (const std::string& r : on_ready) text += (text.empty() ? "" : " and ") + r;
  return text.empty() ? "none" : text;
}

// One host's idle poll of slot `polled` on CPU `host` while a writer on CPU
// `writer` keeps the `busy` slots busy (none: alone). Timed over a million
// polls, no clock inside.
double poll_with_neighbours(int host, int writer_cpu, std::size_t polled, const std::vector<std::size_t>& busy) {
  // The block, the stop flag and the busy list are used by the writer thread by reference, so the
  // writer has to be joined before this function returns.
  qb::Block b(64);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    pin(writer_cpu);
    // The contents of the group do not matter here, only that its words are written; a zeroed one
    // will do.
    pr::Group g{};
    std::uint32_t n = 0;
    // With an empty list the loop ends at once, so in the alone case the writer's CPU has nothing
    // of this block to do while the host polls.
    while (!stop.load(std::memory_order_relaxed) && !busy.empty()) {
      for (std::size_t k : busy) {
        std::int32_t* s = b.slot(k);
        // n = 0, 1, 2 publishes group 1, 2, 3, so over three passes every busy slot has all its
        // groups' lines written, as lines_shared assumes.
        pr::publish_group(s, 1 + n % 3, g, 1, 2);
        qb::xchg_write(&s[0], 0); // as its host would clear it
      }
      ++n;
    }
  });
  // The host is the calling thread itself. The writer pins itself, as a new thread starts with the
  // affinity of the one that created it.
  pin(host);
  qb::HostArrays h;
  std::int32_t* L = b.slot(polled);
  // The last two arguments are the polls per run and the number of runs; the notes under the
  // tables repeat both.
  const double ns = qb::ns_per_call([&] { g_processing(&b.status(), L, h.ql, h.ql2, &h.tsig); }, g_quick ? 200000 : 1000000, 5);
  stop = true;
  writer.join();
  // Undoes the pin above. If the main thread stayed on one CPU, every thread it creates later
  // would start confined to that CPU.
  qb::pin_allowed();
  return ns;
}

// CPU time of the calling thread only, so it has to be called on the thread being measured. Time
// in which the thread was not running is not in it, unlike in a steady_clock difference.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The two figures use different clocks: the cost per poll counts only the time a host ran, the
// rate counts wall time, so a host that lost its CPU for a while lowers the second but hardly
// moves the first.
struct ScaleFigures {
  double cpu_ns_per_poll = 0; // CPU time per poll, the median host's
  double mpolls_per_s = 0;    // polls per second of all hosts together, in millions
};

// `hosts` hosts, each pinned to its own allowed CPU, polling without pause for
// a fixed window: on one block's status word, or each on a status word of its own.
ScaleFigures scale(std::size_t hosts, bool private_status) {
  // The caller must allow no more hosts than there are allowed CPUs, as cpus[t] is read unchecked,
  // and no more than the 64 slots of the common block. measure_scaling keeps to both.
  const std::vector<int>& cpus = qb::allowed_cpus();
  qb::Block common(64);
  // Filled before any thread starts and not changed while they run, so the threads may read it
  // freely. The loop's condition leaves it empty where all share one block.
  std::vector<std::unique_ptr<qb::Block>> own;
  for (std::size_t t = 0; private_status && t < hosts; ++t) own.push_back(std::make_unique<qb::Block>(4));
  // One element per thread, written once after its timed loop, so these writes do not disturb the
  // polling.
  std::vector<double> cpu_ns(hosts), rate(hosts);
  std::atomic<std::size_t> ready{0};
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < hosts; ++t)
    threads.emplace_back([&, t] {
      pin(cpus[t]);
      qb::Block& b = private_status ? *own[t] : common;
      // On the common block each host has a slot of its own and shares only what is common to the
      // slots; on a private block each host uses slot 1.
      std::int32_t* L = private_status ? b.slot(1) : b.slot(t);
      qb::HostArrays h;
      ready.fetch_add(1);
      // Spins without yielding, so that a pinned host starts as soon as `go` is seen. `ready` has
      // told the main thread by then that this one is pinned and set up.
      while (!go.load()) {
      }
      const auto t0 = Clock::now();
      const double c0 = thread_cpu_seconds();
      std::int64_t polls = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // The stop flag is looked at once in 64 polls, which keeps that load's share of the figure
        // small. `polls` therefore grows in steps of 64.
        for (int i = 0; i < 64; ++i) g_processing(&b.status(), L, h.ql, h.ql2, &h.tsig);
        polls += 64;
      }
      const double cpu = thread_cpu_seconds() - c0;
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      // Both figures use the thread's own count and its own start, so hosts that started or
      // stopped a little apart do not distort one another's.
      cpu_ns[t] = cpu * 1e9 / static_cast<double>(polls);
      rate[t] = static_cast<double>(polls) / wall;
    });
  while (ready.load() < hosts) std::this_thread::yield();
  // The window is opened only once all hosts are waiting. It closes about 20 or 100 ms later; the
  // exact length does not matter, because each host measures its own time.
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(g_quick ? 20 : 100));
  stop = true;
  for (auto& th : threads) th.join();
  double total = 0;
  for (double r : rate) total += r;
  // The cost is the median over the hosts, so one disturbed CPU does not set it; the rates are
  // added up.
  return {qb::median_of(cpu_ns), total / 1e6};
}
// ---- 4. Attach.
struct AttachFigures {
  // Overheads are what an attach took beyond its built-in pause. These four have no default
  // values, so an object must be created with {} to start at zero.
  double median_overhead_ms, p99_overhead_ms, sleep_overshoot_ms, burst64_ms;
  std::vector<double> overhead_ms;
  int syscalls = -1;        // in one attach and release; -1 where they could not be traced
  std::string syscall_list; // by name, the most frequent first
};

// Returns null for a number not in the list; trace_attach then prints the number with a # in
// front.
const char* syscall_name(long nr) {
  switch (nr) {
    case SYS_newfstatat: return "newfstatat";
    case SYS_fstat: return "fstat";
    case SYS_lstat: return "lstat";
    case SYS_stat: return "stat";
    case SYS_geteuid: return "geteuid";
    case SYS_socket: return "socket";
    case SYS_connect: return "connect";
    case SYS_sendto: return "sendto";
    case SYS_openat: return "openat";
    case SYS_open: return "open";
    case SYS_mmap: return "mmap";
    case SYS_munmap: return "munmap";
    case SYS_close: return "close";
    case SYS_clock_nanosleep: return "clock_nanosleep";
    case SYS_nanosleep: return "nanosleep";
    case SYS_futex: return "futex";
    case SYS_fcntl: return "fcntl";
    case SYS_write: return "write";
    case SYS_rt_sigprocmask: return "rt_sigprocmask";
    case SYS_rt_sigpending: return "rt_sigpending";
    case SYS_rt_sigtimedwait: return "rt_sigtimedwait";
    case SYS_rename: return "rename";
    case SYS_unlink: return "unlink";
    case SYS_clock_gettime: return "clock_gettime";
    case SYS_getpid: return "getpid";
    default: return nullptr;
  }
}

// The system calls of one attach and release, by name: a traced child makes
// them between two marks (getppid, which neither call makes).
void trace_attach(QuillarnFZPO fzpo, QuillarnCVO cvo, AttachFigures& f) {
  // The child gets a copy of the library as already loaded, and only the calling thread. The
  // caller's drain thread goes on running in the parent and keeps receiving while the child
  // attaches.
  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    // Makes the parent the tracer. Where tracing is not permitted the child leaves at once, the
    // parent sees an exit instead of a stop, and f.syscalls stays -1.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(1);
    // Stops the child so that the parent can set its options before the first mark is made.
    raise(SIGSTOP);
    Pmasint p{};
    std::int32_t H = 0, T = 0;
    std::int64_t P = 0;
    // First mark: calls are counted from here to the second getppid. Raw syscall() is used so that
    // exactly this call reaches the kernel.
    syscall(SYS_getppid);
    fzpo(&H, &P, p, &T);
    cvo(reinterpret_cast<void*>(P), static_cast<std::uint32_t>(H));
    syscall(SYS_getppid);
    // _exit leaves without running the handlers and destructors the child copied from the parent.
    _exit(0);
  }
  int st = 0;
  if (waitpid(child, &st, 0) != child || !WIFSTOPPED(st)) return;
  // TRACESYSGOOD sets bit 0x80 in the signal number of a system-call stop, which tells it from a
  // genuine SIGTRAP. EXITKILL ends the child should the tracer go away.
  ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  std::map<long, int> counts;
  int marks = 0, total = 0, deliver = 0;
  // Each system call stops the child twice, at entry and at exit, and `entry` alternates between
  // them so that a call is counted once. Only system-call stops may flip it; the `continue` for
  // signals skips the flip at the end.
  for (bool entry = true;;) {
    // Resumes the child up to its next stop and hands over a signal held back in the previous
    // round. In the first round there is none, so the SIGSTOP the child raised is dropped.
    if (ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) != 0) break;
    deliver = 0;
    if (waitpid(child, &st, 0) != child || WIFEXITED(st) || WIFSIGNALED(st)) break;
    if (WSTOPSIG(st) != (SIGTRAP | 0x80)) { // a signal, not a system call: pass it on
      deliver = WSTOPSIG(st);
      continue;
    }
    if (entry) {
      user_regs_struct r{};
      ptrace(PTRACE_GETREGS, child, nullptr, &r);
      // At entry orig_rax holds the number of the call; rax itself is already overwritten by the
      // kernel.
      const long nr = static_cast<long>(r.orig_rax);
      // The first getppid raises marks to 1 and opens the count, the second raises it to 2 and
      // closes it. The marks themselves are not counted.
      if (nr == SYS_getppid) ++marks;
      else if (marks == 1) ++counts[nr], ++total;
    }
    entry = !entry;
  }
  // Reaps the child where the loop ended because it could no longer be resumed. Where its end was
  // already seen above, this call just fails and nothing follows from that.
  waitpid(child, &st, 0);
  // Without the second mark the child ended inside the attach or release, and a partial count
  // would be misleading, so f keeps its -1.
  if (marks < 2) return;
  std::vector<std::pair<int, long>> by_count;
  // Counts are stored negated so that a plain ascending sort puts the most frequent first: -3
  // comes before -1. Equal counts go by system-call number.
  for (const auto& [nr, n] : counts) by_count.push_back({-n, nr});
  std::sort(by_count.begin(), by_count.end());
  f.syscalls = total;
  for (const auto& [n, nr] : by_count) {
    const char* name = syscall_name(nr);
    // A call made once is listed by its name alone, one made three times as "close 3".
    f.syscall_list += (f.syscall_list.empty() ? "" : ", ") + (name ? std::string(name) : "#" + std::to_string(nr)) +
                      (-n > 1 ? " " + std::to_string(-n) : "");
  }
}

AttachFigures attach_latency() {
  char dir[] = "/tmp/quillarn-bench-XXXXXX";
  // mkdtemp writes the generated name into the array, which is why `dir` is a char array and not a
  // pointer to a literal.
  if (!mkdtemp(dir)) return {};
  // Set before the library is loaded, the companion's block is made or any thread of this function
  // starts. Changing the environment while another thread may read it is a race, so the matching
  // unsetenv waits until the threads are joined.
  setenv("XDG_RUNTIME_DIR", dir, 1);
  quillarn::loader::Library lib;
  std::string why;
  if (!quillarn::loader::load_library(lib, why)) return {};
  const QuillarnFZPO fzpo = lib.FZPO;
  const QuillarnCVO cvo = lib.CVO;
  // The bench plays the companion too: the block and the window must exist before the first
  // attach, and both live until the end of the function, after the last release and after the
  // drain thread is joined.
  cs::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(4096));
  cs::CompanionWindow window(pr::kRendezvousName);
  std::atomic<bool> stop{false};
  // Takes in whatever arrives at the window so that it does not pile up over hundreds of attaches.
  // It looks at `stop` between two receives.
  std::thread drain([&] {
    cs::Message m;
    while (!stop) window.receive(m, 20);
  });
  AttachFigures f{};
  // One attach, timed, and its release, not timed. Everything it writes is local, so the burst
  // below can run it on 64 threads at once. The time returned still contains the attach's built-in
  // pause.
  auto one = [&] {
    Pmasint p{};
    std::int32_t H = 0, T = 0;
    std::int64_t P = 0;
    const auto t0 = Clock::now();
    fzpo(&H, &P, p, &T);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // The address and handle the attach filled in go back into the release; without it every
    // attach would leave its slot and mapping behind.
    cvo(reinterpret_cast<void*>(P), static_cast<std::uint32_t>(H));
    return ms;
  };
  const int n = g_quick ? 40 : 200;
  std::vector<double> sleeps;
  constexpr double pause_ms = pr::kAttachPauseMs;
  for (int i = 0; i < n; ++i) {
    // Looked at before each attach, so a run over its budget keeps the attaches it has completed.
    if (qb::budget_stops("attaches", static_cast<std::size_t>(i), static_cast<std::size_t>(n))) break;
    // With a pause of 5 ms, an attach of 5.3 ms counts as 0.3 ms of overhead.
    f.overhead_ms.push_back(one() - pause_ms);
    // A bare sleep of the same length follows each attach, so both see the same state of the
    // machine. What the sleep overshoots by is the part of the overhead that the attach cannot
    // avoid.
    const auto t0 = Clock::now();
    pf::sleep_ms(pr::kAttachPauseMs);
    sleeps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() - pause_ms);
  }
  f.median_overhead_ms = qb::median_of(f.overhead_ms);
  f.p99_overhead_ms = qb::percentile_of(f.overhead_ms, 0.99);
  f.sleep_overshoot_ms = qb::median_of(sleeps);
  // 64 threads released at once; the figure runs from the release to the last return.
  std::vector<std::thread> burst;
  // Same start gate as in scale(), except that the waiting threads yield: 64 of them may be more
  // than there are CPUs, and spinning ones would keep the rest from getting ready.
  std::atomic<int> waiting{0};
  std::atomic<bool> go{false};
  // Sized beforehand, so each thread writes its own element and the vector never moves under them.
  std::vector<Clock::time_point> done(64);
  for (int t = 0; t < 64; ++t)
    burst.emplace_back([&, t] {
      waiting.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      one();
      done[static_cast<std::size_t>(t)] = Clock::now();
    });
  while (waiting.load() < 64) std::this_thread::yield();
  // Taken before the gate opens, so the time to wake the threads is part of the figure.
  const auto t0 = Clock::now();
  go = true;
  for (auto& th : burst) th.join();
  // From the release to the latest of the 64 ends. The releases of the other hosts fall within
  // this span as well, since each `one` also lets go of its slot.
  f.burst64_ms = std::chrono::duration<double, std::milli>(*std::max_element(done.begin(), done.end()) - t0).count();
  // Comes after all timing, as tracing slows the child down, and before `stop`, so that the
  // companion still receives while the child attaches.
  trace_attach(fzpo, cvo, f);
  stop = true;
  drain.join();
  unsetenv("XDG_RUNTIME_DIR");
  return f;
}

// ---- 5. Proof: system calls and allocations during 10^6 polls.
volatile sig_atomic_t g_trapped = 0;
// A handler may write only a volatile sig_atomic_t or a lock-free atomic, hence the type of the
// counter. It makes no system call itself, which would trap again.
void on_sigsys(int) { g_trapped = g_trapped + 1; }

// In a child: every system call but the exit traps and is counted; the count
// is the exit status.
int syscalls_during(bool control) {
  // Run in a child because a seccomp filter cannot be removed once it is set; the bench itself
  // must go on making system calls. With `control` the child makes one getpid after the polls,
  // which shows that the count works: it should come out one higher.
  const pid_t child = fork();
  if (child == 0) {
    // Everything that may call the kernel, such as mapping the block, has to come before the
    // filter.
    qb::Block b(4);
    qb::HostArrays h;
    std::int32_t* L = b.slot(1);
    g_processing(&b.status(), L, h.ql, h.ql2, &h.tsig); // resolved and paged in before the filter
    // The handler must be in place before the filter: SIGSYS ends a process that has none, and
    // sigaction would be trapped itself afterwards.
    struct sigaction sa {};
    sa.sa_handler = on_sigsys;
    sigaction(SIGSYS, &sa, nullptr);
    // Five instructions: load the call's number, two comparisons, trap, allow. A jump counts the
    // instructions it skips: exit_group skips two, the second comparison and the trap, and lands
    // on allow; rt_sigreturn skips one, the trap. rt_sigreturn has to pass, as the handler returns
    // through it. An instruction added in between means adjusting these counts.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The length is given in instructions, not bytes.
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without no_new_privs the kernel refuses a filter from a process that lacks privileges. A
    // failure leaves with 255, which no count can reach.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      syscall(SYS_exit_group, 255);
    // Every third poll finds a group ready and the two after it find none, so both ways through
    // the poll are covered by the count.
    for (int i = 0; i < 1000000; ++i) {
      if (i % 3 == 0) qb::xchg_write(&L[0], 8 * (1 + i % 3));
      g_processing(&b.status(), L, h.ql, h.ql2, &h.tsig);
    }
    if (control) syscall(SYS_getpid);
    const int trapped = g_trapped;
    // An exit status keeps only 8 bits, so 256 trapped calls would read as 0; the cap at 254
    // prevents this and keeps 255 free for a failed set-up. exit_group is called directly, as the
    // normal exit could make other calls, which would trap.
    syscall(SYS_exit_group, std::min(trapped, 254));
  }
  int st = 0;
  waitpid(child, &st, 0);
  // -1 where the child was ended by a signal instead of leaving by itself.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The block is built before the first reading, so its own allocations are not in the difference.
// The counter covers the whole process, so no other thread may allocate meanwhile; the threads of
// the earlier steps are joined by then.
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
// The 1-minute load average: the machine may be shared while the bench runs.
std::string load_average() {
  // Takes only the first field of the line. main calls it once before measuring and once at the
  // end, since the bench itself raises the load.
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "unknown" : one;
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string model = "unknown", vm;
  for (std::string line; std::getline(in, line);) {
    // The line repeats for every CPU and the first one is taken. find gives the colon, and + 2
    // steps over it and the space after it.
    if (line.rfind("model name", 0) == 0 && model == "unknown") model = line.substr(line.find(':') + 2);
    // Linux lists the hypervisor flag on CPUs that belong to a guest. The leading space ties the
    // match to the start of a flag's name.
    if (line.rfind("flags", 0) == 0 && line.find(" hypervisor") != std::string::npos) vm = " (virtual machine)";
  }
  return model + vm;
}

// `v` with `prec` decimals. A value that is not finite comes out as text such as "nan" or "inf",
// so callers may pass one.
std::string fmt(double v, int prec = 1) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}
// Switches unit at 10,000: 9,999 reads "9999 ns", 12,345 reads "12.3 µs".
std::string ns_text(double ns) { return ns >= 10000 ? fmt(ns / 1000, 1) + " µs" : fmt(ns, 0) + " ns"; }

// The companion's CPU comes first, then the host's, in the same order as print_pair prints them.
std::string pair_name(const qb::CpuPair& p) {
  return "CPUs " + std::to_string(p.companion) + "-" + std::to_string(p.host);
}

// Every round of every pair, one after the other: the one-line ping-pong that
// opened and closed it, and each figure's median.
struct Pooled {
  // Index r means the same round in both ping-pong lists and in every figure: after add() each
  // vector in `figure` is as long as ping_first. The ratios per round and the classes rest on
  // this.
  qb::Rounds rounds;
  std::map<std::string, std::vector<double>> figure; // NaN where a pair did not measure it
  std::vector<std::string> names;                     // in measuring order
  // Appends one pair's n rounds after the `before` rounds already held. With 100 rounds per pair,
  // the second call has before = 100: a figure seen for the first time gets 100 NaN in front of
  // its own rounds, and one the second pair did not measure gets 100 NaN at its end.
  void add(const qb::PairFigures& p) {
    const std::size_t before = rounds.ping_first.size(), n = p.rounds.ping_first.size();
    rounds.ping_first.insert(rounds.ping_first.end(), p.rounds.ping_first.begin(), p.rounds.ping_first.end());
    rounds.ping_last.insert(rounds.ping_last.end(), p.rounds.ping_last.begin(), p.rounds.ping_last.end());
    for (const qb::Row& r : p.rows) {
      // Has to come before figure[r.name] below, which creates the entry and would make every name
      // look known.
      if (!figure.count(r.name)) names.push_back(r.name);
      auto& v = figure[r.name];
      v.resize(before, std::nan(""));
      v.insert(v.end(), r.round_medians.begin(), r.round_medians.end());
      // Kept under a key of its own with the prefix "side: ", by which round_trip_rows looks it
      // up. The prefixed keys are not entered in `names`.
      auto& side = figure["side: " + r.name]; // the host's ns per poll, where the figure has one
      side.resize(before, std::nan(""));
      side.insert(side.end(), r.side.begin(), r.side.end());
    }
    // Brings every figure to the full length, also the side values of a row that has none or fewer
    // than n.
    for (auto& [name, v] : figure) v.resize(before + n, std::nan(""));
  }
};

// A figure's rounds of one class, and its per-round ratios to another's.
std::vector<double> class_values(const std::vector<double>& v, const std::vector<int>& cls, int c) {
  // Skips rounds of other classes and those where the figure was not measured. The result can be
  // empty, which spread_of turns into a spread with no rounds.
  std::vector<double> out;
  for (std::size_t r = 0; r < v.size() && r < cls.size(); ++r)
    if (cls[r] == c && !std::isnan(v[r])) out.push_back(v[r]);
  return out;
}
std::vector<double> class_ratios(const std::vector<double>& a, const std::vector<double>& b, const std::vector<int>& cls,
                                 int c) {
  // Divides round by round before any median is taken, so whatever slowed both figures in one
  // round cancels out. A round counts only where both were measured and the divisor is above zero.
  std::vector<double> out;
  for (std::size_t r = 0; r < a.size() && r < b.size() && r < cls.size(); ++r)
    if (cls[r] == c && !std::isnan(a[r]) && !std::isnan(b[r]) && b[r] > 0) out.push_back(a[r] / b[r]);
  return out;
}
// A spread without rounds reads "-", so a class in which a figure was never measured shows as a
// dash, not as zeros.
std::string spread_text(const qb::Spread& s, int prec = 2) {
  if (s.rounds == 0) return "-";
  return fmt(s.median, prec) + " (" + fmt(s.p10, prec) + "-" + fmt(s.p90, prec) + ")";
}

// "1.34× (1.28–1.36)": a spread of ratios as the README says it.
std::string times(const qb::Spread& s) {
  if (s.rounds == 0) return "-";
  // Every number is rounded by its own size, so one spread can mix them: 25.3 becomes "25", 3.14
  // becomes "3.1", 1.344 becomes "1.34".
  auto f = [](double v) { return fmt(v, v >= 20 ? 0 : v >= 3 ? 1 : 2); }; // each by its own size
  return f(s.median) + "× (" + f(s.p10) + "–" + f(s.p90) + ")";
}

// The allowed CPUs as a list of ranges, "0-3,6".
std::string cpu_list_text(const std::vector<int>& cpus) {
  // Needs the CPUs in ascending order. For {0, 1, 2, 3, 6} the first pass runs j from 0 to 3 and
  // writes "0-3", and the second writes ",6".
  std::string text;
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    text += (text.empty() ? "" : ",") + std::to_string(cpus[i]) + (j > i ? "-" + std::to_string(cpus[j]) : "");
    // Moves on to the last CPU of the range just written; the loop's own increment then steps past
    // it.
    i = j;
  }
  return text;
}

// What a clock reading costs, timed as the round trips are.
struct ClockCosts {
  // Nanoseconds per reading: `clock_ns` for the clock that times the batches, `tsc_ns` for the
  // bare time-stamp counter. claims_text unpacks the two by position, so their order matters.
  double clock_ns, tsc_ns;
};
ClockCosts measure_clock() {
  const qb::Stopwatch sw;
  // Starts far above any real cost, so the first of the five passes replaces it.
  ClockCosts c{sw.cost_ns(), 1e300};
  for (int r = 0; r < 5; ++r) {
    std::uint64_t sink = 0;
    const auto t0 = Clock::now();
    // The sum gives the readings a use, and DoNotOptimize below keeps the sum; otherwise the
    // compiler could drop results that go nowhere.
    for (int i = 0; i < 200000; ++i) sink += __rdtsc();
    // The least of five passes. The two steady_clock readings around each pass are spread over
    // 200,000 counter readings and vanish in the result.
    c.tsc_ns = std::min(c.tsc_ns, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / 200000);
    benchmark::DoNotOptimize(sink);
  }
  return c;
}

// The poll's cost against its floor, idle and with a group ready, on one CPU.
struct PollFigures {
  // Nanoseconds per poll. `ready` and `ready_floor` both contain `set_up`, which has to be taken
  // off each before their ratio says anything about the poll alone. The Wine figures use the same
  // form.
  double idle, idle_floor, ready, ready_floor, set_up;
};
PollFigures measure_poll(const char* program, int cpu) {
  // Pinned for the whole run of the benchmark library, so that all five benchmarks are timed on
  // one CPU; undone below, before any other step creates threads.
  pin(cpu);
  std::size_t repetitions = g_quick ? 10 : 30;
  // The budget is looked at once, before the start, as the benchmark library cannot be stopped
  // between repetitions from here. The three left are still enough for the aggregates Collect
  // needs.
  if (qb::over_budget()) {
    qb::note_cut("poll repetitions", 3, repetitions);
    repetitions = 3;
  }
  // Random interleaving mixes the repetitions of the five benchmarks, so a slow spell of the
  // machine falls on library and floor alike and not on whichever ran at that moment.
  std::vector<std::string> gb_args = {program, "--benchmark_repetitions=" + std::to_string(repetitions),
                                      "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.05"};
  // Holds pointers into the strings of gb_args, which therefore must neither change nor go away
  // before Initialize has read them.
  std::vector<char*> gb_argv;
  for (auto& a : gb_args) gb_argv.push_back(a.data());
  int gb_argc = static_cast<int>(gb_argv.size());
  benchmark::Initialize(&gb_argc, gb_argv.data());
  Collect poll;
  benchmark::RunSpecifiedBenchmarks(&poll);
  benchmark::Shutdown();
  qb::pin_allowed();
  // In the order of the fields of PollFigures. A benchmark that did not report reads as 0 here.
  return {poll.ns["poll/idle/library"], poll.ns["poll/idle/floor"], poll.ns["poll/ready/library"],
          poll.ns["poll/ready/floor"], poll.ns["poll/ready/set-up"]};
}

// Each neighbour case beside the same slot polled alone, three times in turn,
// on one CPU pair: each figure the median of its three, each ratio the median
// of the three side-by-side ratios.
struct NeighbourFigures {
  // The three vectors have one entry per case, in the order of neighbour_cases(). `ratio` is not
  // ns / alone_ns: it is the median of the ratios, not the ratio of the medians.
  qb::CpuPair pair;
  std::vector<double> ns, alone_ns, ratio; // per case
};
NeighbourFigures measure_neighbours(const qb::CpuPair& pair) {
  const auto& cases = neighbour_cases();
  std::vector<std::vector<double>> ns(cases.size()), alone(cases.size()), ratio(cases.size());
  for (int rep = 0; rep < 3; ++rep) {
    // Checked between whole repeats, so every case has the same number of measurements even where
    // the budget ends the step early.
    if (qb::budget_stops("neighbour cases, repeats", rep, 3)) break;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // Alone and busy follow one another directly, so that their ratio compares two readings
      // taken under nearly the same conditions. The pair's host CPU polls and its companion CPU
      // writes.
      alone[i].push_back(poll_with_neighbours(pair.host, pair.companion, cases[i].polled, {}));
      ns[i].push_back(poll_with_neighbours(pair.host, pair.companion, cases[i].polled, cases[i].busy));
      ratio[i].push_back(ns[i].back() / alone[i].back());
    }
  }
  NeighbourFigures f{pair, {}, {}, {}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    f.ns.push_back(qb::median_of(ns[i]));
    f.alone_ns.push_back(qb::median_of(alone[i]));
    f.ratio.push_back(qb::median_of(ratio[i]));
  }
  return f;
}

// 1, 2, 4 ... 64 hosts polling at once (as many as the CPUs allow), on one
// status word and on a status word each, in turn, three times: each figure the
// median of its three, the ratio the median of the three side-by-side ratios.
struct Scaling {
  // The three vectors grow together, one entry per host count that was measured, so index i means
  // the same count in each.
  std::vector<std::size_t> host_counts;
  std::vector<std::pair<ScaleFigures, ScaleFigures>> scaled; // one status word, private ones
  std::vector<double> ratio;
};
Scaling measure_scaling(const std::function<bool(std::size_t, const std::string&)>& needs) {
  Scaling sc;
  // Seven steps, 1 to 64. The loop does not end at the first count that is too large, so each one
  // left out is noted by `needs`: with 6 allowed CPUs, 1, 2 and 4 are measured and 8 to 64 are
  // noted as skipped. The limit of 64 is also the number of slots in the common block of scale().
  for (std::size_t n = 1; n <= 64; n *= 2)
    if (needs(n, std::to_string(n) + " hosts pinned")) {
      sc.host_counts.push_back(n);
      std::vector<double> one_ns, one_mps, own_ns, own_mps, ratio;
      for (int rep = 0; rep < 3; ++rep) {
        if (qb::budget_stops(std::to_string(n) + " hosts pinned, repeats", rep, 3)) break;
        // The two are initialised in this order, one after the other, so the shared and the
        // private run never overlap.
        const ScaleFigures one = scale(n, false), own = scale(n, true);
        one_ns.push_back(one.cpu_ns_per_poll);
        one_mps.push_back(one.mpolls_per_s);
        own_ns.push_back(own.cpu_ns_per_poll);
        own_mps.push_back(own.mpolls_per_s);
        ratio.push_back(one.cpu_ns_per_poll / own.cpu_ns_per_poll);
      }
      // The shared status word's figures come first in the pair, the private ones second; the
      // tables, the claims and scale.dat rely on it.
      sc.scaled.push_back({{qb::median_of(one_ns), qb::median_of(one_mps)}, {qb::median_of(own_ns), qb::median_of(own_mps)}});
      sc.ratio.push_back(qb::median_of(ratio));
    }
  return sc;
}

// The Windows round trips written by quillarn-wine-round-trip, one round a line.
struct WineRound {
  // In the order of the columns in the file. `first` and `last` are the one-line ping-pongs that
  // open and close the round and decide its class.
  double first, last, ping2, block, busy, blocking, inline_seq;
};
// clock_ns is changed only if the file has a "# clock" line; otherwise it keeps the caller's
// value, and figure_rows shows no Wine clock for 0. An empty file name gives no rounds.
std::vector<WineRound> read_wine_rounds(const std::string& file, double& clock_ns) {
  std::vector<WineRound> rounds;
  if (file.empty()) return rounds;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // The number follows the seven characters of "# clock": "# clock 12.5" gives 12.5. The line is
    // then skipped as a comment by the next check.
    if (line.rfind("# clock", 0) == 0) clock_ns = std::atof(line.c_str() + 7);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream l(line);
    WineRound w{};
    // A round is kept only if all seven numbers are there, so a line cut off in writing is dropped
    // and not filled up with zeros.
    if (l >> w.first >> w.last >> w.ping2 >> w.block >> w.busy >> w.blocking >> w.inline_seq) rounds.push_back(w);
  }
  return rounds;
}

// A table as aligned text and as Markdown.
void render_table(const std::vector<std::vector<std::string>>& t, std::string& text, std::string& md) {
  // Counts the bytes that are not of the form 10xxxxxx, that is, the first byte of each UTF-8
  // character. "µ" is the bytes C2 B5, of which only C2 counts.
  auto shown = [](const std::string& cell) { // characters, not bytes: "µ" is two
    return static_cast<std::size_t>(std::count_if(cell.begin(), cell.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  };
  // The header row sets the number of columns: the table needs at least that row, and no row may
  // have more cells than it. Shorter rows are fine.
  std::vector<std::size_t> width(t[0].size(), 0);
  for (auto& r : t)
    for (std::size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], shown(r[c]));
  for (std::size_t i = 0; i < t.size(); ++i) {
    for (std::size_t c = 0; c < t[i].size(); ++c) {
      // Padding by characters shown, plus two spaces between columns. Both outputs are appended
      // to, not replaced.
      text += t[i][c] + std::string(width[c] - shown(t[i][c]) + 2, ' ');
      md += "| " + t[i][c] + " ";
    }
    text += "\n";
    md += "|\n";
    // Markdown needs a separator row below the header to take the lines as a table.
    if (i == 0) {
      for (std::size_t c = 0; c < t[i].size(); ++c) md += "|---";
      md += "|\n";
    }
  }
}

// How the figures were taken, in words, for the notes under the tables.
std::string method_notes(const std::vector<qb::CpuPair>& survey, std::size_t rounds, std::size_t moved,
                         double clock_ns, const qb::WaitChoice& waits, const std::string& fastest,
                         const std::vector<std::string>& skipped) {
  // Most numbers in this text are written out by hand, such as the batch sizes and the count of
  // repeats. They describe settings in the measuring code and have to follow when those change.
  std::string notes;
  // Without a surveyed pair no round trips were made, so nothing is said about them.
  if (!survey.empty()) {
    notes += "Round trips: " + std::to_string(rounds) + " rounds on " +
             (survey.size() > 1 ? pair_name(survey.front()) + " and " + pair_name(survey.back()) +
                                      " (the surveyed nearest and farthest of " + std::to_string(survey.size()) + " pairs)"
                                : pair_name(survey.front())) +
             ", the companion on the first CPU. Each round measures the one-line ping-pong first and last and every "
             "figure in between; ";
    std::string bands;
    for (int c = 0; c < qb::kClassCount; ++c) bands += std::string(c ? ", " : "") + qb::class_name(c);
    notes += "a round is classed by the one-line ping-pong, in fixed bands (" + bands + "), where both its "
             "ping-pongs fall in one band, and left out where they fall in two (" + std::to_string(moved) +
             (moved == 1 ? " round). " : " rounds). ");
    // The bound on the clock's share takes the worst case, two readings spread over the smallest
    // batch of 16: with readings of 24 ns it is 2 * 24 / 16 = 3 ns per round trip.
    notes += "A figure's \"median\" is the median over the class's rounds of the round's own median; its \"ratio\" is "
             "the median of the per-round ratios (figure / the named floor, both from the same round) with their 10th-"
             "90th percentile in brackets. Every ping-pong's companion waits as the block's does (a pause between looks), "
             "the spinning ones beside it; the contract's sequence inline is the host polling with the same locked "
             "operations written out, against the same companion. The blocks are page-aligned, as a mapped view is. "
             "No clock sits in a round trip: each sample is a batch (256 round trips; 64 "
             "for the busy kernel rivals, 16 for the blocking ones) between two clock reads of " + fmt(clock_ns, 1) +
             " ns each, at most " + fmt(2 * clock_ns / 16, 2) + " ns added to a round trip. Rivals' data: the eventfd "
             "carries only a wake-up, the data in shared memory; the pipe and the datagram carry the 24 bytes; the futex "
             "word has its data beside it on one line; spin-then-futex spins " + std::to_string(qb::kFutexSpins) +
             " looks before FUTEX_WAIT, the blocking futex waits at once (and so sleeps only where the answer has not "
             "come by the time it gets there; its round trips are timed one by one, one clock read each, and told "
             "apart by whether either side slept). ";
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
  // Filled by needs() and by the round trips' own skips, so main may call this only after every
  // measuring step has run.
  if (!skipped.empty()) {
    notes += "\n\nSkipped: ";
    for (std::size_t i = 0; i < skipped.size(); ++i) notes += (i ? "; " : "") + skipped[i];
    notes += ".";
  }
  // Gathered by the budget functions themselves as they cut a step short, so measuring code has
  // nothing to pass along for this list.
  const std::vector<std::string>& cut = qb::budget().cut;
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
  // The directory has to exist already, as opening a file does not create it. results.md is the
  // whole report; the files after it hold its tables, notes and claims separately.
  std::ofstream r(out_dir + "/results.md");
  r << "# Benchmark results\n\nMachine: " << machine << ".\n\n" << notes << "\n\n" << tables << "\n" << loop_md
    << "\n![rounds, rivals, neighbours, hosts](results.svg)\n";
  // The stream is a temporary, so the file is written out and closed by the end of the statement.
  // The same goes for the three below.
  std::ofstream(out_dir + "/table.md") << tables;
  std::ofstream(out_dir + "/notes.md") << notes << "\n";
  std::ofstream(out_dir + "/claims.md") << claims;
  std::ofstream(out_dir + "/loop.md") << loop_md;
}

// ---- The run's steps: parse, survey, measure, build the tables, write the report.

struct Options {
  // An empty string means the option was not given.
  std::string out_dir, wine, wine_rt, previous;
  bool pair_only = false;
  // 0 is accepted as a budget on the command line, so only a negative value can stand for none.
  double budget_s = -1; // none
};

// The command line into `opt`; an exit status where the run ends here, -1 where it goes on.
int parse_args(int argc, char** argv, Options& opt) {
  // Takes the stream as a parameter because help that was asked for goes to stdout, while the text
  // after a wrong argument goes to stderr and leaves stdout clear.
  auto usage = [](std::FILE* to) {
    std::fprintf(to,
                 "usage: quillarn-bench [--out DIR] [--quick] [--wine \"IDLE FLOOR READY FLOOR SET-UP\"]\n"
                 "                      [--wine-round-trip FILE] [--previous RATIOS] [--budget SECONDS]\n"
                 "       quillarn-bench --pair-only [--quick] [--budget SECONDS]  (prints the farthest allowed pair and the wait kept)\n"
                 "--budget: past SECONDS, each measurement ends the round or batch it is in and keeps what it has\n");
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value matches only if another argument follows. As the last argument
    // it falls through to the end of the chain and is reported as unknown.
    if (a == "--out" && i + 1 < argc) opt.out_dir = argv[++i];
    else if (a == "--wine" && i + 1 < argc) opt.wine = argv[++i];
    else if (a == "--wine-round-trip" && i + 1 < argc) opt.wine_rt = argv[++i];
    else if (a == "--previous" && i + 1 < argc) opt.previous = argv[++i];
    else if (a == "--budget" && i + 1 < argc) {
      char* end = nullptr;
      opt.budget_s = std::strtod(argv[++i], &end);
      // Rejects an argument with no number in it, one with something after the number, such as
      // "12s", and negative values. Written as !(x >= 0), the last test also catches NaN, for
      // which every comparison is false.
      if (end == argv[i] || *end != '\0' || !(opt.budget_s >= 0)) {
        std::fprintf(stderr, "quillarn-bench: --budget wants seconds, not '%s'\n", argv[i]);
        return 2;
      }
    } else if (a == "--pair-only") opt.pair_only = true;
    else if (a == "--quick") g_quick = true;
    else if (a == "--help") return usage(stdout), 0;
    else {
      std::fprintf(stderr, "quillarn-bench: unknown argument '%s'\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  return -1;
}

// Everything the run measured, as the measuring steps leave it.
struct Measured {
  // The survey and the measuring steps fill this in order, and the table and claim functions only
  // read it. Left at its defaults, a member stands for a step that did not run, and the functions
  // that read it then leave out its rows.
  std::vector<int> cpus; // allowed before anything is pinned
  std::string allowed_text, load_before;
  std::vector<std::string> skipped; // every measurement this process's CPUs do not allow, and why
  bool pairs_ok = false;
  std::vector<qb::CpuPair> survey;
  qb::WaitChoice waits;
  std::string block; // the kept block figure's name
  Pooled pool;
  // The class of each pooled round, under the same index as in `pool`.
  std::vector<int> cls;
  std::size_t moved = 0;
  std::size_t class_rounds[qb::kClassCount] = {};
  std::vector<int> classes; // those with enough rounds to show, nearest first
  std::vector<int> thin;    // those with too few
  std::vector<qb::Paced> paced;
  ClockCosts clock{};
  PollFigures poll{};
  std::string wine; // the Wine poll figures as given, "IDLE FLOOR READY FLOOR SET-UP"
  std::vector<NeighbourFigures> neighbours; // the nearest pair's, then the farthest's
  Scaling scaling;
  AttachFigures at{};
  int syscalls = 0, control = 0;
  long allocations = 0;
  double wine_clock_ns = 0;
  std::vector<WineRound> wine_rounds;

  // Null where no pair measured a figure of that name, which the row and claim helpers accept and
  // turn into a missing row or "not measured". The pointer leads into the pool, so it is to be
  // used only once all pairs have been added.
  const std::vector<double>* fig(const std::string& name) const {
    const auto it = pool.figure.find(name);
    return it == pool.figure.end() ? nullptr : &it->second;
  }
};

using Table = std::vector<std::vector<std::string>>;
// The figure's name as the round trips report it, then its label in the table. The ending matters:
// rivals_of picks rivals by the word "busy" or "blocking" in the name and cuts the name at its
// last comma.
const char* const kRivalRows[][2] = {
    {"spin-then-futex, busy", "round trip, spin-then-futex, busy"},
    {"eventfd, busy", "round trip, eventfd (data in shared memory), busy"},
    {"pipe pair, busy", "round trip, pipe pair, busy"},
    {"datagram socket pair, busy", "round trip, datagram socket pair, busy"},
    {"futex, blocking", "round trip, futex, blocking"},
    {"eventfd, blocking", "round trip, eventfd (data in shared memory), blocking"},
    {"pipe pair, blocking", "round trip, pipe pair, blocking"},
    {"datagram socket pair, blocking", "round trip, datagram socket pair, blocking"},
};

// Whether the allowed CPUs are enough for `what`; where not, it is noted as skipped.
bool needs(Measured& m, std::size_t n, const std::string& what) {
  // Adds a line to the skipped list on each failure, so it is called once for each measurement and
  // not again for the same one.
  if (m.cpus.size() >= n) return true;
  m.skipped.push_back(what + ": needs " + std::to_string(n) + " CPUs, " + std::to_string(m.cpus.size()) + " allowed (" +
                      m.allowed_text + ")");
  return false;
}

// Each step's seconds as it ends: a line on a terminal, and one in DIR/steps.txt
// written at once, so that a run stopped from outside shows the step it was in.
class Steps {
 public:
  // The log starts empty with every run. Without an output directory it is never opened, and run()
  // then only reports to a terminal.
  explicit Steps(const std::string& out_dir) : tty_(isatty(STDERR_FILENO) != 0) {
    if (!out_dir.empty()) log_.open(out_dir + "/steps.txt", std::ios::trunc);
  }
  template <class F> void run(const char* name, F&& f) {
    // Flushed before the work starts: a run stopped in the middle leaves the name of its step with
    // no time after it. The time is later added on the same line.
    if (log_.is_open()) log_ << name << " ..." << std::flush;
    const auto t0 = Clock::now();
    f();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (log_.is_open()) log_ << " " << fmt_seconds(s) << " s\n" << std::flush;
    // Progress goes to stderr, so stdout holds only the report, or only the one line of
    // --pair-only.
    if (tty_) std::fprintf(stderr, "quillarn-bench: %s: %s s\n", name, fmt_seconds(s).c_str());
  }

 private:
  static std::string fmt_seconds(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", s);
    return b;
  }
  bool tty_;
  std::ofstream log_;
};

// Which pairs are near and far, measured right before the pairs are used. Each
// round is classed by its own ping-pong all the same: a virtual machine's CPUs
// move between the host's cores.
void survey(Measured& m) {
  // A failed check leaves the survey empty, and this is what later steps test. It is also the
  // first entry in the skipped list, which print_pair shows as the reason.
  m.pairs_ok = needs(m, 2, "round trips, busy neighbours");
  m.survey = m.pairs_ok ? qb::survey_pairs(g_quick) : std::vector<qb::CpuPair>{};
}

// For the Windows run: the farthest pair and the wait kept.
int print_pair(const Measured& m) {
  // Having too few CPUs is an answer, not an error: the reason goes to stderr, stdout stays empty
  // and the status is 0.
  if (m.survey.empty()) {
    std::fprintf(stderr, "quillarn-bench: %s\n", m.skipped.front().c_str());
    return 0;
  }
  // One line of three words, companion CPU, host CPU and wait, in a fixed order so that a script
  // can split it.
  std::printf("%d %d %s\n", m.survey.back().companion, m.survey.back().host,
              kKeptWait == qb::Wait::pause ? "pause" : kKeptWait == qb::Wait::backoff ? "backoff" : "spin");
  return 0;
}

// Round trips, in rounds, on the surveyed nearest and farthest pairs, each round classed.
void measure_round_trips(Measured& m, Steps& steps) {
  m.waits = qb::usable_waits();
  // The name under which the pool holds the library's own round trips with the kept wait. It must
  // match the name measure_pair reports letter for letter, or fig() finds nothing and every
  // comparison with the block drops out.
  m.block = std::string("block slot 9, ") + qb::wait_name(kKeptWait);
  std::vector<std::string> pair_skips;
  const std::size_t rounds_per_pair = g_quick ? 6 : 100;
  if (!m.survey.empty()) {
    // The survey is ordered from nearest to farthest. With a single pair both ends are the same,
    // so it is measured once.
    std::vector<qb::CpuPair> pairs = {m.survey.front()};
    if (m.survey.size() > 1) pairs.push_back(m.survey.back());
    steps.run("round trips", [&] {
      for (const qb::CpuPair& p : pairs) {
        const qb::PairFigures f = qb::measure_pair(p, g_processing, m.waits, kKeptWait, rounds_per_pair);
        m.pool.add(f);
        // What is skipped is reported by each pair; taking one pair's list keeps the same lines
        // from appearing twice.
        if (pair_skips.empty()) pair_skips = f.skipped;
      }
    });
  }
  m.skipped.insert(m.skipped.end(), pair_skips.begin(), pair_skips.end());
  for (std::size_t r = 0; r < m.pool.rounds.ping_first.size(); ++r) {
    // Uses both ping-pongs of the round, so a round during which the CPUs changed their distance
    // is recognised and left out of every class.
    m.cls.push_back(qb::class_of(m.pool.rounds.ping_first[r], m.pool.rounds.ping_last[r]));
    m.moved += m.cls.back() == qb::kMoved;
  }
  for (int c : m.cls)
    if (c >= 0) ++m.class_rounds[c];
  // A band the pairs visited a few times only is counted, not shown: one round's ratio is no median.
  const std::size_t least = g_quick ? 1 : 5;
  // Outside a quick run, a band with 5 rounds gets a column, one with 4 goes into `thin` and is
  // only counted in the claims, and one with none is not mentioned.
  for (int c = 0; c < qb::kClassCount; ++c)
    if (m.class_rounds[c] >= least) m.classes.push_back(c);
    else if (m.class_rounds[c] > 0) m.thin.push_back(c);
  if (!m.survey.empty())
    steps.run("paced host loop", [&] { m.paced = qb::measure_paced(m.survey.front(), g_processing, g_quick); });
}

// The clock, the poll, neighbours, hosts on one status word, attaching, system
// calls and allocations; then the Windows round trips, classed by the same bounds.
void measure_the_rest(Measured& m, Steps& steps, const char* program, const std::string& wine_rt) {
  // From here on nothing depends on the round trips, so these figures exist even where only one
  // CPU is allowed.
  steps.run("clock", [&] { m.clock = measure_clock(); });
  steps.run("poll", [&] { m.poll = measure_poll(program, m.cpus[0]); });
  if (m.pairs_ok)
    steps.run("neighbours", [&] {
      m.neighbours.push_back(measure_neighbours(m.survey.front()));
      if (m.survey.size() > 1) m.neighbours.push_back(measure_neighbours(m.survey.back()));
    });
  steps.run("hosts on one status word", [&] {
    m.scaling = measure_scaling([&](std::size_t n, const std::string& what) { return needs(m, n, what); });
  });
  // The attach step starts many threads, which take over this thread's affinity: it has to be free
  // to use all allowed CPUs again by now.
  qb::pin_allowed();
  steps.run("attach", [&] { m.at = attach_latency(); });
  steps.run("system calls and allocations", [&] {
    // The same million polls twice, the second time with one deliberate system call. A zero from
    // the first means something only next to a one from the second.
    m.syscalls = syscalls_during(false);
    m.control = syscalls_during(true);
    m.allocations = allocations_during();
  });
  m.wine_rounds = read_wine_rounds(wine_rt, m.wine_clock_ns);
}

// Every ratio the tables show, by a name that says what against what in which
// class: written to ratios.tsv, so that the next run prints how far each moved.
std::vector<std::pair<std::string, double>> g_ratios;
// Called while the tables are being built, so g_ratios is complete only after all of them are.
// Ratios that are not finite or not above zero are left out, since a later run divides by them.
// The key is what two runs are matched by: a reworded label loses its history.
void record(const std::string& key, double ratio) {
  if (std::isfinite(ratio) && ratio > 0) g_ratios.push_back({key, ratio});
}

// The block's floor: the contract's sequence inline, slot 9, groups in turn.
const char* const kInline9 = "inline sequence slot 9, pause";

// The round-trip table, by class: each row a figure's median ns per class and
// its per-round ratio to `floor`.
Table round_trip_rows(const Measured& m) {
  // The table starts with its header, to which each class shown adds two columns; every row below
  // adds its cells in the same order of classes.
  Table rt_rows = {{"figure", "against"}};
  for (int c : m.classes) {
    rt_rows[0].push_back("pairs " + qb::class_name(c) + " (" + std::to_string(m.class_rounds[c]) + " rounds): median");
    rt_rows[0].push_back("ratio, median (p10-p90)");
  }
  // Adds one row. A null `a` means not measured and adds nothing; a null `floor` leaves the ratio
  // cells empty and records no ratio. With `share` the value is a fraction printed as a
  // percentage: 0.42 reads "42 %".
  auto rt_row = [&](const std::string& label, const std::vector<double>* a, const std::string& against,
                    const std::vector<double>* floor, bool share = false) {
    if (a == nullptr) return;
    std::vector<std::string> row = {label, against};
    for (int c : m.classes) {
      const qb::Spread v = qb::spread_of(class_values(*a, m.cls, c));
      row.push_back(!v.rounds ? "-" : share ? fmt(100 * v.median, 0) + " %" : ns_text(v.median));
      const qb::Spread r = floor ? qb::spread_of(class_ratios(*a, *floor, m.cls, c)) : qb::Spread{};
      row.push_back(floor ? spread_text(r) : "");
      // For example "round trip, shared block (slot 9) / inline sequence [...]", with the class in
      // the brackets, so that the same pair of figures has a separate key in each class.
      if (floor && r.rounds) record(label + " / " + against + " [" + qb::class_name(c) + "]", r.median);
    }
    rt_rows.push_back(row);
  };
  const auto* ping = m.fig("ping-pong");
  const auto* ping2 = m.fig("ping-pong, two lines");
  const auto* seq = m.fig(kInline9);
  const auto* blk = m.fig(m.block);
  auto named = [](qb::Poller p, std::int64_t k, std::uint32_t g) { return qb::block_figure(p, k, g, kKeptWait); };
  rt_row("ping-pong, one line (floor)", ping, "", nullptr);
  rt_row("ping-pong, one line, the companion spinning", m.fig("ping-pong, spin"), "one line, by pause", ping);
  rt_row("ping-pong, two lines", ping2, "one-line ping-pong", ping);
  rt_row("ping-pong, two lines, the companion spinning", m.fig("ping-pong, two lines, spin"), "two lines, by pause", ping2);
  rt_row("the contract's sequence inline (slot 9; floor)", seq, "one-line ping-pong", ping);
  // The same figure appears again against another floor, here and with the called sequence below:
  // each comparison is a row and a recorded ratio of its own.
  rt_row("the contract's sequence inline (slot 9; floor)", seq, "two-line ping-pong", ping2);
  rt_row("round trip, shared block (slot 9)", blk, "inline sequence", seq);
  rt_row("the contract's sequence, called through a pointer (slot 9)", m.fig(named(qb::Poller::called_sequence, 9, 0)),
         "inline sequence", seq);
  // Separates the two parts of the library's cost: the row above has the call through a pointer
  // against the inline floor, this one what the library adds to such a call.
  rt_row("round trip, shared block (slot 9)", blk, "called sequence", m.fig(named(qb::Poller::called_sequence, 9, 0)));
  for (std::uint32_t g = 1; g <= 3; ++g)
    rt_row("round trip, shared block (slot 9, group " + std::to_string(g) + ")", m.fig(named(qb::Poller::library, 9, g)),
           "inline sequence, group " + std::to_string(g), m.fig(named(qb::Poller::inline_sequence, 9, g)));
  rt_row("the contract's sequence inline (slot 0: ready word on the header line)",
         m.fig(named(qb::Poller::inline_sequence, 0, 0)), "inline sequence, slot 9", seq);
  rt_row("round trip, shared block (slot 0)", m.fig(named(qb::Poller::library, 0, 0)), "inline sequence, slot 0",
         m.fig(named(qb::Poller::inline_sequence, 0, 0)));
  rt_row("round trip, shared block (slot 0), another host polling", m.fig("block slot 0, another host polling"),
         "block slot 9", blk);
  rt_row("round trip, shared block (slot 9), another host polling", m.fig("block slot 9, another host polling"),
         "block slot 9", blk);
  // The kept wait is what the others are compared with, so it gets no row here.
  for (qb::Wait w : m.waits.tried)
    if (w != kKeptWait)
      rt_row(std::string("round trip, companion waits by ") + qb::wait_name(w),
             m.fig(qb::block_figure(qb::Poller::library, qb::kFarSlot, 0, w)),
             std::string("by ") + qb::wait_name(kKeptWait) + " (kept)", blk);
  // Here the kept wait does get a row, without a ratio, so that the host's cost in nanoseconds can
  // be read beside the others'.
  for (qb::Wait w : m.waits.tried)
    rt_row(std::string("host's poll while the companion waits by ") + qb::wait_name(w),
           m.fig("side: " + qb::block_figure(qb::Poller::library, qb::kFarSlot, 0, w)),
           std::string(w == kKeptWait ? "" : std::string("by ") + qb::wait_name(kKeptWait)),
           w == kKeptWait ? nullptr : m.fig("side: " + m.block));
  for (const auto& r : kRivalRows) rt_row(r[1], m.fig(r[0]), "block slot 9", blk);
  // A fraction, not a time, so it is shown as a percentage and compared with nothing. The two rows
  // after it split the same round trips by whether they slept.
  rt_row("futex, blocking: the share of round trips that slept", m.fig(qb::kFutexSlept), "", nullptr, true);
  rt_row("futex, blocking: the round trips that did not sleep", m.fig(qb::kFutexAwake), "block slot 9", blk);
  rt_row("futex, blocking: the round trips that slept", m.fig(qb::kFutexAsleep), "block slot 9", blk);
  return rt_rows;
}

// The rivals of a kind that the fastest is chosen from: a blocking futex's
// round trip that did not sleep is a busy one, so it stands for blocking only
// with the round trips that slept.
std::vector<std::pair<std::string, std::string>> rivals_of(const std::string& kind) {
  // Pairs of the figure's key in the pool and the words to print for it.
  std::vector<std::pair<std::string, std::string>> out; // figure, name in words
  for (const auto& r : kRivalRows) {
    const std::string name = r[0];
    // The kind is part of the figure's name, so a new entry in kRivalRows joins the comparison by
    // its ending alone.
    if (name.find(kind) == std::string::npos) continue;
    if (name == "futex, blocking") out.push_back({qb::kFutexAsleep, "futex (the round trips that slept)"});
    else out.push_back({name, name.substr(0, name.rfind(','))});
  }
  return out;
}

// The fastest rival of a kind in a class: the least median of per-round ratios to the block.
std::pair<std::string, qb::Spread> fastest_of(const Measured& m, const std::string& kind, int c) {
  // Starts with no name and a median above any real one. An empty name on return means no rival of
  // this kind was measured in this class, which callers have to check before using the spread.
  std::pair<std::string, qb::Spread> best{"", qb::Spread{1e300, 0, 0, 0}};
  const auto* blk = m.fig(m.block);
  for (const auto& [figure, words] : rivals_of(kind)) {
    if (!blk || !m.fig(figure)) continue;
    const qb::Spread s = qb::spread_of(class_ratios(*m.fig(figure), *blk, m.cls, c));
    // Strictly less, so of two equal rivals the one listed first in kRivalRows is named.
    if (s.rounds && s.median < best.second.median) best = {words, s};
  }
  return best;
}

// For the notes, class by class. The comma after the busy rival leads on to the blocking one of
// the same class.
std::string fastest_rivals(const Measured& m) {
  std::string fastest;
  for (int c : m.classes) {
    fastest += std::string(fastest.empty() ? "" : "; ") + "pairs " + qb::class_name(c) + ":";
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
  // Stays empty where no Wine file was given, and main then leaves the claim out.
  std::string wine_claim;
  if (m.wine_rounds.empty()) return wine_claim;
  std::vector<int> wcls;
  std::vector<double> ping, ping2, seq, blk, busy, blocking;
  for (const WineRound& w : m.wine_rounds) {
    // Same bands as for the native rounds, so a column means the same distance between CPUs in
    // both. Classes come from this file's own ping-pongs.
    wcls.push_back(qb::class_of(w.first, w.last));
    // The geometric mean of the two readings stands for the round's ping-pong: 100 and 121 ns give
    // 110 ns.
    ping.push_back(std::sqrt(w.first * w.last));
    ping2.push_back(w.ping2);
    seq.push_back(w.inline_seq);
    blk.push_back(w.block);
    busy.push_back(w.busy);
    blocking.push_back(w.blocking);
  }
  // Fills the columns the native classes already set up, so a band only the Wine run visited is
  // not shown. The number of rounds is in the cell, as the count in the header is that of the
  // native rounds.
  auto wrow = [&](const std::string& label, const std::vector<double>& a, const std::string& against,
                  const std::vector<double>* floor) {
    std::vector<std::string> row = {label, against};
    for (int c : m.classes) {
      const qb::Spread v = qb::spread_of(class_values(a, wcls, c));
      row.push_back(v.rounds ? ns_text(v.median) + " (" + std::to_string(v.rounds) + " rounds)" : "-");
      const qb::Spread r = floor ? qb::spread_of(class_ratios(a, *floor, wcls, c)) : qb::Spread{};
      row.push_back(floor ? spread_text(r) : "");
      if (floor && r.rounds) record(label + " / " + against + " [" + qb::class_name(c) + "]", r.median);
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
    const qb::Spread b = qb::spread_of(class_ratios(busy, blk, wcls, c)),
                     bl = qb::spread_of(class_ratios(blocking, blk, wcls, c)),
                     floor = qb::spread_of(class_ratios(blk, seq, wcls, c));
    // A class with too few rounds is left out of the claim, though its table cells remain.
    if (b.rounds < (g_quick ? 1 : 5)) continue; // as for the native bands: a round or two is no median
    wine_claim += std::string(wine_claim.empty() ? "" : "; ") + "pairs " + qb::class_name(c, "–") + " (" +
                  std::to_string(b.rounds) + " rounds): the block " + times(floor) +
                  " the contract's sequence inline; window messages " + times(b) + " the block busy (a " +
                  "`PeekMessage` loop) and " + times(bl) + " blocking (`GetMessage`)";
  }
  return wine_claim;
}

// The Wine poll figures as given: idle, its floor, ready, its floor, and the set-up (0 where not given).
PollFigures wine_poll(const std::string& text) {
  // The floors start at 1, so a ratio can be formed even from an incomplete text. With four
  // numbers set_up stays 0, and poll_rows then leaves out the row that needs it.
  PollFigures w{0, 1, 0, 1, 0};
  std::istringstream in(text);
  in >> w.idle >> w.idle_floor >> w.ready >> w.ready_floor >> w.set_up;
  return w;
}

// The poll's rows against its floor; the ready pair also less the set-up both include.
void poll_rows(Table& rows, const std::string& who, const PollFigures& p) {
  // Writes idle, ready with its set-up and, where the set-up is known, ready without it. Only the
  // first and last have a target and are recorded.
  rows.push_back({who + ", idle", fmt(p.idle, 2) + " ns", fmt(p.idle_floor, 2) + " ns", fmt(p.idle / p.idle_floor, 2), "<= 1.10"});
  record(who + ", idle", p.idle / p.idle_floor);
  rows.push_back({who + ", group ready, with its set-up", fmt(p.ready, 2) + " ns", fmt(p.ready_floor, 2) + " ns",
                  fmt(p.ready / p.ready_floor, 2), ""});
  if (p.set_up > 0) {
    // The set-up is equal on both sides and pulls their ratio towards 1. With 60 and 58 ns and a
    // set-up of 10 ns, the plain ratio is 1.03, the net one 50 / 48 = 1.04.
    const double net = p.ready - p.set_up, net_floor = p.ready_floor - p.set_up;
    rows.push_back({who + ", group ready, less the set-up (" + fmt(p.set_up, 2) + " ns)", fmt(net, 2) + " ns",
                    fmt(net_floor, 2) + " ns", fmt(net / net_floor, 2), "<= 1.10"});
    record(who + ", group ready, less the set-up", net / net_floor);
  }
}

// Everything else: one figure against its floor.
Table figure_rows(const Measured& m) {
  // Each row has the five cells of the header, with empty text where a column does not apply.
  // Attach system calls are shown only where tracing worked, the Wine rows only where their
  // figures were given.
  const auto& at = m.at;
  Table rows = {{"figure", "measured", "floor / baseline", "ratio", "target"}};
  poll_rows(rows, "poll", m.poll);
  if (!m.wine.empty()) poll_rows(rows, "Wine DLL poll", wine_poll(m.wine));
  rows.push_back({"attach overhead beyond 5 ms, median", fmt(at.median_overhead_ms, 3) + " ms",
                  fmt(at.sleep_overshoot_ms, 3) + " ms bare sleep overshoot", "", "<= 0.5 ms"});
  // The difference of the two medians: what the attach adds to the sleep it contains, once the
  // sleep's own overshoot is taken off.
  rows.push_back({"attach beyond a bare 5 ms sleep, median", fmt(at.median_overhead_ms - at.sleep_overshoot_ms, 3) + " ms",
                  "", "", "<= 0.1 ms"});
  rows.push_back({"attach overhead beyond 5 ms, p99", fmt(at.p99_overhead_ms, 3) + " ms", "", "", ""});
  rows.push_back({"64 hosts attaching at once", fmt(at.burst64_ms, 1) + " ms", "", "", ""});
  if (at.syscalls >= 0)
    rows.push_back({"system calls in one attach and release", std::to_string(at.syscalls), at.syscall_list, "", ""});
  // The control stands beside the result so a reader can see that a single call would have been
  // noticed.
  rows.push_back({"system calls in 10^6 polls", std::to_string(m.syscalls),
                  std::to_string(m.control) + " with one getpid (control)", "", "0"});
  rows.push_back({"heap allocations in 10^6 polls", std::to_string(m.allocations), "", "", "0"});
  rows.push_back({"clock read (steady_clock::now)", fmt(m.clock.clock_ns, 1) + " ns", "rdtsc " + fmt(m.clock.tsc_ns, 1) + " ns", "", ""});
  if (m.wine_clock_ns > 0) rows.push_back({"clock read under Wine (rdtsc)", fmt(m.wine_clock_ns, 1) + " ns", "", "", ""});
  return rows;
}

// The idle poll beside busy slots, by the lines they share, on each pair.
Table neighbour_rows(const Measured& m) {
  // Three columns for the case, then three for each pair measured.
  Table rows = {{"slot polled", "slots busy", "lines the busy slots share with the poll"}};
  for (const NeighbourFigures& f : m.neighbours) {
    // Which pair it is follows from its address in the vector, so the loop variable must stay a
    // reference: a copy would never equal front(). The same test is used for the recorded names
    // below.
    const std::string who = (&f == &m.neighbours.front() ? "nearest pair, " : "farthest pair, ") + pair_name(f.pair);
    rows[0].push_back(who + ": busy");
    rows[0].push_back("alone");
    rows[0].push_back("ratio");
  }
  const auto& cases = neighbour_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const NeighbourCase& c = cases[i];
    const std::size_t k = c.polled;
    // One busy slot is named by its number, several by their count: polling slot 5 reads "62
    // others (not 0)", as slot 0 is left idle too, and the last case reads "63 others".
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
      // row[1] is the text of the busy slots, which tells apart the cases that poll the same slot.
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
  // One row per host count measured. The last column is the median of the side-by-side ratios, so
  // it can differ slightly from the quotient of the two costs in its row.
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
Table loop_rows(const std::vector<qb::Paced>& paced) {
  // An interval of 0 stands for polling without pause. Periods below a microsecond are shown in
  // nanoseconds, so 0.045 µs reads "45 ns".
  Table rows = {{"host loop", "period it got", "CPU per second", "latency, median", "latency, p99"}};
  for (const qb::Paced& p : paced)
    rows.push_back({p.interval_us == 0 ? "poll without pause" : "poll, sleep " + fmt(p.interval_us, 0) + " µs",
                    p.period_us < 1 ? fmt(p.period_us * 1000, 0) + " ns" : fmt(p.period_us, 1) + " µs",
                    fmt(p.cpu_ms_per_s, 1) + " ms", fmt(p.latency_median_us, 1) + " µs", fmt(p.latency_p99_us, 1) + " µs"});
  return rows;
}

// The claims, in words, from these figures only.
std::string claims_text(const Measured& m, const std::string& wine_claim) {
  // Builds a Markdown list from the measured figures. Sentences that hold only for some outcomes
  // are chosen by a test on those figures, so the text does not claim what this run did not show.
  const auto& cls = m.cls;
  const auto& [clock_ns, tsc_ns] = m.clock;
  const auto* ping = m.fig("ping-pong");
  const auto* ping2 = m.fig("ping-pong, two lines");
  const auto* seq = m.fig(kInline9);
  const auto* blk = m.fig(m.block);
  auto fig = [&](const std::string& name) { return m.fig(name); };
  auto named = [](qb::Poller p, std::int64_t k, std::uint32_t g) { return qb::block_figure(p, k, g, kKeptWait); };
  std::string claims;
  auto claim = [&](const std::string& line) { claims += "- " + line + "\n"; };
  // Accepts null for a figure not measured and returns a spread without rounds, so callers need to
  // test only `rounds`.
  auto rs = [&](const std::vector<double>* a, const std::vector<double>* b, int c) {
    return a && b ? qb::spread_of(class_ratios(*a, *b, cls, c)) : qb::Spread{};
  };
  // The spread for every class that has rounds, separated by commas, or "not measured" if there is
  // none, so it can be placed in the middle of any sentence.
  auto per_class = [&](const std::vector<double>* a, const std::vector<double>* b) {
    std::string t;
    for (int c : m.classes)
      if (rs(a, b, c).rounds) t += std::string(t.empty() ? "" : ", ") + times(rs(a, b, c)) + " " + qb::class_name(c, "–");
    return t.empty() ? std::string("not measured") : t;
  };
  // All four are needed as reference points by the sentences inside; if one is missing, every
  // claim about native round trips is left out.
  if (blk && ping && ping2 && seq) {
    std::string counts;
    for (int c : m.classes)
      counts += std::string(counts.empty() ? "" : ", ") + std::to_string(m.class_rounds[c]) + " with the one-line "
                "ping-pong " + qb::class_name(c, "–");
    // These bands have no column in the table, so this is the only place where their rounds are
    // accounted for.
    for (int c : m.thin)
      counts += ", " + std::to_string(m.class_rounds[c]) + " " + qb::class_name(c, "–") + " (too few to show)";
    claim("Rounds: " + counts + "; " + std::to_string(m.moved) + " left out (the ping-pongs that opened and closed "
          "the round fell in two classes). The classes are fixed times, so they mean the same in every run. Every "
          "figure below is the median of per-round ratios (10th–90th percentile), named by its class.");
    claim("**Against its floor**, the contract's own sequence written inline (the same locked operations, the same "
          "companion, only the call and its shape differ): the block's round trip is " + per_class(blk, seq) +
          "; group by group " +
          per_class(fig(named(qb::Poller::library, 9, 1)), fig(named(qb::Poller::inline_sequence, 9, 1))) + " (group 1), " +
          per_class(fig(named(qb::Poller::library, 9, 2)), fig(named(qb::Poller::inline_sequence, 9, 2))) + " (group 2), " +
          per_class(fig(named(qb::Poller::library, 9, 3)), fig(named(qb::Poller::inline_sequence, 9, 3))) +
          " (group 3); in slot 0 " +
          per_class(fig(named(qb::Poller::library, 0, 0)), fig(named(qb::Poller::inline_sequence, 0, 0))) +
          ". The same sequence called through a pointer, as a host calls the library, is " +
          per_class(fig(named(qb::Poller::called_sequence, 9, 0)), seq) + " the inline one, and the block " +
          per_class(blk, fig(named(qb::Poller::called_sequence, 9, 0))) + " the called one.");
    claim("What the contract costs against a one-line hand-off, a fact and no target: against the one-line "
          "ping-pong its sequence inline is " + per_class(seq, ping) + " (a received group is 10 locked reads and "
          "the locked clear, on the ready word's line, the group's and the status word's), the two-line ping-pong " +
          per_class(ping2, ping) + ".");
    // True if in some class spinning shifts one of the two ping-pongs by more than 5 % either way:
    // medians of 1.06 and 0.94 both count. It decides how the next claim ends.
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
      // Classes without a measured rival are passed over, so the separator depends on what has
      // been written, not on the position of the class.
      bool first = true;
      for (int c : m.classes) {
        const auto [best, s] = fastest_of(m, kind, c);
        if (best.empty()) continue;
        line += std::string(first ? " " : "; ") + "pairs " + qb::class_name(c, "–") + ", " + best + " at " + times(s) +
                " the block" + (s.median < 1 ? " — faster than the block" : "");
        first = false;
      }
      claim(line + ".");
    }
    {
      // Spin-then-futex is explained only if its median beat the block's in at least one class of
      // this run.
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
    // Present only if the blocking futex was measured, as its round trips alone are told apart by
    // whether they slept.
    if (const auto* slept = fig(qb::kFutexSlept)) {
      std::string share;
      for (int c : m.classes) {
        const qb::Spread v = qb::spread_of(class_values(*slept, cls, c));
        share += std::string(share.empty() ? "" : ", ") + fmt(100 * v.median, 0) + " % " + qb::class_name(c, "–");
      }
      // Where every round trip slept there is nothing to compare for the others, and the sentence
      // says so in place of "not measured".
      bool awake_rounds = false;
      for (int c : m.classes) awake_rounds = awake_rounds || rs(fig(qb::kFutexAwake), blk, c).rounds > 0;
      claim("A futex that waits at once sleeps only where the answer has not come by the time it gets there, a race "
            "whose outcome moves its median between runs: of its round trips " + share + " slept (the median "
            "round's share); " + (awake_rounds ? "those that did not are " + per_class(fig(qb::kFutexAwake), blk) +
            " the block, " : std::string("every round trip slept; ")) + "those that slept " +
            per_class(fig(qb::kFutexAsleep), blk) + ".");
    }
  }
  if (!wine_claim.empty()) claim("As the DLL under Wine: " + wine_claim + ".");
  claim("No clock inside a round trip: a sample is a batch of round trips between two clock reads of " +
        fmt(clock_ns, 1) + " ns each (the time-stamp counter: " + fmt(tsc_ns, 1) + " ns), at most " +
        fmt(2 * clock_ns / 16, 1) + " ns on a round trip in the smallest batch (16); only the blocking futex's round "
        "trips carry one clock read each, to tell its two modes apart.");
  {
    const PollFigures& p = m.poll;
    // The ready ratio with the set-up taken off both sides, the same calculation as in poll_rows.
    auto net = [](const PollFigures& f) { return (f.ready - f.set_up) / (f.ready_floor - f.set_up); };
    // The target is judged by the worst of all poll ratios, the Wine ones included when given: a
    // single one above 1.10 makes it missed.
    double worst = std::max(p.idle / p.idle_floor, net(p));
    std::string line = "A poll against its floor (the same locked operations written inline; the least of the "
                       "repetitions): " + fmt(p.idle / p.idle_floor, 2) + "× idle (" + fmt(p.idle, 2) + " ns), " +
                       fmt(net(p), 2) + "× with a group ready (" + fmt(p.ready - p.set_up, 1) + " ns, less the " +
                       fmt(p.set_up, 1) + " ns exchange that marks it ready)";
    if (!m.wine.empty()) {
      const PollFigures w = wine_poll(m.wine);
      // Without a set-up figure nothing can be taken off, so the plain ratio is used.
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
      // One ratio per pair in the order measured, nearest first, for example "1.02× / 1.30×"; the
      // sentence's opening names that order.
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
  // Compares the first host count with the largest one, so it needs at least two.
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
  // Files of whitespace-separated columns. The order written here is a contract with whatever
  // draws the plots.
  const auto* ping = m.fig("ping-pong");
  const auto* ping2 = m.fig("ping-pong, two lines");
  const auto* seq = m.fig(kInline9);
  const auto* blk = m.fig(m.block);
  // Round by round: the round's ping-pong, its class, and each figure's ratio.
  std::ofstream rd(out_dir + "/rounds.dat");
  rd << "# round ping class block/inline-sequence block/ping2";
  for (const auto& rr : kRivalRows) {
    // Spaces and commas become underscores, so each name stays one column heading: "pipe pair,
    // busy" turns into "pipe_pair__busy".
    std::string n = rr[0];
    std::replace(n.begin(), n.end(), ' ', '_');
    std::replace(n.begin(), n.end(), ',', '_');
    rd << " " << n;
  }
  rd << "\n";
  // Writes no rows unless block, ping-pong and inline sequence were all measured. Every figure is
  // as long as the list of classes, because Pooled::add pads them, so k is a valid index in each.
  // Rounds left out of the classes are written too, marked by their class number.
  for (std::size_t k = 0; blk && ping && seq && k < m.cls.size(); ++k) {
    rd << k << " " << std::sqrt(m.pool.rounds.ping_first[k] * m.pool.rounds.ping_last[k]) << " " << m.cls[k] << " "
       << (*blk)[k] / (*seq)[k] << " " << (ping2 ? (*blk)[k] / (*ping2)[k] : 0);
    // 0 means the rival was never measured at all. One that is absent only in this round comes out
    // as nan, because its value there is NaN.
    for (const auto& rr : kRivalRows) rd << " " << (m.fig(rr[0]) ? (*m.fig(rr[0]))[k] / (*blk)[k] : 0);
    rd << "\n";
  }
  std::ofstream nb(out_dir + "/neighbours.dat");
  // The label is the polled slot, a bar, and the busy slot or the number of busy slots, such as
  // "1|0" or "5|62". With one pair, both ratio columns are the same.
  nb << "# case nearest-pair-ratio farthest-pair-ratio \"label\"\n";
  const auto& cases = neighbour_cases();
  for (std::size_t i = 0; !m.neighbours.empty() && i < cases.size(); ++i)
    nb << i << " " << m.neighbours.front().ratio[i] << " " << m.neighbours.back().ratio[i] << " \"" << cases[i].polled
       << "|" << (cases[i].busy.size() == 1 ? cases[i].busy[0] : cases[i].busy.size()) << "\"\n";
  const auto& scaled = m.scaling.scaled;
  std::ofstream ss(out_dir + "/scale.dat");
  // Columns: hosts, CPU per poll on one word and on own words, then the rates of both in the same
  // order.
  for (std::size_t i = 0; i < scaled.size(); ++i)
    ss << m.scaling.host_counts[i] << " " << scaled[i].first.cpu_ns_per_poll << " " << scaled[i].second.cpu_ns_per_poll
       << " " << scaled[i].first.mpolls_per_s << " " << scaled[i].second.mpolls_per_s << "\n";
}

// Every ratio of this run, one a line: "ratio<TAB>name".
void write_ratios(const std::string& file) {
  // Four decimals, two more than the tables show, so that the change computed by a later run is
  // not mostly rounding.
  std::ofstream out(file);
  for (const auto& [name, r] : g_ratios) out << fmt(r, 4) << "\t" << name << "\n";
}

// This run's ratios against an earlier run's (ratios.tsv): each that both
// have, and how far it moved; the summary in words for the claims.
Table repeat_rows(const std::string& previous, std::string& summary) {
  // An earlier file that cannot be read gives no lines, so it ends like one with nothing in
  // common: an empty table and an empty summary, which main leaves out.
  Table rows = {{"ratio", "this run", "the previous run", "change"}};
  std::ifstream in(previous);
  std::map<std::string, double> before;
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    // atof stops at the tab, so the line need not be cut for the number; the name is everything
    // after the tab.
    if (tab != std::string::npos) before[line.substr(tab + 1)] = std::atof(line.c_str());
  }
  std::vector<double> change;
  std::size_t beyond = 0;
  std::string worst;
  double worst_change = 0;
  for (const auto& [name, r] : g_ratios) {
    const auto it = before.find(name);
    // A ratio only one of the runs has is passed over, and so is an earlier value that cannot be
    // divided by.
    if (it == before.end() || it->second <= 0) continue;
    // The relative change: 1.10 now against 1.00 before is +10 %. The sign is kept for the rows,
    // while the median and the 5 % count use the size alone.
    const double c = r / it->second - 1;
    change.push_back(std::fabs(c));
    beyond += std::fabs(c) > 0.05;
    // Compared by size but stored with its sign, so the summary can say which way the largest
    // change went.
    if (std::fabs(c) > std::fabs(worst_change)) worst_change = c, worst = name;
    rows.push_back({name, fmt(r, 2), fmt(it->second, 2), (c >= 0 ? "+" : "") + fmt(100 * c, 1) + " %"});
  }
  if (change.empty()) return summary.clear(), Table{};
  summary = std::to_string(change.size()) + " ratios in both runs: the median moved " +
            fmt(100 * qb::median_of(change), 1) + " %, " + std::to_string(beyond) + " moved more than 5 %, the most " +
            (worst_change >= 0 ? "+" : "") + fmt(100 * worst_change, 1) + " % (" + worst + ")";
  return rows;
}

} // namespace

int main(int argc, char** argv) {
  Options opt;
  // -1 means go on; 0 after --help and 2 after a wrong argument end the run here, before anything
  // is loaded.
  if (const int status = parse_args(argc, argv, opt); status >= 0) return status;
  if (opt.budget_s >= 0) qb::set_budget(opt.budget_s);
  Measured m;
  m.cpus = qb::allowed_cpus(); // before anything is pinned
  // Read before the bench puts load on the machine itself.
  m.load_before = load_average();
  std::string why;
  // Has to succeed before any step runs, since the steps call g_processing without checking it.
  g_processing = qb::load_processing(why);
  if (g_processing == nullptr) {
    std::fprintf(stderr, "quillarn-bench: %s\n", why.c_str());
    return 1;
  }
  m.allowed_text = cpu_list_text(m.cpus);
  m.wine = opt.wine;
  Steps steps(opt.out_dir);
  // Always the first step, as it fills the pairs that --pair-only prints and that the round trips
  // and neighbours use.
  steps.run("CPU-pair survey", [&] { survey(m); });
  if (opt.pair_only) return print_pair(m);
  measure_round_trips(m, steps);
  measure_the_rest(m, steps, argv[0], opt.wine_rt);

  // The order matters from here: the Wine rows are added to the finished round-trip table, and
  // every builder records its ratios. The comparison with an earlier run needs the full list and
  // so comes after them all.
  Table rt_rows = round_trip_rows(m);
  const std::string fastest = fastest_rivals(m);
  const std::string wine_claim = wine_rows_and_claim(m, rt_rows);
  const Table rows = figure_rows(m), neighbours = neighbour_rows(m), scale = scale_rows(m.scaling),
              loop = loop_rows(m.paced);
  std::string claims = claims_text(m, wine_claim);
  std::string repeat_summary;
  // Reads the earlier file now, before write_ratios at the end, so --previous may name the
  // ratios.tsv that this run is about to replace.
  const Table repeat = opt.previous.empty() ? Table{} : repeat_rows(opt.previous, repeat_summary);
  if (!repeat_summary.empty()) claims += "- Against the previous run on this machine: " + repeat_summary + ".\n";

  std::string rt_table, rt_md, table, md, nb_table, nb_md, scale_table, scale_md, loop_table, loop_md, rep_table, rep_md;
  // A table with only its header row is not rendered, and its text stays empty in the output and
  // in the files.
  if (rt_rows.size() > 1) render_table(rt_rows, rt_table, rt_md);
  render_table(rows, table, md);
  if (neighbours.size() > 1) render_table(neighbours, nb_table, nb_md);
  if (repeat.size() > 1) render_table(repeat, rep_table, rep_md);
  if (scale.size() > 1) render_table(scale, scale_table, scale_md);
  if (loop.size() > 1) render_table(loop, loop_table, loop_md);

  const std::string machine = cpu_model() + ", " + std::to_string(std::thread::hardware_concurrency()) +
                              " logical CPUs, this run allowed " + std::to_string(m.cpus.size()) + " (" +
                              m.allowed_text + "); load average " + m.load_before + " at the start, " + load_average() +
                              " at the end";
  // Put in front last, because the machine line contains the load average at the end of the run.
  claims = "- The run: " + machine + ".\n" + claims;
  const std::string notes = method_notes(m.survey, m.pool.rounds.ping_first.size(), m.moved, m.clock.clock_ns,
                                         m.waits, fastest, m.skipped);
  std::printf("%s\n%s\n%s\n%s\n%s\n%smachine: %s\n%s\n\n%s", rt_table.c_str(), table.c_str(), nb_table.c_str(),
              scale_table.c_str(), loop_table.c_str(), rep_table.empty() ? "" : (rep_table + "\n").c_str(),
              machine.c_str(), notes.c_str(), claims.c_str());
  // Without --out the report exists only on stdout, and no ratios are kept for a later run to
  // compare with.
  if (!opt.out_dir.empty()) {
    write_report(opt.out_dir, machine, notes, rt_md + "\n" + md + "\n" + nb_md + "\n" + scale_md, loop_md, claims);
    write_data(opt.out_dir, m);
    write_ratios(opt.out_dir + "/ratios.tsv");
    if (!rep_md.empty()) std::ofstream(opt.out_dir + "/repeat.md") << rep_md;
  }
  return 0;
}
