#include "companion_side/companion.h"
#include "companion_side/mark.h"
#include "protocol/layout.h"
#include "protocol/names.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace quillarn::companion_side {

using namespace quillarn::platform; // the services the block and the window are found by

namespace {
constexpr wchar_t kWindowClass[] = L"QuillarnCompanionWindow";
constexpr UINT kFirstRegisteredMessage = 0xC000;
} // namespace

// A window belongs to the thread that created it, so it gets a thread of its own
// that pumps its messages for as long as the object lives.
struct CompanionWindow::Impl {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Message> inbox;
  HWND hwnd = nullptr;
  bool started = false;
  bool closed = false;
  DWORD error = 0;
  std::string note;
  Shortfall shortfall = Shortfall::none;
  std::thread pump;

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
      self = static_cast<Impl*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    if (self != nullptr && msg >= kFirstRegisteredMessage && msg <= 0xFFFF) {
      std::lock_guard<std::mutex> hold(self->lock);
      self->inbox.push_back(Message{msg, static_cast<std::uintptr_t>(wparam), static_cast<std::intptr_t>(lparam)});
      self->changed.notify_all();
      return 0;
    }
    if (msg == WM_CLOSE) {
      DestroyWindow(hwnd);
      return 0;
    }
    if (msg == WM_DESTROY) {
      if (self != nullptr) {
        std::lock_guard<std::mutex> hold(self->lock);
        self->closed = true;
        self->changed.notify_all();
      }
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }

  void run(const wchar_t* title) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &Impl::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    RegisterClassW(&wc); // fails harmlessly when already registered
    HWND created = CreateWindowExW(0, kWindowClass, title, WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr,
                                   wc.hInstance, this);
    const DWORD failure = created == nullptr ? GetLastError() : 0;
    // Run elevated, the window would refuse the hosts' message (a process of
    // lower integrity may not post to it) unless it admits that one message.
    if (created != nullptr)
      (void)ChangeWindowMessageFilterEx(created, RegisterWindowMessageW(protocol::kMessageName), MSGFLT_ALLOW, nullptr);
    {
      std::lock_guard<std::mutex> hold(lock);
      hwnd = created;
      error = failure;
      started = true;
      changed.notify_all();
    }
    if (created == nullptr) return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  }
};

namespace {
// Under Wine a window needs an X display, and without one CreateWindowExW fails
// with no error code at all; Windows itself has no such variable to miss.
bool no_x_display() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const bool wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  return wine && GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0;
}
} // namespace

CompanionWindow::CompanionWindow(const wchar_t* title) : impl_(new Impl) {
  Impl* impl = impl_.get();
  impl->pump = std::thread([impl, title] { impl->run(title); });
  std::unique_lock<std::mutex> hold(impl->lock);
  impl->changed.wait(hold, [impl] { return impl->started; });
  if (impl->hwnd == nullptr) {
    impl->note = "CreateWindowExW failed (error " + std::to_string(impl->error) + ")";
    if (no_x_display()) {
      impl->note += ": no display (DISPLAY is not set)";
      impl->shortfall = Shortfall::no_display;
    }
  }
}

CompanionWindow::~CompanionWindow() {
  HWND hwnd;
  {
    std::lock_guard<std::mutex> hold(impl_->lock);
    hwnd = impl_->closed ? nullptr : impl_->hwnd;
  }
  if (hwnd != nullptr) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  impl_->pump.join();
}

bool CompanionWindow::ok() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->hwnd != nullptr && !impl_->closed;
}

const std::string& CompanionWindow::note() const { return impl_->note; }
Shortfall CompanionWindow::shortfall() const { return impl_->shortfall; }

bool CompanionWindow::closed() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->closed;
}

std::vector<std::size_t> CompanionWindow::dropped() { return {}; } // the system frames every message

bool CompanionWindow::receive(Message& out, std::uint32_t timeout_ms) {
  std::unique_lock<std::mutex> hold(impl_->lock);
  if (!impl_->changed.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                               [this] { return !impl_->inbox.empty() || impl_->closed; }) ||
      impl_->inbox.empty())
    return false;
  out = impl_->inbox.front();
  impl_->inbox.pop_front();
  return true;
}

struct CompanionBlock::Impl {
  HANDLE starter = nullptr; // owned while this companion runs: one starts at a time
  bool predecessor_died = false; // the starter mutex was abandoned: the last owner died holding it
  HANDLE mapping = nullptr;
  void* base = nullptr;
  std::size_t bytes = 0;
  std::size_t view_bytes = 0;
  bool valid = false;
  BlockStart start = BlockStart::refused;
  std::string note;
  Shortfall shortfall = Shortfall::none;
};

namespace {

// The process of the window with this title, of any class; 0 if none.
DWORD window_process(const wchar_t* name) {
  DWORD pid = 0;
  if (HWND hwnd = FindWindowW(nullptr, name)) GetWindowThreadProcessId(hwnd, &pid);
  return pid;
}

// " (process N)" for the window with this title; empty if none.
std::string window_owner(const wchar_t* name) {
  const DWORD pid = window_process(name);
  return pid != 0 ? " (process " + std::to_string(pid) + ")" : std::string();
}

// Whether the process still runs; one the system will not let us look at runs.
bool process_runs(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return runs;
}

// An emulator writes its mark just after it makes the mapping: one found in
// that moment without it gets this long before it counts as another program's.
constexpr DWORD kMarkingMs = 200;

} // namespace

CompanionBlock::CompanionBlock(const wchar_t* name, std::size_t bytes, bool recover) : impl_(new Impl) {
  Impl& m = *impl_;
  const std::string where = block_location(name);
  if (recover) {
    // Of companions starting together, the one that owns this starts; the
    // others find it running. A companion that died leaves it abandoned, and
    // the next one owns it then.
    const std::wstring starter = std::wstring(name) + L".companion";
    m.starter = CreateMutexW(nullptr, FALSE, starter.c_str());
    const DWORD got = m.starter != nullptr ? WaitForSingleObject(m.starter, 0) : WAIT_FAILED;
    m.predecessor_died = got == WAIT_ABANDONED;
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
      if (m.starter != nullptr) CloseHandle(m.starter);
      m.starter = nullptr;
      m.start = BlockStart::running;
      // The one that runs owns the mutex before it makes anything: give it a moment to show.
      std::string owner;
      for (int i = 0; i < 200 && (owner = window_owner(name)).empty(); ++i) Sleep(10);
      m.note = "another companion" + owner + " is running: it holds the mapping " + where;
      return;
    }
  }
  // A zero size asks for a block that cannot be mapped for writing: a read-only section.
  const bool writable = bytes != 0;
  const auto size = static_cast<unsigned long long>(writable ? bytes : 4096);
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                                      static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), name);
  if (mapping == nullptr) {
    m.note = "cannot create the mapping " + where + " (error " + std::to_string(GetLastError()) + ")";
    return;
  }
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  m.start = existed ? BlockStart::running : BlockStart::created;
  if (existed && (!recover || !writable)) {
    CloseHandle(mapping);
    m.note = "another companion" + window_owner(name) + " is running: the mapping " + where + " exists";
    return;
  }
  m.mapping = mapping;
  if (!writable) {
    m.valid = true;
    return;
  }
  m.base = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (m.base == nullptr) {
    m.note = "cannot map " + where + " (error " + std::to_string(GetLastError()) + ")";
    m.start = BlockStart::refused;
    return;
  }
  if (existed) {
    // The mapping outlives its companion while hosts keep their views of it.
    // Only an emulator's, whose process is gone, is taken over: any other
    // program's block is its own, however it came to have no window.
    std::uint32_t pid = 0;
    bool marked = read_mark(m.base, pid);
    for (DWORD waited = 0; !marked && waited < kMarkingMs; waited += 10) {
      Sleep(10);
      marked = read_mark(m.base, pid);
    }
    if (!marked) {
      const DWORD owner = window_process(name);
      m.note = "the mapping " + where + " belongs to another program (it carries no quillarn-companion mark" +
               (owner != 0 ? "; the window with its title is process " + std::to_string(owner) + "'s)" : std::string(")")) +
               ": left alone, so the companion does not start";
      m.start = BlockStart::refused;
      return;
    }
    // An abandoned starter mutex proves the emulator that held it gone: the
    // process id in its mark may since name another process.
    const bool runs = !m.predecessor_died && process_runs(pid);
    if (runs || FindWindowW(nullptr, name) != nullptr) {
      const std::string owner = runs ? " (process " + std::to_string(pid) + ")" : window_owner(name);
      m.note = "another companion" + owner + " is running: it holds the mapping " + where;
      m.start = BlockStart::running;
      return;
    }
    m.start = BlockStart::adopted;
  }
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(m.base, &info, sizeof info) == sizeof info) m.view_bytes = info.RegionSize;
  if (m.view_bytes < bytes) {
    m.note = "the mapping " + where + " left by a companion that went away spans " + std::to_string(m.view_bytes) +
             " bytes, fewer than the " + std::to_string(bytes) + " asked for";
    m.shortfall = Shortfall::left_over_smaller;
    m.start = BlockStart::refused;
    return;
  }
  write_mark(m.base, GetCurrentProcessId());
  if (m.start == BlockStart::adopted)
    m.note = "serving the mapping " + where + " left by a companion that went away (hosts still attached keep it)";
  m.bytes = bytes;
  m.valid = true;
}

CompanionBlock::~CompanionBlock() {
  if (impl_->base != nullptr) UnmapViewOfFile(impl_->base);
  if (impl_->mapping != nullptr) CloseHandle(impl_->mapping);
  if (impl_->starter != nullptr) {
    ReleaseMutex(impl_->starter);
    CloseHandle(impl_->starter);
  }
}

bool CompanionBlock::ok() const { return impl_->valid; }
void* CompanionBlock::base() const { return impl_->base; }
std::size_t CompanionBlock::bytes() const { return impl_->bytes; }
std::size_t CompanionBlock::view_bytes() const { return impl_->view_bytes; }
BlockStart CompanionBlock::start() const { return impl_->start; }
const std::string& CompanionBlock::note() const { return impl_->note; }
Shortfall CompanionBlock::shortfall() const { return impl_->shortfall; }

std::string named_objects_place() { return "this session's named objects"; }

std::string block_location(const wchar_t* name) { return "\"Local\\" + name_for_messages(name) + "\""; }
std::string window_location(const wchar_t* name) { return "the window titled \"" + name_for_messages(name) + "\""; }

bool block_left_over(const wchar_t* name) {
  if (FindWindowW(nullptr, name) != nullptr) return false;
  HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name);
  if (mapping == nullptr) return false;
  CloseHandle(mapping);
  return true;
}

LeftOverStart left_over_start() { return LeftOverStart::served; }

LeftOverOrigin left_over_origin(const wchar_t* name) {
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name);
  if (mapping == nullptr) return LeftOverOrigin::another_program;
  const void* base = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, protocol::kHeaderBytes);
  std::uint32_t pid = 0;
  const bool marked = base != nullptr && read_mark(base, pid);
  if (base != nullptr) UnmapViewOfFile(base);
  CloseHandle(mapping);
  return marked ? LeftOverOrigin::emulator : LeftOverOrigin::another_program;
}

LeftOverTemporaries left_over_temporaries(const wchar_t*) { return {}; }

PlaceTrouble place_trouble() { return {}; }

void set_lock_wait(const LockWait&) {} // the starter's mutex is only ever tried, never waited for

// A section backed by the paging file is committed whole when it is made.
BlockStorage block_storage(const wchar_t*) { return {}; }

CloseRequest close_window(const wchar_t* title) {
  CloseRequest r;
  DWORD pid = 0;
  if (HWND hwnd = FindWindowW(kWindowClass, title)) {
    GetWindowThreadProcessId(hwnd, &pid);
    r.process = pid;
    if (PostMessageW(hwnd, WM_CLOSE, 0, 0)) {
      r.outcome = CloseRequest::Outcome::asked;
    } else {
      r.error = GetLastError();
      r.outcome = CloseRequest::Outcome::refused;
    }
    return r;
  }
  for (const TitledWindow& w : windows_titled(title)) {
    r.outcome = CloseRequest::Outcome::foreign;
    r.process = w.process;
    r.window_class = w.window_class;
    break;
  }
  return r;
}

BlockAccess diagnose_block(const wchar_t* name) {
  HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name);
  if (mapping != nullptr) {
    CloseHandle(mapping);
    return BlockAccess::ok;
  }
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND: return BlockAccess::missing;
    case ERROR_ACCESS_DENIED: break;
    default: return BlockAccess::denied;
  }
  // A companion that granted "read and write" still refuses the library, which
  // asks for full access: tell that apart from a mapping that admits nothing.
  mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
  if (mapping == nullptr) return BlockAccess::denied_by_security;
  CloseHandle(mapping);
  return BlockAccess::read_write_only;
}

namespace {

std::string narrow(const wchar_t* w) {
  std::string s;
  for (; *w != L'\0'; ++w) s.push_back(*w >= L' ' && *w <= L'~' ? static_cast<char>(*w) : '?');
  return s;
}

Integrity integrity_of(HANDLE process) {
  Integrity e;
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
    e.error = GetLastError();
    return e;
  }
  alignas(TOKEN_MANDATORY_LABEL) unsigned char buffer[64] = {};
  DWORD bytes = 0;
  if (GetTokenInformation(token, TokenIntegrityLevel, buffer, sizeof buffer, &bytes)) {
    const PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid;
    const DWORD count = IsValidSid(sid) ? *GetSidSubAuthorityCount(sid) : 0;
    if (count > 0) {
      e.known = true;
      e.level = *GetSidSubAuthority(sid, count - 1);
    } else {
      e.error = ERROR_INVALID_SID;
    }
  } else {
    e.error = GetLastError();
  }
  CloseHandle(token);
  return e;
}

} // namespace

std::vector<TitledWindow> windows_titled(const wchar_t* title) {
  struct Search {
    const wchar_t* title;
    HWND first;
    std::vector<TitledWindow> found;
  } search{title, FindWindowW(nullptr, title), {}};
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        wchar_t text[256] = {};
        if (GetWindowTextW(hwnd, text, 256) <= 0 || lstrcmpW(text, s->title) != 0) return TRUE;
        TitledWindow w;
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        w.process = pid;
        wchar_t cls[256] = {};
        if (GetClassNameW(hwnd, cls, 256) > 0) w.window_class = narrow(cls);
        w.posted_to = hwnd == s->first;
        s->found.push_back(std::move(w));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

PostProbe probe_post(const wchar_t* title, unsigned long& error) {
  error = 0;
  HWND hwnd = FindWindowW(nullptr, title);
  if (hwnd == nullptr) return PostProbe::not_tried;
  if (PostMessageW(hwnd, WM_NULL, 0, 0)) return PostProbe::accepted;
  error = GetLastError();
  return error == ERROR_ACCESS_DENIED ? PostProbe::refused_access : PostProbe::refused;
}

Integrities compare_integrity(const wchar_t* title) {
  Integrities e;
  e.applies = true;
  e.own = integrity_of(GetCurrentProcess());
  HWND hwnd = FindWindowW(nullptr, title);
  DWORD pid = 0;
  if (hwnd == nullptr || GetWindowThreadProcessId(hwnd, &pid) == 0) return e;
  e.window_found = true;
  e.process = pid;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    e.theirs.error = GetLastError();
    return e;
  }
  e.process_opened = true;
  e.theirs = integrity_of(process);
  CloseHandle(process);
  return e;
}

} // namespace quillarn::companion_side
