#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "record/host.h"

namespace quillarn::tools {

namespace {
constexpr char kLibraryName[] = "Quillarn_1_0.dll";

template <typename F>
bool find(HMODULE lib, const char* name, F& out) {
  out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
  return out != nullptr;
}

std::string system_text(DWORD code) {
  char text[256] = "";
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                           sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
  return (n > 0 ? std::string(text, n) : std::string("unknown error")) + " (error " + std::to_string(code) + ")";
}
} // namespace

bool load_library(Library& out, std::string& why) {
  const HMODULE lib = LoadLibraryW(L"Quillarn_1_0.dll");
  if (lib == nullptr) {
    why = std::string("cannot load ") + kLibraryName + ": " + system_text(GetLastError()) +
          "; looked beside the program, in the system directories and on PATH";
    return false;
  }
  if (!find(lib, "FZPO", out.FZPO) || !find(lib, "Processing", out.Processing) || !find(lib, "CVO", out.CVO) ||
      !find(lib, "FW", out.FW)) {
    why = std::string(kLibraryName) + " lacks one of FZPO, Processing, CVO, FW";
    return false;
  }
  return true;
}

bool is_terminal(std::FILE* f) { return _isatty(_fileno(f)) != 0; }

void binary_stdout() {
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

} // namespace quillarn::tools
