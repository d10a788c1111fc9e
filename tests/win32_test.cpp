// What only the Windows module shows: its version resource and the bound taken
// from the view's region size.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "harness.h"
#include "platform/companion.h"
#include "protocol/layout.h"
#include "protocol/slot.h"

namespace {

namespace pf = quillarn::platform;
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
  constexpr DWORD ms = QUILLARN_VERSION_MAJOR << 16 | QUILLARN_VERSION_MINOR, ls = QUILLARN_VERSION_PATCH << 16;
  EXPECT_EQ(fixed->dwFileVersionMS, ms);
  EXPECT_EQ(fixed->dwFileVersionLS, ls);
  EXPECT_EQ(fixed->dwProductVersionMS, ms);
  EXPECT_EQ(fixed->dwProductVersionLS, ls);
  EXPECT_EQ(version_string(info, L"ProductName"), L"Quillarn");
  EXPECT_EQ(version_string(info, L"OriginalFilename"), L"Quillarn_1_0.dll");
  const std::string version = QUILLARN_VERSION_STRING;
  EXPECT_EQ(version_string(info, L"FileVersion"), std::wstring(version.begin(), version.end()));
  EXPECT_EQ(version_string(info, L"ProductVersion"), std::wstring(version.begin(), version.end()));
}

// A block of two slots still fills a whole page of the view; slots inside that
// page are usable, the first one past it is not.
TEST(Module, BoundIsTheViewsRegionSize) {
  pf::CompanionWindow window(pr::kRendezvousName);
  pf::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(2));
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

}  // namespace
