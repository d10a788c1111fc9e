// What a user can do about what the companion side found: the remedies the
// tools print, naming the tools and their flags. The companion side reports
// facts only (companion_side/companion.h).
#pragma once

#include <string>

#include "companion_side/companion.h"

namespace quillarn::tools {

// The note, followed by what to do about the shortfall, if anything can be done.
std::string with_remedy(const std::string& note, companion_side::Shortfall shortfall);

// What to do when no companion answers, and what the three error boxes of an
// attach mean: every tool and example host says the same.
inline constexpr char kStartCompanion[] = "start quillarn-companion, and wait for it with quillarn-inspect --wait";
inline constexpr char kWhyRefused[] =
    "the message box named the cause (Error QL001: no block to open, QL002: the block cannot be mapped, QL003: the "
    "block is full); quillarn-inspect --check says which, and what to do";

// What to do about a block a companion left behind (companion_side::block_left_over).
std::string left_over_advice(const wchar_t* name);

// Why a host may meet a page of the block with no storage behind it (the
// stand-in: touching it ends the host with SIGBUS); empty if none can.
std::string storage_problem(const companion_side::BlockStorage& storage);

// The window's process integrity level against this process's, in words, e.g.
// "the companion (process 12) runs at high integrity (elevated), this process at
// medium: FZPO's post will be refused unless the companion admits WM_MSG1";
// empty where the platform has no integrity levels.
std::string integrity_words(const companion_side::Integrities& e);
// Whether the window's process is known to run at a higher integrity level.
bool integrity_above_ours(const companion_side::Integrities& e);

// What is wrong with the named objects' place (companion_side::place_trouble),
// and what to do about it: only what the user can do (a folder another user
// owns is theirs to change, so another place is named instead).
std::string place_verdict(const companion_side::PlaceTrouble& trouble);
std::string place_fix(const companion_side::PlaceTrouble& trouble);

// What --stop met, for its error line: empty when the emulator was asked to close.
std::string stop_words(const companion_side::CloseRequest& request, const wchar_t* name);

} // namespace quillarn::tools
