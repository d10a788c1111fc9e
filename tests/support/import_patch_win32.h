// Swaps one entry of a loaded module's import table, so a test can make one
// system call fail (or watch it) inside that module alone, where the system
// will not fail it on request.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace quillarn::test {

// Points the module's import of dll!function at replacement. Returns the address
// it pointed at before (put it back the same way), or null when the module does
// not import that function by name.
void* replace_import(HMODULE module, const char* dll, const char* function, void* replacement);

// One replacement for as long as the object lives.
class ImportPatch {
 public:
  ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement)
      : module_(module), dll_(dll), function_(function), previous_(replace_import(module, dll, function, replacement)) {}
  ~ImportPatch() {
    if (previous_ != nullptr) replace_import(module_, dll_, function_, previous_);
  }
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;
  bool active() const { return previous_ != nullptr; }
  void* previous() const { return previous_; }

 private:
  HMODULE module_;
  const char* dll_;
  const char* function_;
  void* previous_;
};

} // namespace quillarn::test
