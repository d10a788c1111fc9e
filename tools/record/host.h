// What quillarn-record needs from the system besides the library's four calls.
// One file per platform implements the primitives (host_posix.cpp,
// host_win32.cpp); host.cpp builds the library lookup on them.
#pragma once

#include <cstdio>
#include <string>

#include "quillarn.h"

namespace quillarn::tools {

struct Library {
  QuillarnFZPO FZPO = nullptr;
  QuillarnProcessing Processing = nullptr;
  QuillarnCVO CVO = nullptr;
  QuillarnFW FW = nullptr;
};

// Loads the library by the name every host uses, found where a host's would be;
// on failure false, with why ("cannot load NAME: reason").
bool load_library(Library& out, std::string& why);

// This process's id, for names of its own.
unsigned long process_id();

// Standard output passes bytes unchanged (no CR added on Windows), so a
// scenario piped to a file is the same file everywhere.
void binary_stdout();

// Per platform: the library's file name, loading it (null and the system's
// reason on failure) and the address of an export (null when missing).
extern const char kLibraryName[];
void* open_library(std::string& why);
void* library_export(void* library, const char* name);

} // namespace quillarn::tools
