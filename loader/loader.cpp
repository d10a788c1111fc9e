/*
 * Opens the library by its platform name, or from the fallback path, and looks up four exports by
 * name in the caller's table. On success the module is left open, since the pointers lead into it.
 */
#include "loader/loader.h"

#include <cstring>

namespace quillarn::loader {

namespace {
template <typename F>
bool take(void* module, const char* name, F& out) {
  void* p = module_export(module, name);
  std::memcpy(&out, &p, sizeof out); // the system hands functions back as object addresses
  return p != nullptr;
}
} // namespace

bool load_library(Library& out, std::string& why, const char* fallback) {
  void* module = open_module(kLibraryName, why);
  // The fallback's reason is dropped, so a double failure reports why the first load failed.
  if (module == nullptr && fallback != nullptr) {
    std::string fallback_why;
    module = open_module(fallback, fallback_why);
  }
  if (module == nullptr) {
    why = std::string("cannot load ") + kLibraryName + ": " + why;
    return false;
  }
  if (!take(module, "FZPO", out.FZPO) || !take(module, "Processing", out.Processing) ||
      !take(module, "CVO", out.CVO) || !take(module, "FW", out.FW)) {
    why = std::string(kLibraryName) + " lacks one of FZPO, Processing, CVO, FW";
    return false;
  }
  return true;
}

} // namespace quillarn::loader
