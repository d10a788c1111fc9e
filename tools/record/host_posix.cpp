#include <dlfcn.h>
#include <unistd.h>

#include "record/host.h"

namespace quillarn::tools {

const char kLibraryName[] = "libQuillarn_1_0.so";

void* open_library(std::string& why) {
  void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* e = dlerror();
    why = e != nullptr ? e : "unknown error";
  }
  return library;
}

void* library_export(void* library, const char* name) { return dlsym(library, name); }

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }

void binary_stdout() {}

} // namespace quillarn::tools
