// What quillarn-record needs from the system besides the library, which it
// loads through loader/ as any host would. One file per platform
// (host_posix.cpp, host_win32.cpp).
#pragma once

namespace quillarn::tools {

// This process's id, for names of its own.
unsigned long process_id();

} // namespace quillarn::tools
