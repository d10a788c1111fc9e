// What quillarn-inspect reads and how it shows it. Reads block words with the
// library's own atomic reads and never stores into the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/layout.h"

namespace quillarn::tools {

struct SlotView {
  std::size_t index = 0;
  std::int32_t ready = 0;
  std::uint32_t group = 0; // the group the ready word names, 0 for none
  std::int32_t info[2] = {};
  std::int32_t params[protocol::kParamCount] = {};
  std::int32_t integers[protocol::kGroupCount][protocol::kGroupIntegers] = {};
  std::int32_t hundredths[protocol::kGroupCount][protocol::kGroupDecimals] = {};
  bool retired = false; // the emulator gave up on its host (it took nothing for long)
};

struct Snapshot {
  std::int32_t count = 0;
  std::int32_t status = 0;
  std::size_t capacity = 0;  // slots that fit in the view
  std::vector<SlotView> slots; // the taken ones: min(count, capacity)
  std::size_t retired = 0;     // of them, those the emulator retired
};

Snapshot take_snapshot(void* base, std::size_t view_bytes);
std::string render_table(const Snapshot& s);
std::string render_json(const Snapshot& s);
// What a frame says when no block can be opened and mapped.
std::string render_absent();
std::string render_json_absent();

// One step of --check.
struct CheckLine {
  bool ok;
  std::string step;
  std::string verdict;
  std::string fix; // empty when ok
};

// Goes the way an attach goes, without taking a slot; stops at the first
// failing step.
std::vector<CheckLine> run_check();
std::string render_check(const std::vector<CheckLine>& lines);

} // namespace quillarn::tools
