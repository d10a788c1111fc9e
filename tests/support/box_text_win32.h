// The text of a message box: its text control's, else the first static
// control's with text (how Wine's and Windows' boxes differ).
#pragma once

#include <string>

#include <windows.h>

namespace quillarn::test {

inline std::wstring message_box_text(HWND box) {
  wchar_t text[512] = {};
  if (GetDlgItemTextW(box, 0xFFFF, text, 512) > 0) return text;
  struct Found {
    wchar_t text[512];
  } found{};
  EnumChildWindows(
      box,
      [](HWND child, LPARAM param) -> BOOL {
        wchar_t cls[32] = {};
        GetClassNameW(child, cls, 32);
        auto* f = reinterpret_cast<Found*>(param);
        return !(lstrcmpiW(cls, L"Static") == 0 && GetWindowTextW(child, f->text, 512) > 0);
      },
      reinterpret_cast<LPARAM>(&found));
  return found.text;
}

} // namespace quillarn::test
