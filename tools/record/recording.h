// What a host saw through Processing, written back as a scenario that makes the
// emulator show a host the same: the groups in order, the info words and the
// status word where they changed, and the time between (unless timing is off).
// Platform-free; main.cpp attaches and polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "companion/scenario.h"

namespace quillarn::tools {

// The hundredths w for which the library's w / 100.0 is exactly d, bit for bit;
// nothing when no 32-bit w gives d.
std::optional<std::int32_t> exact_hundredths(double d);

class Recording {
 public:
  // timing false: no waits, the groups come as fast as a host takes them.
  Recording(const Params& params, bool timing);

  // One poll, `at` after the attach call began: its result (the status word) and
  // the host's Tql (37) and Tql2 (10) arrays after it. The marker of a group
  // taken is cleared here, as a host clears it.
  void poll(std::chrono::milliseconds at, std::int32_t status, std::int32_t* Ql, const double* Ql2);

  std::uint64_t groups() const { return groups_; }
  // One message per decimal that was not a whole number of hundredths; its
  // group is written with the nearest hundredths and a comment saying so.
  const std::vector<std::string>& inexact() const { return inexact_; }

  // The scenario, after the header lines as comments.
  void write(std::ostream& out, const std::vector<std::string>& header) const;
  // The same in pieces, to be written as they come: the section's first
  // lines, then each time the steps added since the last call.
  std::string section_start() const;
  std::string new_steps();

 private:
  void step(const std::string& line) { steps_.push_back("  " + line); }
  void group(std::uint32_t g, const std::int32_t* Ql, const double* Ql2);

  Params params_;
  bool timing_;
  std::vector<std::string> steps_;
  std::size_t handed_out_ = 0; // steps new_steps() gave already
  std::chrono::milliseconds last_{0};
  std::int32_t status_;            // as the host last saw it
  std::int32_t info1_ = 0, info2_ = 0;
  bool untaken_ = false;           // a group was written since the last "taken"
  std::uint64_t groups_ = 0;
  std::vector<std::string> inexact_;
};

} // namespace quillarn::tools
