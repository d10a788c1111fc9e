// The round trip of the Windows DLL (under Wine), side by side with what a
// Windows host would otherwise do: post a message to the other side's window and
// wait for the posted answer, blocking in GetMessage or busy in a PeekMessage
// loop. Two processes, each pinned; this one is the companion and starts the host.
//   quillarn-wine-round-trip COMPANION_CPU HOST_CPU ROUNDS WAIT
// Prints "# clock NS" (one time-stamp counter read), then one line a round:
// "PING_FIRST PING_LAST PING_TWO_LINES BLOCK MESSAGES_BUSY MESSAGES_BLOCKING INLINE_SEQUENCE",
// each the median ns of the round's batches, every ping-pong's companion
// waiting as the block's does; quillarn-bench classes the rounds.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "exchange.h"
#include "rounds.h"

namespace qb = quillarn::bench;

namespace {

constexpr UINT kHandOver = WM_APP + 1; // wparam: the sequence number, or -1 to end
// The answer to a hand-over: it carries the same wparam back, and the companion waits for the id
// alone.
constexpr UINT kTaken = WM_APP + 2;
// The two modes that the host's callback below serves; for any other mode it returns at once.
constexpr std::int32_t kMessages = qb::kPlatform, kMessagesBusy = qb::kPlatform + 1;

// The next message in [id, id], in GetMessage or in a loop of PeekMessage.
void take(MSG& msg, UINT id, bool busy) {
  if (!busy) {
    // The null window means any window of this thread, and the range of one id leaves other
    // messages queued.
    GetMessageW(&msg, nullptr, id, id);
    return;
  }
  // PeekMessage returns at once when nothing matches. PM_REMOVE takes the message off the queue as
  // GetMessage does; without it the same message would be found again next time.
  while (!PeekMessageW(&msg, nullptr, id, id, PM_REMOVE)) {
  }
}

// The mask has one bit per CPU: CPU 3 gives 8.
void pin(int cpu) { SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << cpu); }

// A message-only window: never shown, it exists to give this thread an address for posts. They
// land in the queue of the thread that made it, so that same thread must call take().
HWND message_window() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QuillarnBenchRoundTrip";
  RegisterClassW(&wc);
  return CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

// Joins the handle's halves, low word first. Each goes through uint32_t so that its sign is not
// extended: {-2, 0} gives 0xFFFFFFFE, where a direct widening would fill the upper half with ones.
HWND window_of(const std::int32_t* halves) {
  const auto v = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(halves[1])) << 32) |
                 static_cast<std::uint32_t>(halves[0]);
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(v));
}

// The started process. A failure returns 1 before the window is published, and the companion's
// start-up wait notices that the process has ended.
int host(const wchar_t* mapping, int cpu, HWND companion) {
  pin(cpu);
  HANDLE m = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, mapping);
  auto* x = m ? static_cast<qb::Exchange*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(qb::Exchange))) : nullptr;
  std::string why;
  const QuillarnProcessing processing = qb::load_processing(why);
  if (x == nullptr || processing == nullptr) return 1;
  const HWND own = message_window();
  const auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(own));
  x->host_window[1] = static_cast<std::int32_t>(v >> 32);
  qb::xchg_write(&x->host_window[0], static_cast<std::int32_t>(v)); // last: the companion waits for it
  qb::host_loop(*x, processing, [&](std::int32_t mode) {
    if (mode != kMessages && mode != kMessagesBusy) return;
    for (MSG msg;;) {
      take(msg, kHandOver, mode == kMessagesBusy);
      // The end mark leaves only this callback; the host then goes on in host_loop.
      if (static_cast<std::intptr_t>(msg.wParam) == -1) return;
      // The payload is read before the answer goes out, so a message round trip includes fetching
      // the words the companion wrote.
      for (std::int32_t& w : x->payload) qb::pr::peek_word(w);
      PostMessageW(companion, kTaken, msg.wParam, 0);
    }
  });
  return 0;
}

// Fills out[b] with the mean ns per round trip of batch b. One exchange is under way at a time:
// the next post waits for the last answer.
void messages(qb::Exchange& x, HWND host_window, const qb::Stopwatch& sw, bool busy, double* out, std::size_t batches,
              std::size_t per_batch) {
  qb::start_mode(x, static_cast<qb::Mode>(busy ? kMessagesBusy : kMessages));
  std::size_t seq = 0;
  for (std::size_t b = 0; b < batches; ++b) {
    const std::uint64_t t0 = sw.now();
    for (std::size_t i = 0; i < per_batch; ++i, ++seq) {
      // The words change with every trip, since seq runs on across batches: seq 5 writes 5 to 10.
      // They are written before the post that announces them.
      for (std::size_t k = 0; k < 6; ++k) qb::pr::publish_word(x.payload[k], static_cast<std::int32_t>(seq + k));
      PostMessageW(host_window, kHandOver, seq, 0);
      MSG msg;
      take(msg, kTaken, busy);
    }
    out[b] = sw.ns(t0, sw.now()) / static_cast<double>(per_batch);
  }
  // The host stays in its message loop until it gets this, so it must be sent before finish_mode.
  PostMessageW(host_window, kHandOver, static_cast<WPARAM>(-1), 0);
  qb::finish_mode(x);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 5 && std::wcscmp(argv[1], L"host") == 0)
    return host(argv[2], _wtoi(argv[3]), reinterpret_cast<HWND>(static_cast<std::uintptr_t>(_wcstoui64(argv[4], nullptr, 10))));
  static const char kUsage[] = "usage: quillarn-wine-round-trip COMPANION_CPU HOST_CPU ROUNDS spin|pause|backoff\n";
  if (argc == 2 && std::wcscmp(argv[1], L"--help") == 0) {
    std::printf("%sThe DLL's round trips under Wine beside the contract's sequence inline and window messages,\n"
                "ROUNDS rounds, the companion waiting as named: one round a line.\n"
                "Exit status: 0 measured, 1 the DLL or a window cannot be had, 2 a usage error.\n", kUsage);
    return 0;
  }
  if (argc != 5) {
    std::fprintf(stderr, "%squillarn-wine-round-trip: try --help\n", kUsage);
    return 2;
  }
  const int companion_cpu = _wtoi(argv[1]), host_cpu = _wtoi(argv[2]);
  const std::size_t rounds = static_cast<std::size_t>(_wtoi(argv[3]));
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
  constexpr std::size_t kBatches = 8, kPerBatch = 256;
  std::vector<qb::Variant> v;
  v.emplace_back("ping-pong", kBatches, kPerBatch,
                 [&](double* o, std::size_t b, std::size_t c) { return qb::ping_pong(*x, sw, false, wait, o, b, c), 0.0; });
  v.emplace_back("ping-pong, two lines", kBatches, kPerBatch,
                 [&](double* o, std::size_t b, std::size_t c) { return qb::ping_pong(*x, sw, true, wait, o, b, c), 0.0; });
  v.emplace_back("block", kBatches, kPerBatch, [&](double* o, std::size_t b, std::size_t c) {
    return qb::group_round_trips(*x, sw, qb::kFarSlot, wait, o, b, c);
  });
  v.emplace_back("messages, busy", kBatches, 16, [&](double* o, std::size_t b, std::size_t c) {
    return messages(*x, host_window, sw, true, o, b, c), 0.0;
  });
  v.emplace_back("messages, blocking", kBatches, 4, [&](double* o, std::size_t b, std::size_t c) {
    return messages(*x, host_window, sw, false, o, b, c), 0.0;
  });
  v.emplace_back("inline sequence", kBatches, kPerBatch, [&](double* o, std::size_t b, std::size_t c) {
    return qb::group_round_trips(*x, sw, qb::kFarSlot, wait, o, b, c, 0, qb::Poller::inline_sequence);
  });
  const qb::Rounds r = qb::run_rounds(v, rounds);
  qb::finish_mode(*x);
  qb::pr::publish_word(x->mode, qb::kQuit);
  WaitForSingleObject(pi.hProcess, 10000);

  std::printf("# clock %.2f\n", sw.cost_ns());
  for (std::size_t k = 0; k < r.ping_first.size(); ++k)
    std::printf("%.1f %.1f %.1f %.1f %.1f %.1f %.1f\n", r.ping_first[k], r.ping_last[k], v[1].round_medians[k],
                v[2].round_medians[k], v[3].round_medians[k], v[4].round_medians[k], v[5].round_medians[k]);
  return 0;
}
