#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include "record/host.h"

namespace quillarn::tools {

namespace {
constexpr char kLibraryName[] = "libQuillarn_1_0.so";

template <typename F>
bool find(void* lib, const char* name, F& out) {
  void* p = dlsym(lib, name);
  std::memcpy(&out, &p, sizeof out); // dlsym hands functions back as object pointers
  return p != nullptr;
}
} // namespace

bool load_library(Library& out, std::string& why) {
  void* lib = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* e = dlerror();
    why = std::string("cannot load ") + kLibraryName + ": " + (e != nullptr ? e : "unknown error");
    return false;
  }
  if (!find(lib, "FZPO", out.FZPO) || !find(lib, "Processing", out.Processing) || !find(lib, "CVO", out.CVO) ||
      !find(lib, "FW", out.FW)) {
    why = std::string(kLibraryName) + " lacks one of FZPO, Processing, CVO, FW";
    return false;
  }
  return true;
}

bool is_terminal(std::FILE* f) { return isatty(fileno(f)) == 1; }

void binary_stdout() {}

} // namespace quillarn::tools
