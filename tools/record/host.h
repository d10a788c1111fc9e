// What quillarn-record needs from the system besides the library, which it
// loads through loader/ as any host would. One file per platform
// (host_posix.cpp, host_win32.cpp).
#pragma once

namespace quillarn::tools {

// This process's id, for names of its own.
unsigned long process_id();

// Standard output passes bytes unchanged (no CR added on Windows), so a
// scenario piped to a file is the same file everywhere.
void binary_stdout();

} // namespace quillarn::tools
