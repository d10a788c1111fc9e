// What only Windows does to a host: boxes where nobody can see them, boxes that
// must hold the host's windows, the pause after the post, and the reasons a
// message or a mapping is refused. Where Wine cannot refuse, a test makes the
// one system call fail through the import table.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "import_patch_win32.h"
#include "inspect/inspect.h"
#include "common/advice.h"
#include "companion_side/companion.h"
#include "protocol/layout.h"
#include "protocol/names.h"

namespace {

namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;
using quillarn::test::ImportPatch;
using quillarn::test::library;

HMODULE library_module() {
  (void)library();
  return GetModuleHandleW(L"Quillarn_1_0.dll");
}

const std::int32_t kParams[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0};

// A companion's window and block in this process, and one attach against them.
struct Companion {
  cs::CompanionBlock block{pr::kRendezvousName, pr::block_bytes(4)};
  cs::CompanionWindow window{pr::kRendezvousName};
  bool ok() const { return block.ok() && window.ok(); }
};

struct AttachResult {
  std::int32_t H = 0, T = 7;
  std::int64_t P = 0, result = 0;
  ~AttachResult() {
    if (result != 0 && result != QUILLARN_NOT_FOUND) library().CVO(reinterpret_cast<void*>(P), static_cast<std::uint32_t>(H));
  }
};

void attach(AttachResult& a) { a.result = library().FZPO(&a.H, &a.P, kParams, &a.T); }

// ---- Boxes on a window station nobody sees --------------------------------

// As a service or a background task: a window station of its own, invisible,
// with a desktop. Every box must return at once; a watchdog reports a box
// that blocks instead of letting the test hang.
int child_invisible_station(int, char**) {
  HWINSTA station = CreateWindowStationW(L"QuillarnInvisible", 0, WINSTA_ALL_ACCESS, nullptr);
  if (station == nullptr || !SetProcessWindowStation(station)) {
    std::printf("no window station (error %lu)\n", GetLastError());
    return 3;
  }
  HDESK desktop = CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  if (desktop == nullptr || !SetThreadDesktop(desktop)) {
    std::printf("no desktop (error %lu)\n", GetLastError());
    return 3;
  }
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed) || (flags.dwFlags & WSF_VISIBLE)) {
    std::printf("the new window station is visible\n");
    return 3;
  }
  std::thread([] {
    Sleep(10000);
    std::printf("blocked: a box opened where nobody can close it\n");
    std::fflush(stdout);
    ExitProcess(1);
  }).detach();
  std::int32_t p = -1;
  DWORD start = GetTickCount();
  const std::int32_t r = library().FW(nullptr, &p);
  std::printf("FW=%d P=%d within %s\n", r, p, GetTickCount() - start < 5000 ? "5 s" : "more than 5 s");
  // A companion's window on this thread's desktop but no block: "Error QL001", unseen.
  {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuillarnInvisibleCompanion";
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, wc.lpszClassName, pr::kRendezvousName, WS_OVERLAPPED, 0, 0, 50, 50, nullptr,
                                  nullptr, wc.hInstance, nullptr);
    if (window != nullptr && FindWindowW(nullptr, pr::kRendezvousName) == window) {
      std::int32_t h = -1, t = 7;
      std::int64_t at = -2;
      start = GetTickCount();
      const std::int64_t slot = library().FZPO(&h, &at, kParams, &t);
      std::printf("FZPO=%lld H=%d P=%lld T=%d within %s\n", static_cast<long long>(slot), h, static_cast<long long>(at), t,
                  GetTickCount() - start < 5000 ? "5 s" : "more than 5 s");
    } else {
      std::printf("no companion window on this station\n");
    }
  }
  std::fflush(stdout);
  ExitProcess(0);
}
const bool invisible_registered = quillarn::test::add_role("--child-invisible-station", child_invisible_station);

TEST(InvisibleStation, BoxesReturnAtOnceAndEverythingElseStays) {
  std::string out;
  const int rc = quillarn::test::run_self({"--child-invisible-station"}, out);
  if (rc == 3) GTEST_SKIP() << "this system cannot switch to an invisible window station: " << out;
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "FW=0 P=55 within 5 s\nFZPO=0 H=-1 P=-2 T=7 within 5 s\n");
}

// ---- Boxes owned by the host, in front ------------------------------------

// A host's window on this thread, made active as a user's click would.
struct HostWindow {
  HWND hwnd = nullptr;
  HostWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuillarnTestHostWindow";
    RegisterClassW(&wc);
    hwnd = CreateWindowExW(0, wc.lpszClassName, L"Quillarn test host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                           nullptr, nullptr, wc.hInstance, nullptr);
    if (hwnd != nullptr) {
      SetForegroundWindow(hwnd);
      SetActiveWindow(hwnd);
    }
  }
  ~HostWindow() {
    if (hwnd != nullptr) DestroyWindow(hwnd);
  }
};

struct BoxSeen {
  std::atomic<bool> found{false};
  std::atomic<int> host_enabled{-1};
  std::atomic<HWND> owner{nullptr};
};

// Watches for the box, notes its owner and whether the host's window is
// enabled while it is open, then presses OK.
std::thread watch_box(HWND host, BoxSeen& seen) {
  return std::thread([host, &seen] {
    for (int i = 0; i < 1000; ++i) {
      HWND box = FindWindowW(L"#32770", L"Quillarn");
      if (box == nullptr) {
        Sleep(10);
        continue;
      }
      Sleep(100); // let it finish opening
      seen.host_enabled = IsWindowEnabled(host) ? 1 : 0;
      seen.owner = GetWindow(box, GW_OWNER);
      seen.found = true;
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      return;
    }
  });
}

// Called on the host's UI thread, the box is owned by its active window and
// holds it; called from a worker thread (no window of its own), the box has
// no owner and the UI thread's windows stay usable.
TEST(Boxes, OwnedByTheCallersActiveWindowAndHoldItWhileOpen) {
  HostWindow host;
  ASSERT_NE(host.hwnd, nullptr);
  ASSERT_EQ(GetActiveWindow(), host.hwnd) << "this system made no window active";
  const struct {
    bool worker;
    const char* name;
  } cases[] = {{false, "the UI thread"}, {true, "a worker thread"}};
  for (const auto& c : cases) {
    BoxSeen seen;
    std::thread watcher = watch_box(host.hwnd, seen);
    std::int32_t p = -1;
    if (c.worker) {
      std::thread([&p] { library().FW(nullptr, &p); }).join();
    } else {
      library().FW(nullptr, &p);
    }
    watcher.join();
    EXPECT_EQ(p, 55) << c.name;
    ASSERT_TRUE(seen.found) << c.name << ": no box";
    EXPECT_EQ(seen.owner.load(), c.worker ? nullptr : host.hwnd) << c.name << ": the box's owner";
    EXPECT_EQ(seen.host_enabled, c.worker ? 1 : 0) << c.name << ": the host's window while the box was open";
    EXPECT_TRUE(IsWindowEnabled(host.hwnd)) << c.name << ": the host's window stayed disabled after the box closed";
  }
}

BOOL WINAPI session_zero(DWORD, DWORD* session) {
  *session = 0;
  return TRUE;
}

// Session 0 holds services only, and nobody sees its desktop even where its
// window station says it is visible: no box is shown, and FW returns at once.
TEST(Boxes, NoneInSessionZero) {
  ImportPatch patch(library_module(), "kernel32.dll", "ProcessIdToSessionId", reinterpret_cast<void*>(&session_zero));
  ASSERT_TRUE(patch.active()) << "the library never asks for its session";
  quillarn::test::BoxWatcher boxes;
  std::int32_t p = -1;
  EXPECT_EQ(library().FW(nullptr, &p), 0);
  EXPECT_EQ(p, 55);
  EXPECT_TRUE(boxes.wait_for(1, 300).empty()) << "a box opened in session 0";
}

// ---- The pause after the post ---------------------------------------------

struct TimerCalls {
  std::atomic<int> created{0};
  std::atomic<DWORD> flags{0};
  std::atomic<long long> due{0};
  std::atomic<int> sleeps{0};
  std::atomic<DWORD> slept{0};
  bool refuse = false;
} timer_calls;

decltype(&CreateWaitableTimerExW) real_create_timer = nullptr;
decltype(&SetWaitableTimer) real_set_timer = nullptr;
decltype(&Sleep) real_sleep = nullptr;

HANDLE WINAPI watch_create_timer(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD access) {
  ++timer_calls.created;
  timer_calls.flags = flags;
  if (timer_calls.refuse && (flags & 0x2)) { // as before Windows 10 1803
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return real_create_timer(sa, name, flags, access);
}
BOOL WINAPI watch_set_timer(HANDLE t, const LARGE_INTEGER* due, LONG period, PTIMERAPCROUTINE f, LPVOID arg, BOOL resume) {
  timer_calls.due = due->QuadPart;
  return real_set_timer(t, due, period, f, arg, resume);
}
void WINAPI watch_sleep(DWORD ms) {
  ++timer_calls.sleeps;
  timer_calls.slept = ms;
  real_sleep(ms);
}

class Pause : public testing::Test {
 protected:
  void SetUp() override {
    timer_calls.created = 0;
    timer_calls.flags = 0;
    timer_calls.due = 0;
    timer_calls.sleeps = 0;
    timer_calls.slept = 0;
    create = std::make_unique<ImportPatch>(library_module(), "kernel32.dll", "CreateWaitableTimerExW",
                                           reinterpret_cast<void*>(&watch_create_timer));
    set = std::make_unique<ImportPatch>(library_module(), "kernel32.dll", "SetWaitableTimer",
                                        reinterpret_cast<void*>(&watch_set_timer));
    sleep = std::make_unique<ImportPatch>(library_module(), "kernel32.dll", "Sleep", reinterpret_cast<void*>(&watch_sleep));
    ASSERT_TRUE(create->active()) << "the library does not ask for a waitable timer";
    real_create_timer = reinterpret_cast<decltype(real_create_timer)>(create->previous());
    ASSERT_TRUE(set->active());
    real_set_timer = reinterpret_cast<decltype(real_set_timer)>(set->previous());
    real_sleep = sleep->active() ? reinterpret_cast<decltype(real_sleep)>(sleep->previous()) : &Sleep;
  }
  void TearDown() override { timer_calls.refuse = false; }
  std::unique_ptr<ImportPatch> create, set, sleep;
};

TEST_F(Pause, IsAHighResolutionTimerOf5ms) {
  Companion c;
  ASSERT_TRUE(c.ok());
  AttachResult a;
  attach(a);
  EXPECT_EQ(a.T, 24);
  EXPECT_EQ(timer_calls.created, 1);
  EXPECT_EQ(timer_calls.flags & 0x2, 0x2u) << "not CREATE_WAITABLE_TIMER_HIGH_RESOLUTION";
  EXPECT_EQ(timer_calls.due, -50000) << "not 5 ms, relative";
  EXPECT_EQ(timer_calls.sleeps, 0);
}

TEST_F(Pause, FallsBackToSleep5WhereTheFlagIsRefused) {
  ASSERT_TRUE(sleep->active()) << "the library does not import Sleep for the fallback";
  timer_calls.refuse = true;
  Companion c;
  ASSERT_TRUE(c.ok());
  AttachResult a;
  attach(a);
  EXPECT_EQ(a.T, 24);
  EXPECT_EQ(timer_calls.sleeps, 1);
  EXPECT_EQ(timer_calls.slept, 5u);
}

// ---- The emulator run elevated --------------------------------------------

struct FilterCall {
  HWND hwnd;
  UINT message;
  DWORD action;
};
std::vector<FilterCall> filter_calls;
BOOL WINAPI watch_filter(HWND hwnd, UINT message, DWORD action, PCHANGEFILTERSTRUCT) {
  filter_calls.push_back({hwnd, message, action});
  return TRUE;
}

TEST(CompanionWindow, AdmitsTheHostsMessageFromLowerIntegrity) {
  filter_calls.clear();
  ImportPatch patch(GetModuleHandleW(nullptr), "user32.dll", "ChangeWindowMessageFilterEx",
                    reinterpret_cast<void*>(&watch_filter));
  ASSERT_TRUE(patch.active()) << "the companion window never calls ChangeWindowMessageFilterEx";
  cs::CompanionWindow window(pr::kRendezvousName);
  ASSERT_TRUE(window.ok());
  HWND hwnd = FindWindowW(nullptr, pr::kRendezvousName);
  ASSERT_EQ(filter_calls.size(), 1u);
  EXPECT_EQ(filter_calls[0].hwnd, hwnd);
  EXPECT_EQ(filter_calls[0].message, RegisterWindowMessageW(L"WM_MSG1"));
  EXPECT_EQ(filter_calls[0].action, static_cast<DWORD>(MSGFLT_ALLOW));
}

// ---- --check in Windows' terms --------------------------------------------

namespace qt = quillarn::tools;

const std::string kSameContext =
    "run the host and the companion in the same session, as the same user and at the same elevation (both elevated or "
    "neither; an elevated companion must admit the hosts' message with ChangeWindowMessageFilterEx)";

TEST(Check, AMappingThatRefusesUsNamesElevationAndUser) {
  // An empty access list refuses everyone, as a mapping of an elevated
  // companion or another user's refuses this process.
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  ACL acl;
  InitializeAcl(&acl, sizeof acl, ACL_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, pr::kRendezvousName);
  ASSERT_NE(mapping, nullptr);
  HANDLE probe = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, pr::kRendezvousName);
  const DWORD error = probe == nullptr ? GetLastError() : 0;
  if (probe != nullptr) CloseHandle(probe);
  if (error != ERROR_ACCESS_DENIED) {
    CloseHandle(mapping);
    GTEST_SKIP() << "this system opens a mapping its access list refuses";
  }
  cs::CompanionWindow window(pr::kRendezvousName);
  ASSERT_TRUE(window.ok());
  const auto lines = qt::run_check();
  CloseHandle(mapping);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ok);
  EXPECT_FALSE(lines[1].ok);
  EXPECT_EQ(lines[1].step, "open");
  const std::string start = "the block \"Local\\BD01FFBSAPFTB\" refuses this process (access denied): the companion runs "
                            "elevated or as another user (Error QL001); ";
  EXPECT_EQ(lines[1].verdict.substr(0, start.size()), start);
  // Where the system lets us, the two elevations are compared.
  EXPECT_NE(lines[1].verdict.find("elevat", start.size()), std::string::npos) << lines[1].verdict;
  EXPECT_EQ(lines[1].fix, kSameContext);
  EXPECT_EQ(lines[1].verdict.find("open to other users"), std::string::npos);
}

BOOL WINAPI refuse_post(HWND, UINT, WPARAM, LPARAM) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

TEST(Check, APostTheSystemRefusesSaysWhy) {
  Companion c;
  ASSERT_TRUE(c.ok());
  ImportPatch patch(GetModuleHandleW(nullptr), "user32.dll", "PostMessageW", reinterpret_cast<void*>(&refuse_post));
  ASSERT_TRUE(patch.active());
  const auto lines = qt::run_check();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].ok);
  const std::string start = "found the window \"BD01FFBSAPFTB\", but the system refuses messages to it (access denied): its "
                            "process runs at a higher integrity level, so FZPO's message never arrives and T is not set to 24; ";
  EXPECT_EQ(lines[0].verdict.substr(0, start.size()), start);
  EXPECT_EQ(lines[0].fix, kSameContext);
}

TEST(Check, ListsEveryWindowWithTheTitleAndTheOneFZPOPostsTo) {
  Companion c;
  ASSERT_TRUE(c.ok());
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QuillarnImpostor";
  RegisterClassW(&wc);
  HWND other = CreateWindowExW(0, wc.lpszClassName, pr::kRendezvousName, WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr,
                               wc.hInstance, nullptr);
  ASSERT_NE(other, nullptr);
  char cls[64] = {};
  GetClassNameA(FindWindowW(nullptr, pr::kRendezvousName), cls, 64);
  const std::string first = cls;
  const auto lines = qt::run_check();
  DestroyWindow(other);
  ASSERT_FALSE(lines.empty());
  const std::string pid = std::to_string(GetCurrentProcessId());
  const std::string verdict = lines[0].verdict;
  EXPECT_EQ(verdict.substr(0, 41), "found 2 windows titled \"BD01FFBSAPFTB\": p") << verdict;
  EXPECT_NE(verdict.find("process " + pid + " (class QuillarnCompanionWindow)"), std::string::npos) << verdict;
  EXPECT_NE(verdict.find("process " + pid + " (class QuillarnImpostor)"), std::string::npos) << verdict;
  EXPECT_NE(verdict.find("; FZPO posts to the first the system finds, process " + pid + " (class " + first + ")"),
            std::string::npos)
      << verdict;
}

// ---- --stop closes only the emulator --------------------------------------

HWND other_programs_window() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW; // closes on WM_CLOSE, as most windows do
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QuillarnImpostor";
  RegisterClassW(&wc);
  return CreateWindowExW(0, wc.lpszClassName, pr::kRendezvousName, WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr,
                         wc.hInstance, nullptr);
}

void pump_messages() {
  for (int i = 0; i < 20; ++i) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    Sleep(10);
  }
}

// A window of another class with the title, a real companion's say, is named
// and never closed; beside it, the emulator's own window is the one closed.
TEST(Stop, ClosesOnlyTheEmulatorsWindowAndNamesAnyOther) {
  HWND other = other_programs_window();
  ASSERT_NE(other, nullptr);
  const cs::CloseRequest alone = cs::close_window(pr::kRendezvousName);
  pump_messages();
  EXPECT_TRUE(IsWindow(other)) << "another program's window was closed";
  EXPECT_EQ(alone.outcome, cs::CloseRequest::Outcome::foreign);
  EXPECT_EQ(qt::stop_words(alone, pr::kRendezvousName),
            "a window titled \"BD01FFBSAPFTB\" of class QuillarnImpostor, process " +
                std::to_string(GetCurrentProcessId()) + ", is not this emulator's: left alone");
  {
    cs::CompanionWindow emulator(pr::kRendezvousName);
    ASSERT_TRUE(emulator.ok());
    const cs::CloseRequest both = cs::close_window(pr::kRendezvousName);
    EXPECT_EQ(both.outcome, cs::CloseRequest::Outcome::asked);
    for (int i = 0; i < 200 && !emulator.closed(); ++i) Sleep(10);
    EXPECT_TRUE(emulator.closed()) << "the emulator's window was not asked to close";
    pump_messages();
    EXPECT_TRUE(IsWindow(other)) << "another program's window was closed";
  }
  DestroyWindow(other);
}

// Another program's window with the title, until it is killed: for the
// end-to-end --stop case, which runs the tool itself beside it.
int child_other_window(int, char**) {
  HWND other = other_programs_window();
  if (other == nullptr) return 1;
  std::printf("window\n");
  std::fflush(stdout);
  MSG m;
  while (IsWindow(other) && GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  std::printf("closed\n");
  std::fflush(stdout);
  return 2;
}
const bool other_window_registered = quillarn::test::add_role("--child-other-window", child_other_window);

// Another program's mapping with client count 3 and no window, until it is
// killed: for the end-to-end takeover case, which starts the emulator beside it.
int child_other_mapping(int, char**) {
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, pr::kRendezvousName);
  void* base = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
  if (base == nullptr) return 1;
  static_cast<std::int32_t*>(base)[0] = 3;
  std::printf("mapping\n");
  std::fflush(stdout);
  for (;;) Sleep(1000);
}
const bool other_mapping_registered = quillarn::test::add_role("--child-other-mapping", child_other_mapping);

// Another program's mapping, made as any program makes one, and its window
// shown: the emulator does not serve the mapping, and names that window's process.
TEST(Takeover, AnotherProgramsMappingIsRefusedNamingItsWindowsProcess) {
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, pr::kRendezvousName);
  ASSERT_NE(mapping, nullptr);
  HWND other = other_programs_window();
  ASSERT_NE(other, nullptr);
  {
    cs::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(4), true);
    EXPECT_FALSE(block.ok());
    EXPECT_EQ(block.start(), cs::BlockStart::refused);
    EXPECT_NE(block.note().find("belongs to another program (it carries no quillarn-companion mark; the window with "
                                "its title is process " + std::to_string(GetCurrentProcessId()) + "'s)"),
              std::string::npos)
        << block.note();
  }
  DestroyWindow(other);
  CloseHandle(mapping);
}

// Refused, the request says so and why, never "no window".
TEST(Stop, ARefusedRequestSaysItWasRefused) {
  cs::CompanionWindow emulator(pr::kRendezvousName);
  ASSERT_TRUE(emulator.ok());
  ImportPatch patch(GetModuleHandleW(nullptr), "user32.dll", "PostMessageW", reinterpret_cast<void*>(&refuse_post));
  ASSERT_TRUE(patch.active());
  const cs::CloseRequest r = cs::close_window(pr::kRendezvousName);
  EXPECT_EQ(r.outcome, cs::CloseRequest::Outcome::refused);
  const std::string words = qt::stop_words(r, pr::kRendezvousName);
  const std::string start = "the system refused the request to close the companion's window (process " +
                            std::to_string(GetCurrentProcessId()) + "): access denied: the companion (process ";
  EXPECT_EQ(words.substr(0, start.size()), start) << words;
  EXPECT_NE(words.find("; run --stop as the companion's user at its level"), std::string::npos) << words;
  EXPECT_FALSE(emulator.closed());
}

// ---- UIPI by integrity level ------------------------------------------------

// A companion's window in a process of its own, until it is killed.
int child_window(int, char**) {
  cs::CompanionWindow window(pr::kRendezvousName);
  if (!window.ok()) return 1;
  for (;;) Sleep(1000);
}
const bool window_registered = quillarn::test::add_role("--child-window", child_window);

LUID own_token_id{};
decltype(&GetTokenInformation) real_token_information = nullptr;

LUID token_id(HANDLE token) {
  TOKEN_STATISTICS stats{};
  DWORD bytes = 0;
  return real_token_information(token, TokenStatistics, &stats, sizeof stats, &bytes) ? stats.TokenId : LUID{};
}

// This process's token says low integrity, as a sandboxed host's would.
BOOL WINAPI low_integrity(HANDLE token, TOKEN_INFORMATION_CLASS what, LPVOID out, DWORD size, PDWORD needed) {
  const LUID id = token_id(token);
  if (what != TokenIntegrityLevel || id.LowPart != own_token_id.LowPart || id.HighPart != own_token_id.HighPart)
    return real_token_information(token, what, out, size, needed);
  static SID_IDENTIFIER_AUTHORITY mandatory = SECURITY_MANDATORY_LABEL_AUTHORITY;
  static PSID low = nullptr;
  if (low == nullptr) AllocateAndInitializeSid(&mandatory, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0, 0, 0, 0, 0, &low);
  const DWORD want = sizeof(TOKEN_MANDATORY_LABEL) + GetLengthSid(low);
  *needed = want;
  if (size < want) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* label = static_cast<TOKEN_MANDATORY_LABEL*>(out);
  label->Label.Sid = reinterpret_cast<unsigned char*>(out) + sizeof(TOKEN_MANDATORY_LABEL);
  label->Label.Attributes = SE_GROUP_INTEGRITY;
  CopySid(GetLengthSid(low), label->Label.Sid, low);
  return TRUE;
}

// UIPI judges integrity levels, not elevation: a low-integrity host beside a
// medium companion (both "not elevated") is told that FZPO's post will be
// refused unless the companion admits WM_MSG1, though the harmless probe passes.
TEST(Check, ComparesIntegrityLevelsForWM_MSG1) {
  quillarn::test::Child companion({"--child-window"});
  for (int i = 0; i < 500 && FindWindowW(nullptr, pr::kRendezvousName) == nullptr; ++i) Sleep(10);
  ASSERT_NE(FindWindowW(nullptr, pr::kRendezvousName), nullptr);
  const cs::Integrities real = cs::compare_integrity(pr::kRendezvousName);
  ASSERT_TRUE(real.own.known) << "error " << real.own.error;
  ASSERT_TRUE(real.theirs.known) << "error " << real.theirs.error;
  EXPECT_EQ(real.own.level, real.theirs.level);
  EXPECT_FALSE(qt::integrity_above_ours(real));

  ImportPatch patch(GetModuleHandleW(nullptr), "advapi32.dll", "GetTokenInformation",
                    reinterpret_cast<void*>(&low_integrity));
  ASSERT_TRUE(patch.active());
  real_token_information = reinterpret_cast<decltype(real_token_information)>(patch.previous());
  HANDLE own = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own));
  own_token_id = token_id(own);
  CloseHandle(own);
  const cs::Integrities low = cs::compare_integrity(pr::kRendezvousName);
  EXPECT_EQ(low.own.level, static_cast<std::uint32_t>(SECURITY_MANDATORY_LOW_RID));
  EXPECT_EQ(low.theirs.level, real.theirs.level);
  EXPECT_TRUE(qt::integrity_above_ours(low));
  const auto lines = qt::run_check();
  companion.kill();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].step, "window");
  const std::string end = "integrity, this process at low: FZPO's post will be refused unless the companion admits WM_MSG1";
  EXPECT_GE(lines[0].verdict.size(), end.size());
  EXPECT_EQ(lines[0].verdict.substr(lines[0].verdict.size() - std::min(end.size(), lines[0].verdict.size())), end)
      << lines[0].verdict;
}

} // namespace
