// FZPO's time on Windows through each pause after the post, side by side: the
// high-resolution waitable timer the library asks for, and Sleep(5), which it
// falls back to where the system refuses the timer's flag (forced here by
// failing the library's import of CreateWaitableTimerExW). The companion's
// window and block live in this process; every attach takes a slot of its own.
// Each path's bare pause (the same timer wait, Sleep(5)) is timed beside it.
//   quillarn-attach-pause [ROUNDS]   (default 200 per path, alternating)
// Prints one line per path and per bare pause: count, median, 10th and 90th
// percentile, min and max in ms; then each path's median beyond its bare
// pause's, and the ratio of the paths' medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "import_patch_win32.h"
#include "companion_side/companion.h"
#include "loader/loader.h"
#include "protocol/layout.h"
#include "platform/platform.h"
#include "protocol/names.h"
#include "quillarn.h"

namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;

namespace {

HANDLE WINAPI refuse_high_resolution(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD) {
  SetLastError(ERROR_INVALID_PARAMETER); // what Windows before 10 1803 answers to the flag
  return nullptr;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--help") {
    std::printf("usage: quillarn-attach-pause [ROUNDS]\n"
                "FZPO through each pause after its post, the high-resolution timer and Sleep(5), alternating,\n"
                "ROUNDS each (default 200), each beside its bare pause.\n"
                "Exit status: 0 measured, 1 the DLL cannot be loaded or patched, 2 a usage error.\n");
    return 0;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (rounds < 1 || rounds > 100000) {
    std::fprintf(stderr, "quillarn-attach-pause: ROUNDS must be a whole number from 1 to 100000\n");
    return 2;
  }
  quillarn::loader::Library lib;
  if (std::string why; !quillarn::loader::load_library(lib, why)) {
    std::fprintf(stderr, "quillarn-attach-pause: %s\n", why.c_str());
    return 1;
  }
  const HMODULE dll = GetModuleHandleA(quillarn::loader::kLibraryName); // the module loaded, for its imports
  const QuillarnFZPO FZPO = lib.FZPO;
  const QuillarnCVO CVO = lib.CVO;
  cs::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(static_cast<std::size_t>(2 * rounds)));
  cs::CompanionWindow window(pr::kRendezvousName);
  if (FZPO == nullptr || CVO == nullptr || !block.ok() || !window.ok()) {
    std::fprintf(stderr, "quillarn-attach-pause: no library exports, or cannot be the companion: %s%s\n",
                 block.note().c_str(), window.note().c_str());
    return 1;
  }

  std::vector<double> timer_ms, sleep_ms, bare_timer_ms, bare_sleep_ms;
  int unverified = 0;
  const std::int32_t F[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0};
  for (int i = 0; i < 2 * rounds; ++i) {
    const bool fallback = i % 2 == 1;
    std::optional<quillarn::test::ImportPatch> refuse;
    if (fallback) refuse.emplace(dll, "kernel32.dll", "CreateWaitableTimerExW", reinterpret_cast<void*>(&refuse_high_resolution));
    if (fallback && !refuse->active()) {
      std::fprintf(stderr, "quillarn-attach-pause: the library asks for no waitable timer\n");
      return 1;
    }
    std::int32_t H = 0, T = 0;
    std::int64_t P = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t slot = FZPO(&H, &P, F, &T);
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (slot == 0 || slot == QUILLARN_NOT_FOUND) {
      std::fprintf(stderr, "quillarn-attach-pause: attach %d failed\n", i + 1);
      return 1;
    }
    if (T != QUILLARN_ATTACH_VERIFIED) ++unverified;
    CVO(reinterpret_cast<void*>(P), static_cast<std::uint32_t>(H));
    (fallback ? sleep_ms : timer_ms).push_back(took);
    const auto bare = std::chrono::steady_clock::now();
    if (fallback) Sleep(pr::kAttachPauseMs);
    else pf::sleep_ms(pr::kAttachPauseMs);
    (fallback ? bare_sleep_ms : bare_timer_ms)
        .push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - bare).count());
    cs::Message m;
    while (window.receive(m, 0)) {
    }
  }
  std::printf("%-34s %8s %8s %8s %8s %8s %8s\n", "pause after the post", "attaches", "median", "p10", "p90", "min", "max");
  for (const auto& [name, v] : {std::pair<const char*, const std::vector<double>&>{"high-resolution timer (ms)", timer_ms},
                                {"  its bare timer wait (ms)", bare_timer_ms},
                                {"Sleep(5), the fallback (ms)", sleep_ms},
                                {"  a bare Sleep(5) (ms)", bare_sleep_ms}})
    std::printf("%-34s %8zu %8.3f %8.3f %8.3f %8.3f %8.3f\n", name, v.size(), percentile(v, 0.5), percentile(v, 0.1),
                percentile(v, 0.9), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  std::printf("attach beyond its bare pause, median: timer %.3f ms, Sleep(5) %.3f ms\n",
              percentile(timer_ms, 0.5) - percentile(bare_timer_ms, 0.5),
              percentile(sleep_ms, 0.5) - percentile(bare_sleep_ms, 0.5));
  std::printf("median Sleep(5) / median timer: %.3f; %d attaches not verified\n",
              percentile(sleep_ms, 0.5) / percentile(timer_ms, 0.5), unverified);
  return 0;
}
