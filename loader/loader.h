// Loads the library as a host does: by its file name, found where a host's
// would be, with its four exports resolved. Used by the recorder, the test
// harnesses and the benchmarks; the example host keeps a copy of its own, being
// meant to be copied whole. One backend per platform (posix.cpp, win32.cpp).
#pragma once

#include <string>

#include "quillarn.h"

namespace quillarn::loader {

struct Library {
  QuillarnFZPO FZPO = nullptr;
  QuillarnProcessing Processing = nullptr;
  QuillarnCVO CVO = nullptr;
  QuillarnFW FW = nullptr;
};

// The library's file name on this platform.
extern const char kLibraryName[];

// Loads kLibraryName by name, else from `fallback` (a path) when one is given.
// On failure false, with why: "cannot load NAME: the system's reason", where it
// looked and what puts the library there; or which exports are missing.
bool load_library(Library& out, std::string& why, const char* fallback = nullptr);

// Where a load by name looked, in order, and what puts the library there.
std::string search_advice();

// The system's text for one of its error codes (Windows: GetLastError's;
// POSIX: errno's), followed by " (error N)".
std::string system_reason(unsigned long code);

// Per platform: a loaded module (null and the system's reason on failure) and
// the address of an export in it (null when missing).
void* open_module(const char* file, std::string& why);
void* module_export(void* module, const char* name);

} // namespace quillarn::loader
