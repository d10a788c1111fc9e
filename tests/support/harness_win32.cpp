/*
 * Answers the harness with Win32 calls. Message boxes really block here, so a watcher thread must
 * find and dismiss them while the test sits inside the call that raised them. Child runs the
 * executable named by GetModuleFileNameW, not self_path(), and catches its output through an
 * inherited pipe. RefusingWindow pairs a real companion window with a patched import in the
 * library, so posts fail although the window is found.
 */
#include "harness.h"
#include "import_patch_win32.h"
#include "box_text_win32.h"
#include "companion_side/companion.h"
#include "protocol/layout.h"
#include "protocol/names.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <io.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace quillarn::test {

namespace {

// Anything outside ASCII becomes '?', which keeps the recorded text one byte per character.
std::string narrow(const wchar_t* w) {
  std::string s;
  for (; *w != L'\0'; ++w) s.push_back(*w < 0x80 ? static_cast<char>(*w) : '?');
  return s;
}

// Widens byte by byte, so it suits ASCII arguments only.
std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

} // namespace

// Named objects are per wineserver, and each build runs its own.
IsolatedNamespace::IsolatedNamespace() {}
IsolatedNamespace::~IsolatedNamespace() {}

// Finds each modal box captioned "Quillarn", records its text, holds it open for
// a while and presses OK, as a user would.
struct BoxWatcher::Impl {
  unsigned hold_ms = 0;
  // Guards seen and closed, which the watcher thread writes and the test thread reads.
  std::mutex lock;
  std::vector<std::string> seen;
  std::chrono::steady_clock::time_point closed{};
  std::atomic<bool> stop{false};
  std::thread watcher;

  static std::string box_text(HWND box) { return narrow(message_box_text(box).c_str()); }

  void run() {
    while (!stop) {
      // #32770 is the window class of standard dialogs, message boxes included.
      HWND box = FindWindowW(L"#32770", L"Quillarn");
      if (box == nullptr) {
        Sleep(10);
        continue;
      }
      const std::string text = box_text(box);
      // Sleeps before taking the lock, so wait_for isn't held up for hold_ms.
      Sleep(hold_ms);
      {
        // Recorded before OK is pressed: once the blocked call returns, its box is already in seen
        // and closed holds a time no later than that return.
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back("Quillarn: " + text);
        closed = std::chrono::steady_clock::now();
      }
      HWND ok = GetDlgItem(box, IDOK);
      if (ok != nullptr)
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
      else
        PostMessageW(box, WM_COMMAND, IDOK, 0);
      // Waits up to 500 * 10 ms = 5 s for the box to vanish; otherwise the next search could find
      // the same box and record it twice.
      for (int i = 0; i < 500 && IsWindow(box); ++i) Sleep(10);
    }
  }
};

BoxWatcher::BoxWatcher(unsigned hold_ms) : impl_(new Impl) {
  impl_->hold_ms = hold_ms;
  impl_->watcher = std::thread([impl = impl_] { impl->run(); });
}

// The thread looks at stop only between boxes, so a box in hand is finished first. It uses impl_
// throughout, hence the join before the delete.
BoxWatcher::~BoxWatcher() {
  impl_->stop = true;
  impl_->watcher.join();
  delete impl_;
}

std::vector<std::string> BoxWatcher::wait_for(std::size_t n, unsigned timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(impl_->lock);
      // At the deadline this returns what was seen, possibly fewer than n; the copy is made under
      // the lock.
      if (impl_->seen.size() >= n || std::chrono::steady_clock::now() >= deadline) return impl_->seen;
    }
    Sleep(5);
  }
}

bool BoxWatcher::modal() { return true; }

std::chrono::steady_clock::time_point BoxWatcher::last_closed() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->closed;
}

// Reserved but uncommitted memory counts as mapped too; only free regions don't. A short result
// means the query failed, as for an address outside user space.
bool is_mapped(const void* address) {
  MEMORY_BASIC_INFORMATION info{};
  return VirtualQuery(address, &info, sizeof info) == sizeof info && info.State != MEM_FREE;
}

bool handle_open(std::uint64_t handle) {
  DWORD flags = 0;
  return GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)), &flags) != 0;
}

// The closed handle serves only as a number: its value is free again for the next handle.
std::uint64_t next_handle() {
  HANDLE probe = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(probe);
  return reinterpret_cast<std::uintptr_t>(probe);
}

std::size_t open_handles() {
  DWORD n = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &n)) throw std::runtime_error("GetProcessHandleCount failed");
  return n;
}

// Walks the address space region by region from null. MEM_MAPPED leaves out loaded modules, and
// comparing with AllocationBase counts a view once even when differing protections split it into
// several regions. Views the system mapped count as well, so compare two results rather than rely
// on one.
std::size_t mapped_views() {
  std::size_t n = 0;
  MEMORY_BASIC_INFORMATION info{};
  for (auto* p = static_cast<unsigned char*>(nullptr); VirtualQuery(p, &info, sizeof info) == sizeof info;
       p = static_cast<unsigned char*>(info.BaseAddress) + info.RegionSize) {
    if (info.Type == MEM_MAPPED && info.BaseAddress == info.AllocationBase) ++n;
    if (info.RegionSize == 0) break;
  }
  return n;
}

unsigned usable_cores() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  unsigned n = 0;
  // Each step clears the lowest set bit: 1011 becomes 1010, 1000, then 0, giving 3 CPUs.
  for (; process != 0; process &= process - 1) ++n;
  return n > 0 ? n : 1;
}

std::int32_t* ten_before_guard_page() {
  static void* pages = [] {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    void* p = VirtualAlloc(nullptr, 2 * si.dwPageSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    DWORD old = 0;
    if (p == nullptr || !VirtualProtect(static_cast<char*>(p) + si.dwPageSize, si.dwPageSize, PAGE_NOACCESS, &old))
      throw std::runtime_error("cannot set up a guard page");
    return p;
  }();
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  // With 4096-byte pages this is offset 4096 - 40 = 4056, so the tenth value ends at the
  // PAGE_NOACCESS page.
  return reinterpret_cast<std::int32_t*>(static_cast<char*>(pages) + si.dwPageSize) - 10;
}

std::int32_t* read_only_copy(const std::int32_t* words, std::size_t n) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  void* p = VirtualAlloc(nullptr, si.dwPageSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (p == nullptr || n * sizeof *words > si.dwPageSize) throw std::runtime_error("cannot set up a read-only page");
  std::memcpy(p, words, n * sizeof *words);
  DWORD old = 0;
  if (!VirtualProtect(p, si.dwPageSize, PAGE_READONLY, &old)) throw std::runtime_error("cannot make a page read-only");
  return static_cast<std::int32_t*>(p);
}

std::string& self_path() {
  static std::string path;
  return path;
}

struct Child::Impl {
  PROCESS_INFORMATION pi{};
  HANDLE out = nullptr;
  bool done = false;
};

Child::Child(const std::vector<std::string>& args) : impl_(new Impl) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) throw std::runtime_error("CreatePipe failed");
  // The pipe was created with both ends inheritable; the child should get only the write end.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(exe) + L"\"";
  // Quotes keep an argument with spaces in one piece; nothing is escaped, so arguments must hold
  // no quotes and not end in a backslash.
  for (const auto& a : args) cmd += L" \"" + widen(a) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = write_end;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  // CreateProcessW may write to the command line, so it gets the string's own mutable buffer.
  const BOOL started = CreateProcessW(exe, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &impl_->pi);
  // While the parent held this end, ReadFile in wait would never see the pipe close.
  CloseHandle(write_end);
  impl_->out = read_end;
  if (!started) throw std::runtime_error("CreateProcess failed");
}

Child::~Child() {
  std::string ignored;
  if (!impl_->done) wait(ignored);
  delete impl_;
}

// Empties the pipe before waiting for the exit, so a child with much output can't block on a full
// pipe. The handles are closed here, so call it once, and kill only before it.
int Child::wait(std::string& out) {
  char buf[512];
  DWORD n = 0;
  while (ReadFile(impl_->out, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(impl_->out);
  WaitForSingleObject(impl_->pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(impl_->pi.hProcess, &code);
  CloseHandle(impl_->pi.hProcess);
  CloseHandle(impl_->pi.hThread);
  impl_->done = true;
  return static_cast<int>(code);
}

// 137 is 128 + 9, the status the POSIX harness reports after SIGKILL, so tests can treat both
// alike.
void Child::kill() { TerminateProcess(impl_->pi.hProcess, 137); }

// Plain LF output, so tools reading the test list see the names as printed.
void init_process() {
  // In text mode "\n" would be written as "\r\n", and a child's output would not equal an expected
  // string ending in "\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// A real window, found as the companion's is; the library's PostMessageW fails
// as Windows fails a post to a process of higher integrity.
namespace {
BOOL WINAPI refuse_post(HWND, UINT, WPARAM, LPARAM) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}
} // namespace

struct RefusingWindow::Impl {
  // Declared before patch, so it is built first and destroyed last: the import is restored while
  // the window still exists.
  companion_side::CompanionWindow window{protocol::kRendezvousName};
  ImportPatch patch;
  // The comma expression runs library() first, because GetModuleHandleW finds only modules that
  // are already loaded.
  Impl()
      : patch((library(), GetModuleHandleW(L"Quillarn_1_0.dll")), "user32.dll", "PostMessageW",
              reinterpret_cast<void*>(&refuse_post)) {}
};

RefusingWindow::RefusingWindow() : impl_(new Impl) {
  if (!impl_->window.ok() || !impl_->patch.active()) {
    // The destructor doesn't run when a constructor throws, so impl_ is freed here, which also
    // undoes the patch.
    delete impl_;
    throw std::runtime_error("cannot make a refusing window (no window, or the library imports no PostMessageW)");
  }
}

RefusingWindow::~RefusingWindow() { delete impl_; }

} // namespace quillarn::test
