// The boxes as a user meets them: FW's "Not found Quillarn" called from a
// console host (no window), from the UI thread of a host with an active window
// and from a worker thread of that host. While each box is open it is read
// with GetWindow and IsWindowEnabled: its owner (the calling thread's active
// window when there is one), which of the host's windows it holds (task-modal:
// the calling thread's), whether it came to the front; then one Alt-Tab round
// away and back must find it in front again with the host still held.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "cases.h"
#include "quillarn.h"

using namespace quillarn::winproof;

namespace {

constexpr char kNoWindowManager[] = "no window manager runs on the tests' X display, so nothing activates or switches windows";

// The calling thread's top-level windows other than the box: how many, and how many enabled.
struct ThreadWindows {
  int count = 0, enabled = 0;
};

struct Seen {
  bool box = false;
  HWND owner = nullptr;
  int host_enabled = -1;    // IsWindowEnabled(host) while the box was open
  bool in_front = false;    // GetForegroundWindow() was the box
  bool switched_away = false, back_in_front = false, held_after_round = false;
  std::wstring text;
  ThreadWindows caller_windows; // the calling thread's other top-level windows while the box was open
};

void alt_tab() {
  INPUT in[4] = {};
  for (auto& i : in) i.type = INPUT_KEYBOARD;
  in[0].ki.wVk = VK_MENU;
  in[1].ki.wVk = VK_TAB;
  in[2].ki.wVk = VK_TAB;
  in[2].ki.dwFlags = KEYEVENTF_KEYUP;
  in[3].ki.wVk = VK_MENU;
  in[3].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(4, in, sizeof(INPUT));
}

ThreadWindows thread_windows(DWORD thread, HWND box) {
  struct Walk {
    HWND box;
    ThreadWindows seen;
  } walk{box, {}};
  EnumThreadWindows(
      thread,
      [](HWND w, LPARAM p) -> BOOL {
        auto& walk = *reinterpret_cast<Walk*>(p);
        if (w != walk.box && GetParent(w) == nullptr && IsWindowVisible(w)) {
          ++walk.seen.count;
          if (IsWindowEnabled(w)) ++walk.seen.enabled;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&walk));
  return walk.seen;
}

// Calls FW on a thread of its caller's choosing while this one watches the box.
// A box that cannot be found within 5 s fails the case: any dialog of the
// calling thread is closed, and a FW still blocked 5 s later ends the program
// with a fail rather than hang the run.
Seen watch_fw(const quillarn::loader::Library& lib, HWND host, bool round_trip, std::int32_t& P,
              const std::function<void(std::function<void()>)>& call_on) {
  Seen seen;
  std::atomic<bool> returned{false};
  std::atomic<DWORD> caller{0};
  std::thread watcher([&] {
    HWND box = nullptr;
    for (int i = 0; i < 500 && !returned && (box = find_box(GetCurrentProcessId())) == nullptr; ++i) Sleep(10);
    if (box == nullptr) {
      if (returned) return;
      EnumThreadWindows(
          caller,
          [](HWND w, LPARAM) -> BOOL {
            PostMessageW(w, WM_CLOSE, 0, 0);
            return TRUE;
          },
          0);
      for (int i = 0; i < 500 && !returned; ++i) Sleep(10);
      if (!returned) {
        std::printf("FW returns once its box is pressed: fail (no box captioned Quillarn found, FW still blocked "
                    "after 10 s; the watchdog ends the program)\n");
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 1);
      }
      return;
    }
    Sleep(200); // let it settle in front
    seen.box = true;
    seen.text = box_text(box);
    seen.owner = GetWindow(box, GW_OWNER);
    seen.host_enabled = host != nullptr ? IsWindowEnabled(host) : -1;
    seen.caller_windows = thread_windows(caller, box);
    seen.in_front = GetForegroundWindow() == box;
    if (round_trip) {
      alt_tab();
      Sleep(500);
      seen.switched_away = GetForegroundWindow() != box;
      alt_tab();
      Sleep(500);
      seen.back_in_front = GetForegroundWindow() == box;
      seen.held_after_round = IsWindowEnabled(host) == FALSE;
    }
    press_ok(box);
  });
  call_on([&] {
    caller = GetCurrentThreadId();
    lib.FW(nullptr, &P);
    returned = true;
  });
  watcher.join();
  return seen;
}

LRESULT CALLBACK host_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); }

std::string describe(const Seen& s, HWND host) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "box %s, owner %s, host enabled %d, in front %d", s.box ? narrow(s.text).c_str() : "none",
                s.owner == nullptr ? "none" : s.owner == host ? "the host window" : "another window", s.host_enabled,
                s.in_front);
  return buf;
}

} // namespace

int main(int argc, char** argv) {
  no_arguments(argc, argv, "windows_boxes",
               "FW's box from a console host, a UI thread and a worker thread: owner, held windows, front; an Alt-Tab round.");
  Report report("windows_boxes");
  quillarn::loader::Library lib;
  if (!load_library(lib, report)) return report.finish();
  const auto here = [](std::function<void()> f) { f(); };
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  const bool read = GetUserObjectInformationW(GetProcessWindowStation(), UOI_FLAGS, &flags, sizeof flags, &needed) != 0;
  // Boxes are skipped on a station nobody sees: then no case below can see one.
  report.info("session " + std::to_string(session) + ", window station visible " +
              (read ? ((flags.dwFlags & WSF_VISIBLE) ? "yes" : "no") : "unknown"));

  // A console host: no window of its own, so no owner; the box still comes to the front.
  std::int32_t P = -1;
  Seen s = watch_fw(lib, nullptr, false, P, here);
  report.expect("console host: box shown, text \"Not found Quillarn\", P = 55",
                s.box && s.text == L"Not found Quillarn" && P == 55, describe(s, nullptr));
  report.expect("console host: box has no owner", s.box && s.owner == nullptr, describe(s, nullptr));
  report.expect("console host: box in front", s.in_front, describe(s, nullptr), kNoWindowManager);

  WNDCLASSW wc{};
  wc.lpfnWndProc = host_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QuillarnProofHost";
  RegisterClassW(&wc);
  HWND host = CreateWindowExW(0, wc.lpszClassName, L"Quillarn proof host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100,
                              300, 200, nullptr, nullptr, wc.hInstance, nullptr);
  // Another program's window to Alt-Tab to, as a user's desktop has.
  HWND other = CreateWindowExW(0, wc.lpszClassName, L"Quillarn proof other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 450, 100,
                               300, 200, nullptr, nullptr, wc.hInstance, nullptr);
  SetForegroundWindow(host);
  SetActiveWindow(host);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  report.info(std::string("host window active on its UI thread: ") + (GetActiveWindow() == host ? "yes" : "no"));

  P = -1;
  s = watch_fw(lib, host, true, P, here);
  report.expect("UI thread: box owned by the thread's active window", s.box && s.owner == host && host != nullptr,
                describe(s, host));
  report.expect("UI thread: host window disabled while the box is open", s.host_enabled == 0, describe(s, host));
  report.expect("UI thread: host window enabled again after, P = 55", IsWindowEnabled(host) != FALSE && P == 55,
                "enabled " + std::to_string(IsWindowEnabled(host)) + ", P " + std::to_string(P));
  report.expect("UI thread: box in front", s.in_front, describe(s, host), kNoWindowManager);
  report.expect("Alt-Tab away: another window in front", s.switched_away, describe(s, host), kNoWindowManager);
  report.expect("Alt-Tab back: the box in front, the host still held",
                s.switched_away && s.back_in_front && s.held_after_round,
                "switched away " + std::to_string(s.switched_away) + ", box in front " +
                    std::to_string(s.back_in_front) + ", host held " + std::to_string(s.held_after_round),
                kNoWindowManager);

  // A worker thread with a window of its own that it never activated: no
  // active window, so the box has no owner and, task-modal, disables every
  // top-level window of that thread while the UI thread's stays enabled.
  P = -1;
  HWND worker_active = nullptr;
  s = watch_fw(lib, host, false, P, [&](std::function<void()> f) {
    std::thread([&] {
      HWND own = CreateWindowExW(0, wc.lpszClassName, L"Quillarn proof worker", WS_OVERLAPPEDWINDOW, 100, 350, 300, 200,
                                 nullptr, nullptr, wc.hInstance, nullptr);
      ShowWindow(own, SW_SHOWNOACTIVATE);
      worker_active = GetActiveWindow();
      f();
      DestroyWindow(own);
    }).join();
  });
  const std::string worker_seen = describe(s, host) + ", worker's active window " +
                                  (worker_active == nullptr ? "none" : "set") + ", worker's windows " +
                                  std::to_string(s.caller_windows.enabled) + " of " +
                                  std::to_string(s.caller_windows.count) + " enabled";
  report.expect("worker thread: box has no owner", s.box && s.owner == nullptr, worker_seen);
  report.expect("worker thread: every top-level window of the calling thread disabled while the box is open",
                s.box && s.caller_windows.count >= 1 && s.caller_windows.enabled == 0, worker_seen);
  report.expect("worker thread: the UI thread's window stays enabled, P = 55", s.host_enabled == 1 && P == 55,
                worker_seen);
  DestroyWindow(other);
  DestroyWindow(host);
  return report.finish();
}
