// What an attach and release cost: beyond the pause, beside a bare sleep of the
// same length; 64 at once; and the system calls of one, by name.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
#include "companion_side/companion.h"
#include "platform/platform.h"
#include "protocol/names.h"

namespace quillarn::bench {

namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;

namespace {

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
  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(1);
    raise(SIGSTOP);
    Pmasint p{};
    std::int32_t H = 0, T = 0;
    std::int64_t P = 0;
    syscall(SYS_getppid);
    fzpo(&H, &P, p, &T);
    cvo(reinterpret_cast<void*>(P), static_cast<std::uint32_t>(H));
    syscall(SYS_getppid);
    _exit(0);
  }
  int st = 0;
  if (waitpid(child, &st, 0) != child || !WIFSTOPPED(st)) return;
  ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  std::map<long, int> counts;
  int marks = 0, total = 0, deliver = 0;
  for (bool entry = true;;) {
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
      const long nr = static_cast<long>(r.orig_rax);
      if (nr == SYS_getppid) ++marks;
      else if (marks == 1) ++counts[nr], ++total;
    }
    entry = !entry;
  }
  waitpid(child, &st, 0);
  if (marks < 2) return;
  std::vector<std::pair<int, long>> by_count;
  for (const auto& [nr, n] : counts) by_count.push_back({-n, nr});
  std::sort(by_count.begin(), by_count.end());
  f.syscalls = total;
  for (const auto& [n, nr] : by_count) {
    const char* name = syscall_name(nr);
    if (!f.syscall_list.empty()) f.syscall_list += ", ";
    f.syscall_list += name ? std::string(name) : "#" + std::to_string(nr);
    if (-n > 1) f.syscall_list += " " + std::to_string(-n);
  }
}

} // namespace

AttachFigures attach_latency() {
  // The companion's named objects in a folder of this run's own, under TMPDIR,
  // removed however the measurement ends.
  std::error_code no_tmp;
  std::string dir = (std::filesystem::temp_directory_path(no_tmp) / "quillarn-bench-XXXXXX").string();
  if (no_tmp || mkdtemp(dir.data()) == nullptr) return {};
  struct Removed {
    const std::string& dir;
    ~Removed() {
      unsetenv("XDG_RUNTIME_DIR");
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } removed{dir};
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  quillarn::loader::Library lib;
  std::string why;
  if (!quillarn::loader::load_library(lib, why)) return {};
  const QuillarnFZPO fzpo = lib.FZPO;
  const QuillarnCVO cvo = lib.CVO;
  cs::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(4096));
  cs::CompanionWindow window(pr::kRendezvousName);
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    cs::Message m;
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
  std::vector<double> sleeps, ratios; // each attach against the bare sleep right after it
  constexpr double pause_ms = pr::kAttachPauseMs;
  for (int i = 0; i < n; ++i) {
    if (budget_stops("attaches", static_cast<std::size_t>(i), static_cast<std::size_t>(n))) break;
    f.overhead_ms.push_back(one() - pause_ms);
    const auto t0 = Clock::now();
    pf::sleep_ms(pr::kAttachPauseMs);
    sleeps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() - pause_ms);
    ratios.push_back((f.overhead_ms.back() + pause_ms) / (sleeps.back() + pause_ms));
  }
  f.median_overhead_ms = median_of(f.overhead_ms);
  f.p99_overhead_ms = percentile_of(f.overhead_ms, 0.99);
  f.sleep_overshoot_ms = median_of(sleeps);
  f.ratio_to_sleep = median_of(ratios);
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
  trace_attach(fzpo, cvo, f);
  stop = true;
  drain.join();
  return f;
}

} // namespace quillarn::bench
