/*
 * Resolves the library's four entry points by name into the caller's table, or gives the reason
 * for failure in why.
 */
#include <cstring>

#include "record/host.h"

namespace quillarn::tools {

namespace {
template <typename F>
bool take(void* library, const char* name, F& out) {
  void* p = library_export(library, name);
  // A missing name still overwrites out, with null.
  std::memcpy(&out, &p, sizeof out); // the system hands functions back as object addresses
  return p != nullptr;
}
} // namespace

bool load_library(Library& out, std::string& why) {
  void* library = open_library(why);
  if (library == nullptr) {
    why = std::string("cannot load ") + kLibraryName + ": " + why;
    return false;
  }
  // Stops at the first missing name and leaves later pointers as they were, so out is complete
  // only on true.
  if (!take(library, "FZPO", out.FZPO) || !take(library, "Processing", out.Processing) ||
      !take(library, "CVO", out.CVO) || !take(library, "FW", out.FW)) {
    why = std::string(kLibraryName) + " lacks one of FZPO, Processing, CVO, FW";
    return false;
  }
  return true;
}

} // namespace quillarn::tools
