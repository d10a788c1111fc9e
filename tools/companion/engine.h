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

#include "companion/scenario.h"

namespace quillarn::tools {

using Clock = std::chrono::steady_clock;

class Engine {
 public:
  using Log = std::function<void(const std::string&)>;

  // scenario null: the default answers, a group every interval cycling 1, 2, 3.
  // log empty: no line is built at all (the companion's --quiet).
  // strict: a host whose parameters differ from its section's "expect params"
  // is not answered (otherwise it is answered after a warning).
  Engine(void* base, std::size_t capacity, const Scenario* scenario, std::chrono::milliseconds interval, Log log,
         bool strict = false);

  // A "WM_MSG1" arrived with this lParam. The number comes from outside, so it
  // is checked against the block before any slot is touched: one past the
  // block's client count (no host took that slot) or one already served is
  // ignored.
  void attach(std::int64_t client, Clock::time_point now);

  // Does whatever is due, visiting only the clients that are due, and
  // allocates nothing unless it writes a group or a log line; returns when to
  // call again at the latest.
  Clock::time_point step(Clock::time_point now);

  std::size_t clients() const { return clients_.size(); }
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
    // doubles while the host takes nothing (it may have left), up to a limit.
    Clock::duration retry{0};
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
  // The host has not taken the last group yet: when to look again.
  void retry_later(Client& c, Clock::time_point now);

  void* base_;
  std::size_t capacity_;
  const Scenario* scenario_;
  std::chrono::milliseconds interval_;
  bool logging_;
  Log log_;
  bool strict_;
  std::map<std::int64_t, Client> clients_;
  std::vector<Turn> queue_;
  std::uint64_t groups_ = 0;
  std::uint64_t mismatches_ = 0;
};

} // namespace quillarn::tools
