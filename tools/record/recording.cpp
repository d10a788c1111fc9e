#include "record/recording.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "protocol/decode.h"
#include "protocol/layout.h"
#include "protocol/host_arrays.h"

namespace quillarn::tools {

namespace pr = quillarn::protocol;

namespace {
constexpr std::chrono::milliseconds kLongestWait{3600000}; // what one wait step may hold
}

std::optional<std::int32_t> exact_hundredths(double d) {
  const double scaled = d * 100.0;
  if (!(std::fabs(scaled) < 4294967296.0)) return std::nullopt; // NaN and infinities too
  // The product is within far less than a half of the w it came from, so
  // rounding finds the only candidate; the check makes it exact.
  const long long w = std::llround(scaled);
  if (w < INT32_MIN || w > INT32_MAX) return std::nullopt;
  const std::int32_t candidate = static_cast<std::int32_t>(w);
  if (std::bit_cast<std::uint64_t>(pr::from_hundredths(candidate)) != std::bit_cast<std::uint64_t>(d))
    return std::nullopt;
  return candidate;
}

Recording::Recording(const Params& params, bool timing)
    : params_(params), timing_(timing), status_(pr::kAttachMarker) {}

void Recording::poll(std::chrono::milliseconds at, std::int32_t status, std::int32_t* Ql, const double* Ql2) {
  std::uint32_t taken[pr::kGroupCount];
  std::size_t count = 0;
  for (std::uint32_t g = 1; g <= pr::kGroupCount; ++g) {
    std::int32_t& marker = Ql[pr::tql_marker_index(g)];
    if (marker != pr::kGroupReceived) continue;
    marker = 0;
    taken[count++] = g;
  }
  if (count == 0 && status == status_) return;

  if (timing_) {
    for (auto gap = at - last_; gap.count() > 0; gap -= std::min(gap, kLongestWait))
      step("wait " + std::to_string(std::min(gap, kLongestWait).count()));
    last_ = std::max(last_, at);
  }
  // The poll read the status after any group it copied, and the host had taken
  // every earlier group: the replay changes the status only once the host has
  // the group before, and before it sends the one this poll took.
  if (status != status_) {
    if (untaken_) step("taken");
    untaken_ = false;
    step("status " + std::to_string(status));
    status_ = status;
  }
  for (std::size_t i = 0; i < count; ++i) group(taken[i], Ql, Ql2);
}

void Recording::group(std::uint32_t g, const std::int32_t* Ql, const double* Ql2) {
  const std::int32_t info1 = Ql[pr::kTqlInfo1], info2 = Ql[pr::kTqlInfo2];
  if (info1 != info1_ || info2 != info2_) step("info " + std::to_string(info1) + " " + std::to_string(info2));
  info1_ = info1;
  info2_ = info2;
  ++groups_;
  untaken_ = true;

  std::string line = "group " + std::to_string(g);
  for (std::size_t j = 0; j < pr::kGroupIntegers; ++j) line += " " + std::to_string(Ql[pr::tql_integer_index(g, j)]);
  std::string note;
  for (std::size_t d = 0; d < pr::kGroupDecimals; ++d) {
    const double value = Ql2[pr::tql2_decimal_index(g, d)];
    std::optional<std::int32_t> w = exact_hundredths(value);
    if (!w) {
      const double scaled = std::isnan(value) ? 0.0 : std::fmin(std::fmax(value * 100.0, INT32_MIN), INT32_MAX);
      w = static_cast<std::int32_t>(std::lround(scaled));
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", value);
      const std::string what = "group " + std::to_string(groups_) + " (group " + std::to_string(g) + "), decimal " +
                               std::to_string(d + 1) + ": " + text + " is not a whole number of hundredths";
      inexact_.push_back(what + "; written as " + std::to_string(*w));
      note += (note.empty() ? "  # " : "; ") + std::string("decimal ") + std::to_string(d + 1) + " was " + text;
    }
    line += " " + std::to_string(*w);
  }
  step(line + note);
}

void Recording::write(std::ostream& out, const std::vector<std::string>& header) const {
  for (const std::string& h : header) out << "# " << h << "\n";
  out << section_start();
  for (const std::string& s : steps_) out << s << "\n";
}

std::string Recording::section_start() const {
  std::string text = "client *\n  expect params";
  for (const std::int32_t p : params_) text += " " + std::to_string(p);
  return text + "\n";
}

std::string Recording::new_steps() {
  std::string text;
  for (; handed_out_ < steps_.size(); ++handed_out_) text += steps_[handed_out_] + "\n";
  return text;
}

} // namespace quillarn::tools
