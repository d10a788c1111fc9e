/*
 * Uses Win32 and the C runtime's descriptor mode.
 */
#include <windows.h>
#include <cstdio>
#include <fcntl.h>
#include <io.h>

#include "record/host.h"

namespace quillarn::tools {

unsigned long process_id() { return GetCurrentProcessId(); }

void binary_stdout() {
  // Text buffered earlier must leave under the old mode.
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

} // namespace quillarn::tools
