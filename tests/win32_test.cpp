// What only the Windows module shows: its version resource, the bound taken
// from the view's region size, and the rights it asks the system for.
#include <algorithm>
#include <chrono>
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

// The box and the pause, through the module's imports: what it asks MessageBoxW
// for, whether it shows the box when the station's flags cannot be read, and the
// plain Sleep it falls back on when the high-resolution timer cannot be used.
// Wine's station is always visible and its timers always work, so only
// replacing those calls shows these paths.
struct Shims {
  std::vector<UINT> box_types;
  enum class Station { real, unreadable, invisible } station = Station::real;
  enum class Timer { real, refused, not_set } timer = Timer::real;
  std::vector<DWORD> sleeps;
  void* real_flags = nullptr;
  void* real_create = nullptr;
  void* real_set = nullptr;
  void* real_sleep = nullptr;
};
Shims* shims = nullptr;

int WINAPI fake_message_box(HWND, LPCWSTR, LPCWSTR, UINT type) {
  shims->box_types.push_back(type);
  return IDOK;
}
BOOL WINAPI shim_flags(HANDLE object, int index, PVOID info, DWORD length, LPDWORD needed) {
  if (shims->station == Shims::Station::unreadable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const BOOL ok = reinterpret_cast<decltype(&GetUserObjectInformationW)>(shims->real_flags)(object, index, info, length, needed);
  if (ok && shims->station == Shims::Station::invisible && index == UOI_FLAGS)
    static_cast<USEROBJECTFLAGS*>(info)->dwFlags &= ~static_cast<DWORD>(WSF_VISIBLE);
  return ok;
}
HANDLE WINAPI shim_create_timer(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD access) {
  if (shims->timer == Shims::Timer::refused) {
    SetLastError(ERROR_INVALID_PARAMETER); // as a system older than the high-resolution flag
    return nullptr;
  }
  return reinterpret_cast<decltype(&CreateWaitableTimerExW)>(shims->real_create)(attributes, name, flags, access);
}
BOOL WINAPI shim_set_timer(HANDLE timer, const LARGE_INTEGER* due, LONG period, PTIMERAPCROUTINE routine, LPVOID arg,
                           BOOL resume) {
  if (shims->timer == Shims::Timer::not_set) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return reinterpret_cast<decltype(&SetWaitableTimer)>(shims->real_set)(timer, due, period, routine, arg, resume);
}
void WINAPI shim_sleep(DWORD ms) {
  shims->sleeps.push_back(ms);
  reinterpret_cast<decltype(&Sleep)>(shims->real_sleep)(ms);
}

class ModuleShims : public testing::Test {
 protected:
  void SetUp() override {
    library(); // loaded by name
    module = GetModuleHandleW(L"Quillarn_1_0.dll");
    ASSERT_NE(module, nullptr);
    shims = &seen;
  }
  void TearDown() override { shims = nullptr; }
  HMODULE module = nullptr;
  Shims seen;
};

TEST_F(ModuleShims, TheBoxIsTaskModalAtTheFrontAndShownUnlessTheStationIsUnseen) {
  const struct {
    Shims::Station station;
    std::size_t boxes;
  } cases[] = {{Shims::Station::real, 1}, {Shims::Station::unreadable, 1}, {Shims::Station::invisible, 0}};
  quillarn::test::ImportPatch box(module, "user32.dll", "MessageBoxW", reinterpret_cast<void*>(&fake_message_box));
  quillarn::test::ImportPatch flags(module, "user32.dll", "GetUserObjectInformationW", reinterpret_cast<void*>(&shim_flags));
  ASSERT_TRUE(box.active() && flags.active()) << "the module imports both from user32 by name";
  seen.real_flags = flags.previous();
  for (const auto& c : cases) {
    seen.station = c.station;
    seen.box_types.clear();
    std::int32_t shown = 0;
    library().FW(nullptr, &shown);
    EXPECT_EQ(shown, 55);
    ASSERT_EQ(seen.box_types.size(), c.boxes) << "station case " << static_cast<int>(c.station);
    if (c.boxes == 1) {
      EXPECT_EQ(seen.box_types[0], static_cast<UINT>(MB_OK | MB_TASKMODAL | MB_SETFOREGROUND));
    }
  }
}

TEST_F(ModuleShims, ThePauseFallsBackOnSleepWhenTheTimerCannotBeUsed) {
  cs::CompanionWindow window(pr::kRendezvousName);
  cs::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(8));
  ASSERT_TRUE(window.ok() && block.ok());
  quillarn::test::ImportPatch create(module, "kernel32.dll", "CreateWaitableTimerExW", reinterpret_cast<void*>(&shim_create_timer));
  quillarn::test::ImportPatch set(module, "kernel32.dll", "SetWaitableTimer", reinterpret_cast<void*>(&shim_set_timer));
  quillarn::test::ImportPatch sleep(module, "kernel32.dll", "Sleep", reinterpret_cast<void*>(&shim_sleep));
  ASSERT_TRUE(create.active() && set.active() && sleep.active()) << "the module imports these from kernel32 by name";
  seen.real_create = create.previous();
  seen.real_set = set.previous();
  seen.real_sleep = sleep.previous();
  const struct {
    Shims::Timer timer;
    std::vector<DWORD> sleeps;
  } cases[] = {{Shims::Timer::real, {}}, {Shims::Timer::refused, {5}}, {Shims::Timer::not_set, {5}}};
  for (const auto& c : cases) {
    seen.timer = c.timer;
    seen.sleeps.clear();
    std::int32_t h = 0, t = 7;
    std::int64_t p = 0;
    const std::int32_t f[10] = {};
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t slot = library().FZPO(&h, &p, f, &t);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(slot, 0);
    library().CVO(reinterpret_cast<void*>(p), static_cast<std::uint32_t>(h));
    EXPECT_EQ(seen.sleeps, c.sleeps) << "timer case " << static_cast<int>(c.timer);
    EXPECT_GE(took, std::chrono::milliseconds(4)) << "timer case " << static_cast<int>(c.timer) << ": no pause";
  }
}

}  // namespace
