// Stands in for the user at a message box: waits for the library's box
// (caption "Quillarn"), prints "Quillarn: TEXT" as the stand-in writes its
// boxes on standard error, and clicks OK, so a host's line after the box can
// be compared under Wine too.
//   quillarn-test-close-box MS: exit 0 once a box was closed, 1 if none came within MS ms
#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

#include "box_text_win32.h"

int wmain(int argc, wchar_t** argv) {
  const DWORD wait_ms = argc > 1 ? static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10)) : 20000;
  const ULONGLONG deadline = GetTickCount64() + wait_ms;
  while (GetTickCount64() < deadline) {
    if (HWND box = FindWindowW(L"#32770", L"Quillarn")) {
      Sleep(50); // its text control is made just after the window
      const std::wstring text = quillarn::test::message_box_text(box);
      std::printf("Quillarn: %ls\n", text.c_str());
      std::fflush(stdout);
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      return 0;
    }
    Sleep(10);
  }
  return 1;
}
