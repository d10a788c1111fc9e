// The emulator's answers: one state per attached client, advanced by step().
// Platform-free; main.cpp brings the window, the block and the clock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/log_limit.h"
#include "companion/scenario.h"

namespace quillarn::tools {

using Clock = std::chrono::steady_clock;

class Engine {
 public:
  using Log = std::function<void(const std::string&)>;

  static constexpr Clock::duration kForgetAfter = std::chrono::minutes(1);

  // scenario null: the default answers, a group every interval cycling 1, 2, 3.
  // log empty: no line is built at all (the companion's --quiet).
  // strict: a host whose parameters differ from its section's "expect params"
  // is not answered (otherwise it is answered after a warning).
  // forget_after: a client whose host has taken nothing offered to it for
  // that long is retired (its host is taken to be gone): no more answers, its
  // state freed, its slot marked so that quillarn-inspect can tell.
  Engine(void* base, std::size_t capacity, const Scenario* scenario, std::chrono::milliseconds interval, Log log,
         bool strict = false, Clock::duration forget_after = kForgetAfter);

  // A "WM_MSG1" arrived with this lParam. The number comes from outside, so it
  // is checked against the block before any slot is touched: one past the
  // block's client count (no host took that slot) or one already served is
  // ignored.
  void attach(std::int64_t client, Clock::time_point now);

  // Does whatever is due, visiting only the clients that are due, and
  // allocates nothing unless it writes a group or a log line; returns when to
  // call again at the latest.
  Clock::time_point step(Clock::time_point now);

  // Clients served, retired ones included.
  std::size_t clients() const { return clients_.size() + retired_; }
  // Clients retired because their hosts took nothing for forget_after.
  std::uint64_t retired() const { return retired_; }
  // A line of a kind an outsider can flood the log with, summarised past a
  // few a second; text is called only for a line written.
  template <class Text>
  void log_limited(LogKind kind, Clock::time_point now, Text&& text) {
    limit_.line(kind, now, std::forward<Text>(text));
  }
  // Says what the limit held back, before the log ends.
  void flush_log() { limit_.flush_all(); }
  std::uint64_t groups_written() const { return groups_; }
  // Attaches whose parameters differed from what their section expects.
  std::uint64_t mismatches() const { return mismatches_; }

 private:
  struct Client {
    Params params{};
    std::size_t next_step = 0;
    std::uint64_t sent = 0;
    Clock::time_point due;
    std::int32_t info1 = 0, info2 = 0, low = 0;
    bool answering = true;
    bool status_written = false; // the default answers' status 24
    // How long to wait before offering again what the host has not taken: it
    // doubles while the host takes nothing (it may have left), up to a limit;
    // back to nothing once it takes.
    Clock::duration retry{0};
    Clock::time_point untaken_since{}; // when that began
    bool retired = false;              // forgotten: its host took nothing for forget_after
  };
  // A client's next turn; queue_ is a min-heap of them, one per answering client.
  struct Turn {
    Clock::time_point due;
    std::int64_t number;
    bool operator>(const Turn& o) const { return due > o.due; }
  };

  // true when the step is done; false to try it again later (host still busy).
  bool run_step(std::int64_t number, Client& c, const Step& s, Clock::time_point now);
  bool send_group(std::int64_t number, Client& c, std::uint32_t g, const std::int32_t* values);
  Step default_step(const Client& c) const;
  // false when the parameters differ from the section's and the mismatch is fatal.
  bool check_params(std::int64_t number, const Client& c);
  // Runs what is due for one client.
  void advance(std::int64_t number, Client& c, Clock::time_point now);
  // The host has not taken the last group yet: when to look again; or retires
  // the client when the host has taken nothing for forget_after.
  void retry_later(std::int64_t number, Client& c, Clock::time_point now);

  void* base_;
  std::size_t capacity_;
  const Scenario* scenario_;
  std::chrono::milliseconds interval_;
  bool logging_;
  Log log_;
  bool strict_;
  Clock::duration forget_after_;
  LogLimit limit_;
  std::map<std::int64_t, Client> clients_; // those not retired
  std::vector<bool> served_;               // by client number - 1, retired ones too
  std::uint64_t retired_ = 0;
  std::vector<Turn> queue_;
  std::uint64_t groups_ = 0;
  std::uint64_t mismatches_ = 0;
};

} // namespace quillarn::tools
