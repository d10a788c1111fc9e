// The run's time budget (--budget): once past it, each measurement ends the
// unit it is in, keeps what it has (never less than one unit) and says so, so a
// machine that gives spinning threads little time still finishes a short run.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace quillarn::bench {

struct Budget {
  std::chrono::steady_clock::time_point end = std::chrono::steady_clock::time_point::max();
  std::vector<std::string> cut; // what ended early, in words, for the notes
};
inline Budget& budget() {
  static Budget b;
  return b;
}
inline void set_budget(double seconds) {
  budget().end = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}
inline bool over_budget() { return std::chrono::steady_clock::now() >= budget().end; }
// `what` stopped after `done` of `planned` units.
inline void note_cut(const std::string& what, std::size_t done, std::size_t planned) {
  budget().cut.push_back(what + ": " + std::to_string(done) + " of " + std::to_string(planned));
}
// Whether a loop that has done `done` of `planned` units stops here for the
// budget (never before the first), noting the cut when it does.
inline bool budget_stops(const std::string& what, std::size_t done, std::size_t planned) {
  if (done == 0 || !over_budget()) return false;
  note_cut(what, done, planned);
  return true;
}

} // namespace quillarn::bench
