// Swapping one import of a loaded module for a function of the test's own, as a
// seam the module cannot tell from the system: its calls go through its import
// table, so the test sees exactly the arguments the module passes.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace quillarn::test {

// Points the import table entry of `module` for `function` from `dll` (its name
// as the table spells it, compared without case) at `replacement`. Returns the
// previous address, or nullptr if the module imports no such function by name.
void* replace_import(HMODULE module, const char* dll, const char* function, void* replacement);

// One replaced import for as long as it lives; the previous address comes back after.
class ReplacedImport {
 public:
  ReplacedImport(HMODULE module, const char* dll, const char* function, void* replacement)
      : module_(module), dll_(dll), function_(function),
        previous_(replace_import(module, dll, function, replacement)) {}
  ~ReplacedImport() {
    if (previous_ != nullptr) replace_import(module_, dll_, function_, previous_);
  }
  ReplacedImport(const ReplacedImport&) = delete;
  ReplacedImport& operator=(const ReplacedImport&) = delete;
  void* previous() const { return previous_; }

 private:
  HMODULE module_;
  const char* dll_;
  const char* function_;
  void* previous_;
};

} // namespace quillarn::test
