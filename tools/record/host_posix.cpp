#include <unistd.h>

#include "record/host.h"

namespace quillarn::tools {

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }

} // namespace quillarn::tools
