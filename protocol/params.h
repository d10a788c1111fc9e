// The parameters a host hands over when it attaches, P(1)..P(10), as they
// stand in its slot from kFirstParamWord on.
#pragma once

#include <array>
#include <cstdint>

#include "protocol/layout.h"

namespace quillarn::protocol {

using Params = std::array<std::int32_t, kParamCount>;

} // namespace quillarn::protocol
