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
  return PostMessageW(reinterpret_cast<HWND>(window), message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam)) != 0;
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

void message_box(const wchar_t* text, const wchar_t* caption) { (void)MessageBoxW(nullptr, text, caption, MB_OK); }

void sleep_ms(std::uint32_t milliseconds) { Sleep(milliseconds); }

} // namespace quillarn::platform
