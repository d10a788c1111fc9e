#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "record/host.h"

namespace quillarn::tools {

const char kLibraryName[] = "Quillarn_1_0.dll";

void* open_library(std::string& why) {
  const HMODULE library = LoadLibraryW(L"Quillarn_1_0.dll");
  if (library == nullptr) {
    const DWORD code = GetLastError();
    char text[256] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
    why = (n > 0 ? std::string(text, n) : std::string("unknown error")) + " (error " + std::to_string(code) +
          "); looked beside the program, in the system directories and on PATH";
  }
  return reinterpret_cast<void*>(library);
}

void* library_export(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

unsigned long process_id() { return GetCurrentProcessId(); }

void binary_stdout() {
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

} // namespace quillarn::tools
