// What a user can do about what the companion side found: the remedies the
// tools print, naming the tools and their flags. The companion side reports
// facts only (companion_side/companion.h).
#pragma once

#include <string>

#include "companion_side/companion.h"

namespace quillarn::tools {

// The note, followed by what to do about the shortfall, if anything can be done.
std::string with_remedy(const std::string& note, companion_side::Shortfall shortfall);

// What to do about a block a companion left behind (companion_side::block_left_over).
std::string left_over_advice(const wchar_t* name);

// Why a host may meet a page of the block with no storage behind it (the
// stand-in: touching it ends the host with SIGBUS); empty if none can.
std::string storage_problem(const companion_side::BlockStorage& storage);

// The window's process elevation against this process's, in words, e.g.
// "the companion (process 12) runs elevated, this process does not"; empty
// where the platform has no elevation.
std::string elevation_words(const companion_side::Elevations& e);

} // namespace quillarn::tools
