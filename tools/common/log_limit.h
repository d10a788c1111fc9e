// A log that floods no one: lines of one kind past a few in a second are
// counted, not written, and said as one line ("and N more ... in the last
// second") once that second is over. Platform-free.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quillarn::tools {

// The kinds of line an outsider can make as many of as it likes.
enum class LogKind : unsigned {
  ignored,   // an attach message for no slot a host took
  repeated,  // a second attach message for a client served already
  malformed, // bytes in the window's queue that were no message
  retired,   // a client forgotten: its host took nothing for too long
};

class LogLimit {
 public:
  using Clock = std::chrono::steady_clock;
  using Log = std::function<void(const std::string&)>;
  static constexpr unsigned kLinesPerWindow = 3;
  static constexpr Clock::duration kWindow = std::chrono::seconds(1);

  explicit LogLimit(Log log) : log_(std::move(log)) {}

  // Writes the line `text` makes, unless its kind had its lines in this
  // window already: then only counts it (text is not even called). An empty
  // log (quiet) makes and counts nothing.
  template <class Text>
  void line(LogKind kind, Clock::time_point now, Text&& text) {
    if (!log_) return;
    Window& w = window(kind, now);
    if (w.written < kLinesPerWindow) {
      ++w.written;
      log_(text());
    } else {
      ++w.held;
    }
  }
  // Says what was held back in windows that are over by now; allocates only
  // when it writes.
  void flush(Clock::time_point now);
  // Says what was held back, windows over or not (before the log ends).
  void flush_all();

 private:
  struct Window {
    Clock::time_point start{};
    unsigned written = 0;
    std::uint64_t held = 0;
  };
  Window& window(LogKind kind, Clock::time_point now);
  void say_held(LogKind kind, Window& w);

  Log log_;
  std::array<Window, 4> windows_{};
};

} // namespace quillarn::tools
