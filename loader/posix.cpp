#include "loader/loader.h"

#include <cstring>

#include <dlfcn.h>

namespace quillarn::loader {

const char kLibraryName[] = "libQuillarn_1_0.so";

void* open_module(const char* file, std::string& why) {
  void* module = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* e = ::dlerror();
    why = std::string(e != nullptr ? e : "unknown error") + "; " + search_advice();
  }
  return module;
}

std::string search_advice() {
  return std::string("looked on LD_LIBRARY_PATH, in the program's run path and in the system's library folders: "
                     "set LD_LIBRARY_PATH to the folder that holds ") +
         kLibraryName;
}

void* module_export(void* module, const char* name) { return ::dlsym(module, name); }

std::string system_reason(unsigned long code) {
  return std::string(std::strerror(static_cast<int>(code))) + " (error " + std::to_string(code) + ")";
}

} // namespace quillarn::loader
