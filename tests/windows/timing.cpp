// FZPO's time through each pause after the post, 300 attaches each, in a
// shuffled order with a random gap before each so neither path keeps a fixed
// phase against the system's tick: the high-resolution waitable timer, and the
// Sleep(5) fallback (forced by failing the library's import of
// CreateWaitableTimerExW). Median and p99 with the OS build. Both medians must
// reach the 5 ms pause, less a tolerance for clock reading: a pause that
// returns early lets the host read the count before the companion could have
// served the post. Where the system keeps its 15.6 ms tick (the fallback's
// median 10 ms or more) the timer path's median must be under half the
// fallback's; a ratio, not a time, so a slow runner does not decide it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "cases.h"
#include "import_patch_win32.h"
#include "companion_side/companion.h"
#include "protocol/layout.h"
#include "protocol/names.h"
#include "quillarn.h"

namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;
using namespace quillarn::winproof;

namespace {

constexpr int kRounds = 300;
// The pause may end this much before the 5 ms as the clock reads it: the
// timer's due time and steady_clock tick from different counters.
constexpr double kPauseToleranceMs = 0.5;

// Refuses every timer, whatever its flags, so the library has none to wait on and must take its
// other pause.
HANDLE WINAPI refuse_high_resolution(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD) {
  SetLastError(ERROR_INVALID_PARAMETER); // what Windows before 10 1803 answers to the flag
  return nullptr;
}

int high_resolution_asks = 0;
// What watch_create_timer forwards to; it has to be set before the library can call the watcher,
// or that call goes through null.
void* real_create_timer = nullptr;
// Counts the request and passes it on unchanged, so a timer round still waits on a real timer.
HANDLE WINAPI watch_create_timer(LPSECURITY_ATTRIBUTES a, LPCWSTR n, DWORD flags, DWORD access) {
  if (flags & 0x2 /* CREATE_WAITABLE_TIMER_HIGH_RESOLUTION */) ++high_resolution_asks;
  return reinterpret_cast<decltype(&CreateWaitableTimerExW)>(real_create_timer)(a, n, flags, access);
}

// Takes its own copy to sort and picks the nearest rank. For 300 values, q = 0.5 gives index 150
// (149.5 + 0.5) and q = 0.99 gives 296 (296.51 cut down). The vector must not be empty: size() - 1
// would wrap.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// The system timer's current interval in ms (ntdll's NtQueryTimerResolution), or 0.
double timer_tick_ms() {
  using Query = LONG(NTAPI*)(ULONG*, ULONG*, ULONG*);
  const auto q = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryTimerResolution")));
  ULONG coarsest = 0, finest = 0, current = 0;
  // The answer is in units of 100 ns, so 156250 becomes 15.625 ms; a status of 0 is success.
  return q != nullptr && q(&coarsest, &finest, &current) == 0 ? current / 10000.0 : 0;
}

} // namespace

int main(int argc, char** argv) {
  no_arguments(argc, argv, "windows_timing",
               "300 attaches through each pause (timer, Sleep fallback): median, p99, and their ratio where the 15.6 ms tick is.");
  Report report("windows_timing");
  quillarn::loader::Library lib;
  if (!load_library(lib, report)) return report.finish();
  const HMODULE dll = GetModuleHandleA(quillarn::loader::kLibraryName);
  cs::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(2 * kRounds));
  cs::CompanionWindow window(pr::kRendezvousName);
  if (!block.ok() || !window.ok()) {
    report.fail("companion made", block.note() + window.note());
    return report.finish();
  }
  char tick[64];
  std::snprintf(tick, sizeof tick, "system timer interval now %.3f ms", timer_tick_ms());
  report.info(tick);

  std::vector<double> timer_ms, sleep_ms;
  int unverified_timer = 0, unverified_sleep = 0;
  bool patched = true;
  const std::int32_t F[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0};
  std::vector<bool> order(2 * kRounds);
  for (int i = 0; i < kRounds; ++i) order[static_cast<std::size_t>(i)] = true;
  std::mt19937 random(std::random_device{}());
  std::shuffle(order.begin(), order.end(), random);
  std::uniform_int_distribution<int> gap_us(0, 16000); // up to a whole 15.6 ms tick
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  for (int i = 0; i < 2 * kRounds && patched; ++i) {
    const bool fallback = order[static_cast<std::size_t>(i)];
    // Spin rather than sleep, so the gap itself does not line up with the tick.
    LARGE_INTEGER from{}, now{};
    QueryPerformanceCounter(&from);
    const LONGLONG wait = frequency.QuadPart * gap_us(random) / 1000000;
    do QueryPerformanceCounter(&now);
    while (now.QuadPart - from.QuadPart < wait);
    std::optional<quillarn::test::ImportPatch> patch;
    if (fallback) {
      patch.emplace(dll, "kernel32.dll", "CreateWaitableTimerExW", reinterpret_cast<void*>(&refuse_high_resolution));
    } else {
      patch.emplace(dll, "kernel32.dll", "CreateWaitableTimerExW", reinterpret_cast<void*>(&watch_create_timer));
      real_create_timer = patch->previous();
    }
    patched = patch->active();
    std::int32_t H = 0, T = 0;
    std::int64_t P = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t slot = lib.FZPO(&H, &P, F, &T);
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (slot == 0 || slot == QUILLARN_NOT_FOUND) {
      report.fail("every attach takes a slot", "attach " + std::to_string(i + 1) + " did not");
      return report.finish();
    }
    if (T != QUILLARN_ATTACH_VERIFIED) ++(fallback ? unverified_sleep : unverified_timer);
    lib.CVO(reinterpret_cast<void*>(P), static_cast<std::uint32_t>(H));
    (fallback ? sleep_ms : timer_ms).push_back(took);
    cs::Message m;
    while (window.receive(m, 0)) {
    }
  }
  report.expect("the library's pause asks for a waitable timer (its import found)", patched, "CreateWaitableTimerExW");
  if (!patched) return report.finish();
  report.expect("timer path: every attach asks for the high-resolution flag", high_resolution_asks == kRounds,
                std::to_string(high_resolution_asks) + " of " + std::to_string(kRounds));
  report.expect("both paths: every attach verified (T=24)", unverified_timer == 0 && unverified_sleep == 0,
                std::to_string(unverified_timer) + " timer, " + std::to_string(unverified_sleep) + " fallback not verified");
  const double timer_median = percentile(timer_ms, 0.5), sleep_median = percentile(sleep_ms, 0.5);
  char line[256];
  std::snprintf(line, sizeof line, "high-resolution timer: median %.3f ms, p99 %.3f ms over %d attaches", timer_median,
                percentile(timer_ms, 0.99), kRounds);
  report.info(line);
  std::snprintf(line, sizeof line, "Sleep(5) fallback: median %.3f ms, p99 %.3f ms over %d attaches", sleep_median,
                percentile(sleep_ms, 0.99), kRounds);
  report.info(line);
  std::snprintf(line, sizeof line, "median ratio timer / fallback %.3f", timer_median / sleep_median);
  keep_artifact("timing.txt", std::string(line) + "\n" + os_description() + "\n");
  const double floor_ms = pr::kAttachPauseMs - kPauseToleranceMs;
  char bound[160];
  std::snprintf(bound, sizeof bound, "timer median %.3f ms, fallback median %.3f ms, floor %.2f ms", timer_median,
                sleep_median, floor_ms);
  report.expect("both paths pause the full 5 ms (less " + std::to_string(kPauseToleranceMs).substr(0, 3) + " ms)",
                timer_median >= floor_ms && sleep_median >= floor_ms, bound);
  if (sleep_median >= 10.0) {
    report.expect("timer path under 0.5x the fallback's median (the 15.6 ms tick)", timer_median < 0.5 * sleep_median, line);
  } else if (under_wine()) {
    report.expect("timer path under 0.5x the fallback's median (the 15.6 ms tick)", false, line,
                  "Wine's Sleep keeps to the millisecond, so the fallback has no 15.6 ms tick to lose");
  } else {
    // Another process holds a finer tick; Windows lets this process's sleeps follow it.
    report.info(std::string("no ratio check: the fallback's Sleep(5) kept to ") + std::to_string(sleep_median) +
                " ms here, the system's tick is raised");
    report.expect("tick raised here: timer path no slower than 1.2x the fallback", timer_median <= 1.2 * sleep_median,
                  line);
  }
  return report.finish();
}
