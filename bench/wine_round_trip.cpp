// The round trip of the Windows DLL (under Wine), side by side with what a
// Windows host would otherwise do: post a message to the other side's window and
// wait for the posted answer. Two processes, each pinned; this one is the
// companion and starts the host.
//   quillarn-wine-round-trip COMPANION_CPU HOST_CPU N WAIT
// Prints "PING P99 BLOCK P99 MESSAGES P99" (ns) and the two ratios taken round by
// round (block to ping-pong, messages to block), then the three distributions
// as "fraction block messages ping" lines.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "exchange.h"

namespace qb = quillarn::bench;

namespace {

constexpr UINT kHandOver = WM_APP + 1; // wparam: the sequence number, or -1 to end
constexpr UINT kTaken = WM_APP + 2;
constexpr std::int32_t kMessages = qb::kPlatform;

void pin(int cpu) { SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << cpu); }

HWND message_window() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QuillarnBenchRoundTrip";
  RegisterClassW(&wc);
  return CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

HWND window_of(const std::int32_t* halves) {
  const auto v = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(halves[1])) << 32) |
                 static_cast<std::uint32_t>(halves[0]);
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(v));
}

int host(const wchar_t* mapping, int cpu, HWND companion) {
  pin(cpu);
  HANDLE m = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, mapping);
  auto* x = m ? static_cast<qb::Exchange*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(qb::Exchange))) : nullptr;
  const QuillarnProcessing processing = qb::load_processing();
  if (x == nullptr || processing == nullptr) return 1;
  const HWND own = message_window();
  const auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(own));
  x->host_window[1] = static_cast<std::int32_t>(v >> 32);
  qb::xchg_write(&x->host_window[0], static_cast<std::int32_t>(v)); // last: the companion waits for it
  qb::host_loop(*x, processing, [&](std::int32_t mode) {
    if (mode != kMessages) return;
    for (MSG msg; GetMessageW(&msg, nullptr, kHandOver, kHandOver) > 0;) {
      if (static_cast<std::intptr_t>(msg.wParam) == -1) return;
      for (std::int32_t& w : x->payload) qb::pr::peek_word(w);
      PostMessageW(companion, kTaken, msg.wParam, 0);
    }
  });
  return 0;
}

void messages(qb::Exchange& x, HWND host_window, const qb::Stopwatch& sw, double* out, std::size_t n) {
  qb::start_mode(x, static_cast<qb::Mode>(kMessages));
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t t0 = sw.now();
    for (std::size_t k = 0; k < 6; ++k) qb::pr::publish_word(x.payload[k], static_cast<std::int32_t>(i + k));
    PostMessageW(host_window, kHandOver, i, 0);
    MSG msg;
    GetMessageW(&msg, nullptr, kTaken, kTaken);
    out[i] = sw.ns(t0, sw.now());
  }
  PostMessageW(host_window, kHandOver, static_cast<WPARAM>(-1), 0);
  qb::finish_mode(x);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 5 && std::wcscmp(argv[1], L"host") == 0)
    return host(argv[2], _wtoi(argv[3]), reinterpret_cast<HWND>(static_cast<std::uintptr_t>(_wcstoui64(argv[4], nullptr, 10))));
  if (argc != 5) {
    std::fprintf(stderr, "usage: quillarn-wine-round-trip COMPANION_CPU HOST_CPU N spin|pause|backoff\n");
    return 2;
  }
  const int companion_cpu = _wtoi(argv[1]), host_cpu = _wtoi(argv[2]);
  const std::size_t n = static_cast<std::size_t>(_wtoi(argv[3]));
  const std::wstring wait_arg = argv[4];
  const qb::Wait wait = wait_arg == L"pause" ? qb::Wait::pause : wait_arg == L"backoff" ? qb::Wait::backoff : qb::Wait::spin;
  pin(companion_cpu);

  const std::wstring mapping = L"Local\\quillarn-bench-" + std::to_wstring(GetCurrentProcessId());
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(qb::Exchange), mapping.c_str());
  auto* x = m ? static_cast<qb::Exchange*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(qb::Exchange))) : nullptr;
  const HWND own = message_window();
  if (x == nullptr || own == nullptr) {
    std::fprintf(stderr, "quillarn-wine-round-trip: no shared view or window\n");
    return 1;
  }
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" host " + mapping + L" " + std::to_wstring(host_cpu) + L" " +
                     std::to_wstring(reinterpret_cast<std::uintptr_t>(own));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "quillarn-wine-round-trip: cannot start the host\n");
    return 1;
  }
  while (qb::pr::peek_word(x->host_window[0]) == 0) {
    if (WaitForSingleObject(pi.hProcess, 1) == WAIT_OBJECT_0) {
      std::fprintf(stderr, "quillarn-wine-round-trip: the host ended before it was ready\n");
      return 1;
    }
  }
  const HWND host_window = window_of(x->host_window);

  const qb::Stopwatch sw;
  std::vector<qb::Variant> v;
  v.emplace_back("ping-pong", n, [&](double* o, std::size_t c) { return qb::ping_pong(*x, sw, false, o, c), 0.0; });
  v.emplace_back("block", n, [&](double* o, std::size_t c) {
    return qb::group_round_trips(*x, sw, qb::kFarSlot, wait, o, c);
  });
  v.emplace_back("messages", n / 10, [&](double* o, std::size_t c) { return messages(*x, host_window, sw, o, c), 0.0; });
  qb::run_side_by_side(v, 10);
  qb::finish_mode(*x);
  qb::pr::publish_word(x->mode, qb::kQuit);
  WaitForSingleObject(pi.hProcess, 10000);

  const qb::Figure ping = qb::figure_of(v[0]), block = qb::figure_of(v[1]), msg = qb::figure_of(v[2]);
  std::printf("%.1f %.1f %.1f %.1f %.1f %.1f %.3f %.3f\n", ping.median, ping.p99, block.median, block.p99, msg.median,
              msg.p99, qb::round_ratio(v[1].round_medians, v[0].round_medians),
              qb::round_ratio(v[2].round_medians, v[1].round_medians));
  std::fputs(qb::cdf_text({&v[1].samples, &v[2].samples, &v[0].samples}).c_str(), stdout);
  return 0;
}
