#include "loader/loader.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace quillarn::loader {

const char kLibraryName[] = "Quillarn_1_0.dll";

void* open_module(const char* file, std::string& why) {
  const HMODULE module = LoadLibraryA(file);
  if (module == nullptr)
    why = system_reason(GetLastError()) + "; " + search_advice();
  return reinterpret_cast<void*>(module);
}

// A name alone is looked for in this order (the system's default search).
std::string search_advice() {
  return std::string("looked in the program's folder, the system folder, the 16-bit system folder, the Windows folder, "
                     "the current folder, then the folders on PATH: put ") +
         kLibraryName + " beside the program";
}

void* module_export(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

std::string system_reason(unsigned long code) {
  char text[256] = "";
  // System messages usually end in a full stop and line break; the loop trims them so "Not
  // found.\r\n" with code 2 reads "Not found (error 2)". A failed lookup gives n = 0 and "unknown
  // error".
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                           sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
  return (n > 0 ? std::string(text, n) : std::string("unknown error")) + " (error " + std::to_string(code) + ")";
}

} // namespace quillarn::loader
