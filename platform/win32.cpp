// The Windows services the library uses, called with exactly the arguments the
// library's contract names.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace quillarn::platform {

MessageId register_window_message(const wchar_t* name) { return RegisterWindowMessageW(name); }

Window find_window(const wchar_t* title) { return reinterpret_cast<Window>(FindWindowW(nullptr, title)); }

bool post_message(Window window, MessageId message, std::uintptr_t wparam, std::intptr_t lparam) {
  // Refused, among others, when the window's process runs at a higher integrity
  // level (an elevated companion, a host that is not).
#ifdef QUILLARN_WRONG_POST_REFUSAL_IGNORED
  (void)PostMessageW(reinterpret_cast<HWND>(window), message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam));
  return true;
#else
  return PostMessageW(reinterpret_cast<HWND>(window), message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam)) != 0;
#endif
}

void release_window(Window) {}

Handle open_file_mapping(const wchar_t* name) {
  return reinterpret_cast<Handle>(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name));
}

void* map_view_of_file(Handle mapping, std::size_t* view_bytes) {
  void* base = MapViewOfFile(reinterpret_cast<HANDLE>(mapping), FILE_MAP_WRITE, 0, 0, 0);
  if (base == nullptr) return nullptr;
  // The region of pages the view committed from its base is what may be touched.
  MEMORY_BASIC_INFORMATION info{};
  *view_bytes = VirtualQuery(base, &info, sizeof info) == sizeof info ? info.RegionSize : 0;
  return base;
}

void unmap_view_of_file(void* base) { (void)UnmapViewOfFile(base); }

void close_handle(Handle handle) { (void)CloseHandle(reinterpret_cast<HANDLE>(handle)); }

namespace {

// A service, or a task that runs whether the user is logged on or not, has a
// window station nobody sees: a box there could never be closed. When the
// flags cannot be read, show the box as before.
bool station_visible() {
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  HWINSTA station = GetProcessWindowStation();
  if (station == nullptr || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return true;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

// Session 0 holds services only: since Windows 10 1803 nobody can see its
// desktop, though an interactive service's window station there still says
// it is visible.
[[maybe_unused]] bool in_session_zero() {
  DWORD session = 0;
  return ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0;
}

} // namespace

void message_box(const wchar_t* text, const wchar_t* caption) {
#ifdef QUILLARN_WRONG_NO_SESSION0_CHECK
  if (!station_visible()) return;
#else
  if (!station_visible() || in_session_zero()) return;
#endif
  // Owned by the caller's active window, so the box stays above it (a workbook
  // after Alt-Tab) and that window is disabled while it is open; GetActiveWindow
  // only ever names a window of the calling thread. With no active window,
  // task-modal disables every top-level window of the calling thread instead.
  // Either way the box comes to the front; other threads' windows stay usable.
#ifdef QUILLARN_WRONG_NO_TASK_MODAL
  (void)MessageBoxW(GetActiveWindow(), text, caption, MB_OK | MB_SETFOREGROUND);
#else
  (void)MessageBoxW(GetActiveWindow(), text, caption, MB_OK | MB_TASKMODAL | MB_SETFOREGROUND);
#endif
}

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

void sleep_ms(std::uint32_t milliseconds) {
#ifdef QUILLARN_WRONG_NO_PAUSE
  if (milliseconds != 0) return;
#endif
  // Sleep rounds up to the system's timer tick (15.6 ms unless some process
  // raised the resolution); a high-resolution timer (Windows 10 1803 and later)
  // keeps to the millisecond without changing the tick for the whole system.
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                        SYNCHRONIZE | TIMER_MODIFY_STATE);
  if (timer == nullptr) { // an older system refuses the flag
    Sleep(milliseconds);
    return;
  }
  LARGE_INTEGER due{};
  due.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000; // relative, in 100 ns units
  if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE))
    (void)WaitForSingleObject(timer, INFINITE);
  else
    Sleep(milliseconds);
  CloseHandle(timer);
}

} // namespace quillarn::platform
