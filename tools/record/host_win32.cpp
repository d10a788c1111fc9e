#include <windows.h>

#include "record/host.h"

namespace quillarn::tools {

unsigned long process_id() { return GetCurrentProcessId(); }

} // namespace quillarn::tools
