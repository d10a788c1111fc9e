// What only the Windows module shows: its version resource, the bound taken
// from the view's region size, and the rights it asks the system for.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "harness.h"
#include "import_patch_win32.h"
#include "companion_side/companion.h"
#include "protocol/layout.h"
#include "protocol/slot.h"
#include "protocol/names.h"

namespace {

namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;
using quillarn::test::library;

std::wstring version_string(const std::vector<unsigned char>& info, const wchar_t* key) {
  wchar_t* value = nullptr;
  UINT len = 0;
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
  if (!VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &len) || value == nullptr) return {};
  return value;
}

TEST(Module, CarriesItsVersionResource) {
  library();  // loaded by name
  HMODULE module = GetModuleHandleW(L"Quillarn_1_0.dll");
  ASSERT_NE(module, nullptr);
  wchar_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(module, path, MAX_PATH), 0u);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  // The resource and the header both come from the project's version: they agree.
  // A snapshot's fourth number is its commit count, and it carries the pre-release flag.
  constexpr DWORD ms = QUILLARN_VERSION_MAJOR << 16 | QUILLARN_VERSION_MINOR,
                  ls = QUILLARN_VERSION_PATCH << 16 | QUILLARN_EXPECT_BUILD;
  EXPECT_EQ(fixed->dwFileVersionMS, ms);
  EXPECT_EQ(fixed->dwFileVersionLS, ls);
  EXPECT_EQ(fixed->dwProductVersionMS, ms);
  EXPECT_EQ(fixed->dwProductVersionLS, ls);
  EXPECT_EQ((fixed->dwFileFlags & fixed->dwFileFlagsMask & VS_FF_PRERELEASE) != 0, QUILLARN_EXPECT_SNAPSHOT != 0);
  EXPECT_EQ(version_string(info, L"ProductName"), L"Quillarn");
  EXPECT_EQ(version_string(info, L"OriginalFilename"), L"Quillarn_1_0.dll");
  const std::string version = QUILLARN_EXPECT_VERSION;
  EXPECT_EQ(version_string(info, L"FileVersion"), std::wstring(version.begin(), version.end()));
  EXPECT_EQ(version_string(info, L"ProductVersion"), std::wstring(version.begin(), version.end()));
}

// A block of two slots still fills a whole page of the view; slots inside that
// page are usable, the first one past it is not.
TEST(Module, BoundIsTheViewsRegionSize) {
  cs::CompanionWindow window(pr::kRendezvousName);
  cs::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(2));
  ASSERT_TRUE(window.ok() && block.ok());
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_EQ(VirtualQuery(block.base(), &info, sizeof info), sizeof info);
  const auto capacity = static_cast<std::int32_t>(pr::slot_capacity(info.RegionSize));
  ASSERT_GT(capacity, 2);

  *pr::client_count(block.base()) = capacity - 1;
  std::int32_t h = 0, t = 7;
  std::int64_t p = 0;
  const std::int32_t f[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::int64_t slot = library().FZPO(&h, &p, f, &t);
  ASSERT_NE(slot, 0);
  EXPECT_EQ(slot - (p - 4), static_cast<std::int64_t>(pr::slot_offset(capacity - 1)));
  EXPECT_EQ(t, 24);
  EXPECT_EQ(pr::slot_words(block.base(), capacity - 1)[12], 10);
  library().CVO(reinterpret_cast<void*>(p), static_cast<std::uint32_t>(h));

  quillarn::test::BoxWatcher boxes;
  h = -1;
  const std::int64_t none = library().FZPO(&h, &p, f, &t);
  EXPECT_EQ(none, 0);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(boxes.wait_for(1), std::vector<std::string>{"Quillarn: Error QL003"});
}

// What the module passes to the mapping calls, seen through its import table.
// Wine grants any access to anyone, so only the arguments themselves show that
// the handle asks for full access and is not inherited, and the view for write
// access over the whole mapping; on Windows other rights would fail or widen
// what a child process gets.
struct MappingCalls {
  struct Open {
    DWORD access;
    BOOL inherit;
    std::wstring name;
    HANDLE result;
  };
  struct Map {
    HANDLE mapping;
    DWORD access, offset_high, offset_low;
    SIZE_T bytes;
    void* result;
  };
  std::vector<Open> opens;
  std::vector<Map> maps;
  std::vector<void*> unmaps;
  std::vector<HANDLE> closes;
  std::vector<HANDLE> timers; // the pause after the post makes and closes one of its own
  void* real_open = nullptr;
  void* real_map = nullptr;
  void* real_unmap = nullptr;
  void* real_close = nullptr;
  void* real_timer = nullptr;
};
MappingCalls* calls = nullptr;

HANDLE WINAPI open_file_mapping(DWORD access, BOOL inherit, LPCWSTR name) {
  const HANDLE h = reinterpret_cast<decltype(&OpenFileMappingW)>(calls->real_open)(access, inherit, name);
  calls->opens.push_back({access, inherit, name != nullptr ? name : L"(null)", h});
  return h;
}
LPVOID WINAPI map_view_of_file(HANDLE mapping, DWORD access, DWORD high, DWORD low, SIZE_T bytes) {
  void* const v = reinterpret_cast<decltype(&MapViewOfFile)>(calls->real_map)(mapping, access, high, low, bytes);
  calls->maps.push_back({mapping, access, high, low, bytes, v});
  return v;
}
BOOL WINAPI unmap_view_of_file(LPCVOID base) {
  calls->unmaps.push_back(const_cast<void*>(base));
  return reinterpret_cast<decltype(&UnmapViewOfFile)>(calls->real_unmap)(base);
}
HANDLE WINAPI create_waitable_timer(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD access) {
  const HANDLE h = reinterpret_cast<decltype(&CreateWaitableTimerExW)>(calls->real_timer)(attributes, name, flags, access);
  if (h != nullptr) calls->timers.push_back(h);
  return h;
}
BOOL WINAPI close_handle(HANDLE h) {
  calls->closes.push_back(h);
  return reinterpret_cast<decltype(&CloseHandle)>(calls->real_close)(h);
}

TEST(Module, OpensAndMapsWithTheRightsItNamesAndPostsWM_MSG1) {
  cs::CompanionWindow window(pr::kRendezvousName);
  cs::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(4));
  ASSERT_TRUE(window.ok() && block.ok());
  library(); // loaded by name
  const HMODULE module = GetModuleHandleW(L"Quillarn_1_0.dll");
  ASSERT_NE(module, nullptr);

  MappingCalls seen;
  calls = &seen;
  std::int32_t h = 0, t = 7;
  std::int64_t p = 0, slot = 0;
  {
    quillarn::test::ImportPatch open(module, "kernel32.dll", "OpenFileMappingW", reinterpret_cast<void*>(&open_file_mapping));
    quillarn::test::ImportPatch map(module, "kernel32.dll", "MapViewOfFile", reinterpret_cast<void*>(&map_view_of_file));
    quillarn::test::ImportPatch unmap(module, "kernel32.dll", "UnmapViewOfFile", reinterpret_cast<void*>(&unmap_view_of_file));
    quillarn::test::ImportPatch close(module, "kernel32.dll", "CloseHandle", reinterpret_cast<void*>(&close_handle));
    quillarn::test::ImportPatch timer(module, "kernel32.dll", "CreateWaitableTimerExW",
                                      reinterpret_cast<void*>(&create_waitable_timer));
    seen.real_open = open.previous();
    seen.real_map = map.previous();
    seen.real_unmap = unmap.previous();
    seen.real_close = close.previous();
    seen.real_timer = timer.previous();
    ASSERT_TRUE(seen.real_open && seen.real_map && seen.real_unmap && seen.real_close && seen.real_timer)
        << "the module imports each of these from kernel32 by name";
    const std::int32_t f[10] = {};
    slot = library().FZPO(&h, &p, f, &t);
    if (slot != 0) library().CVO(reinterpret_cast<void*>(p), static_cast<std::uint32_t>(h));
  }
  calls = nullptr;
  ASSERT_NE(slot, 0);
  EXPECT_EQ(t, 24);

  ASSERT_EQ(seen.opens.size(), 1u);
  EXPECT_EQ(seen.opens[0].access, static_cast<DWORD>(FILE_MAP_ALL_ACCESS));
  EXPECT_EQ(seen.opens[0].inherit, FALSE) << "a child process of the host must not get the handle";
  EXPECT_EQ(seen.opens[0].name, L"BD01FFBSAPFTB");
  ASSERT_NE(seen.opens[0].result, nullptr);
  EXPECT_EQ(static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(seen.opens[0].result)));

  ASSERT_EQ(seen.maps.size(), 1u);
  EXPECT_EQ(seen.maps[0].mapping, seen.opens[0].result);
  EXPECT_EQ(seen.maps[0].access, static_cast<DWORD>(FILE_MAP_WRITE));
  EXPECT_EQ(seen.maps[0].offset_high, 0u);
  EXPECT_EQ(seen.maps[0].offset_low, 0u);
  EXPECT_EQ(seen.maps[0].bytes, 0u) << "the whole mapping";
  EXPECT_EQ(p - 4, static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(seen.maps[0].result)));

  EXPECT_EQ(seen.unmaps, std::vector<void*>{seen.maps[0].result});
  // The release gives back exactly what the attach took: the mapping handle once,
  // besides the timer handles the library made and closed itself.
  std::vector<HANDLE> given_back = seen.timers;
  given_back.push_back(seen.opens[0].result);
  std::vector<HANDLE> closed = seen.closes;
  std::sort(given_back.begin(), given_back.end());
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, given_back);

  // A companion of any make registers "WM_MSG1" itself: the number posted must
  // be the system's for that name.
  cs::Message m;
  ASSERT_TRUE(window.receive(m, 1000));
  EXPECT_EQ(m.id, RegisterWindowMessageW(L"WM_MSG1"));
  EXPECT_EQ(m.lparam, 1);
}

}  // namespace
