#include "companion/engine.h"

#include <algorithm>
#include <functional>

#include "common/text.h"
#include "companion_side/mark.h"
#include "protocol/slot.h"

namespace quillarn::tools {

namespace pr = quillarn::protocol;

namespace {
// A scenario's group or "taken" that the host has not taken yet is looked at
// again after kFirstRetry, the default answers' after their interval, then
// twice as late each time, up to an eighth of the time after which the
// client is forgotten (7.5 s for a minute), never less than the interval. A
// host that left costs next to nothing, one that is slow gets its group soon
// after it takes the last one: at most as late again as it was away.
constexpr std::chrono::milliseconds kFirstRetry{1};
constexpr unsigned kLongestRetryPart = 8;
std::string duration_text(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}
// Wrapping arithmetic: parameters are the host's, any value is fine.
std::int32_t wrap(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }
} // namespace

Engine::Engine(void* base, std::size_t capacity, const Scenario* scenario, std::chrono::milliseconds interval, Log log,
               bool strict, Clock::duration forget_after)
    : base_(base), capacity_(capacity), scenario_(scenario), interval_(interval), logging_(static_cast<bool>(log)),
      log_(logging_ ? log : [](const std::string&) {}), strict_(strict), forget_after_(forget_after), limit_(std::move(log)),
      served_(capacity, false) {}

void Engine::attach(std::int64_t client, Clock::time_point now) {
  if (client < 1 || static_cast<std::uint64_t>(client) > capacity_) {
    limit_.line(LogKind::ignored, now, [&] {
      return "ignored an attach message for client " + std::to_string(client) + ": the block has slots for clients 1 to " +
             std::to_string(capacity_);
    });
    return;
  }
  if (const pr::Word count = pr::read_word(*pr::client_count(base_)); client > count) {
    limit_.line(LogKind::ignored, now, [&] {
      return "ignored an attach message for client " + std::to_string(client) +
             ": no host has taken its slot (client count " + std::to_string(count) + ")";
    });
    return;
  }
  if (served_[static_cast<std::size_t>(client - 1)]) {
    limit_.line(LogKind::repeated, now, [&] {
      return "ignored a second attach message for client " + std::to_string(client) + ": its slot is served already";
    });
    return;
  }
  served_[static_cast<std::size_t>(client - 1)] = true;
  pr::Word* slot = pr::slot_words(base_, client - 1);
  Client c;
  for (std::size_t n = 0; n < c.params.size(); ++n) c.params[n] = pr::read_word(slot[pr::kFirstParamWord + n]);
  c.due = scenario_ != nullptr ? now : now + interval_;
  if (scenario_ == nullptr) c.info1 = wrap(client);
  if (logging_) {
    std::string line = "attach: client " + std::to_string(client) + " (slot " + std::to_string(client - 1) + ") parameters";
    for (const std::int32_t p : c.params) line += " " + std::to_string(p);
    log_(line);
  }
  c.answering = check_params(client, c);
  clients_.emplace(client, c);
  if (c.answering) {
    queue_.push_back({c.due, client});
    std::push_heap(queue_.begin(), queue_.end(), std::greater<>());
  }
}

bool Engine::check_params(std::int64_t number, const Client& c) {
  const Params* expected = scenario_ != nullptr ? scenario_->expected_params(number) : nullptr;
  if (expected == nullptr || *expected == c.params) return true;
  ++mismatches_;
  if (!logging_) return !strict_;
  std::string line = "client " + std::to_string(number) + ": " + (strict_ ? "error" : "warning") +
                     ": parameters differ from the expected ones:";
  const char* sep = " ";
  for (std::size_t n = 0; n < c.params.size(); ++n) {
    if ((*expected)[n] == c.params[n]) continue;
    line += sep + ("P" + std::to_string(n + 1)) + " expected " + std::to_string((*expected)[n]) + ", received " +
            std::to_string(c.params[n]);
    sep = "; ";
  }
  log_(line + (strict_ ? "; not answered" : "; answered anyway"));
  return !strict_;
}

Clock::time_point Engine::step(Clock::time_point now) {
  // Each turn taken is put back at most once, so the heap never grows here.
  bool forgot = false;
  while (!queue_.empty() && queue_.front().due <= now) {
    std::pop_heap(queue_.begin(), queue_.end(), std::greater<>());
    const std::int64_t number = queue_.back().number;
    queue_.pop_back();
    const auto it = clients_.find(number);
    Client& c = it->second;
    advance(number, c, now);
    if (c.answering) {
      queue_.push_back({c.due, number});
      std::push_heap(queue_.begin(), queue_.end(), std::greater<>());
    } else if (c.retired) {
      clients_.erase(it);
      forgot = true;
    }
  }
  // Memory held for hosts that are gone goes back once most of them are.
  if (forgot && queue_.capacity() > 1024 && queue_.size() < queue_.capacity() / 4) queue_.shrink_to_fit();
  limit_.flush(now);
  const Clock::time_point longest = now + std::chrono::milliseconds(50);
  return queue_.empty() ? longest : std::min(longest, queue_.front().due);
}

void Engine::advance(std::int64_t number, Client& c, Clock::time_point now) {
  while (c.answering && c.due <= now) {
    if (scenario_ == nullptr) {
      const Step s = default_step(c);
      if (!run_step(number, c, s, now)) break;
      c.due = now + interval_;
      continue;
    }
    const std::vector<Step>& steps = scenario_->steps_for(number);
    if (c.next_step >= steps.size()) {
      c.answering = false;
      log_("client " + std::to_string(number) + ": end of its steps, no more answers");
      break;
    }
    if (!run_step(number, c, steps[c.next_step], now)) break;
    ++c.next_step;
  }
}

void Engine::retry_later(std::int64_t number, Client& c, Clock::time_point now) {
  const Clock::duration first = scenario_ != nullptr ? Clock::duration(kFirstRetry) : Clock::duration(interval_);
  const Clock::duration longest = std::max<Clock::duration>(interval_, forget_after_ / kLongestRetryPart);
  if (c.retry == Clock::duration::zero()) c.untaken_since = now;
  if (now - c.untaken_since >= forget_after_) {
    // Gone, most likely: nothing more is offered, and the slot says so to
    // quillarn-inspect in words the library never reads.
    c.answering = false;
    c.retired = true;
    ++retired_;
    pr::Word* slot = pr::slot_words(base_, number - 1);
    pr::write_word(slot[companion_side::kRetiredWord], companion_side::kRetiredMark);
    limit_.line(LogKind::retired, now, [&] {
      return "client " + std::to_string(number) + ": retired: its host took nothing for " +
             duration_text(forget_after_) + " (--forget-after); no more answers";
    });
    return;
  }
  c.retry = c.retry == Clock::duration::zero() ? first : std::min(c.retry * 2, longest);
  c.due = now + c.retry;
}

Step Engine::default_step(const Client& c) const {
  // Group n (from 0) of a client: group 1 + n mod 3; integer j = P(j) + n·P(j+4);
  // decimals P(9) + n/100 and P(10) - n/100.
  const std::int64_t n = static_cast<std::int64_t>(c.sent);
  Step s{Step::Kind::group};
  s.group = static_cast<std::int32_t>(1 + c.sent % pr::kGroupCount);
  constexpr std::size_t ints = pr::kGroupIntegers;
  for (std::size_t j = 0; j < ints; ++j) s.values[j] = wrap(std::int64_t{c.params[j]} + n * c.params[j + ints]);
  s.values[ints] = wrap(std::int64_t{c.params[8]} * 100 + n);
  s.values[ints + 1] = wrap(std::int64_t{c.params[9]} * 100 - n);
  return s;
}

bool Engine::run_step(std::int64_t number, Client& c, const Step& s, Clock::time_point now) {
  const auto who = [number] { return "client " + std::to_string(number) + ": "; }; // only for a line logged
  switch (s.kind) {
    case Step::Kind::group:
      // The status goes before the first group's ready word: a host that takes
      // group 1 reads this 24 or a status stored since. The word is the
      // block's, so that may be the marker of a host that attached meanwhile;
      // each host's marker comes before its own 24, so the word settles on 24.
      if (scenario_ == nullptr && c.sent == 0 && !c.status_written) {
        pr::write_word(*pr::status_word(base_), pr::kStatusVerified);
        log_(who() + "status " + std::to_string(pr::kStatusVerified));
        c.status_written = true;
      }
      if (!send_group(number, c, static_cast<std::uint32_t>(s.group), s.values)) {
        retry_later(number, c, now);
        return false;
      }
      c.retry = Clock::duration::zero();
      return true;
    case Step::Kind::info:
      c.info1 = s.values[0];
      c.info2 = s.values[1];
      return true;
    case Step::Kind::low:
      c.low = s.values[0];
      return true;
    case Step::Kind::status:
      pr::write_word(*pr::status_word(base_), s.values[0]);
      log_(who() + "status " + std::to_string(s.values[0]));
      return true;
    case Step::Kind::taken:
      if (pr::peek_word(pr::slot_words(base_, number - 1)[pr::kReadyWord]) != 0) {
        retry_later(number, c, now);
        return false;
      }
      c.retry = Clock::duration::zero();
      return true;
    case Step::Kind::wait:
      // From when this step came due, not from when the loop got to it, so a
      // recording's waits do not drift by the loop's lateness; never before
      // now, so after a long stall a repeated section does not run in a burst.
      c.due = std::max(c.due + std::chrono::milliseconds(s.values[0]), now);
      ++c.next_step; // the wait is done once its time has come
      return false;
    case Step::Kind::stop:
      c.answering = false;
      log_(who() + "stopped answering");
      return true;
    case Step::Kind::repeat:
      c.next_step = static_cast<std::size_t>(-1); // step() moves on to 0
      return true;
  }
  return true;
}

bool Engine::send_group(std::int64_t number, Client& c, std::uint32_t g, const std::int32_t* values) {
  pr::Group group{};
  for (std::size_t j = 0; j < pr::kGroupIntegers; ++j) group.integers[j] = values[j];
  for (std::size_t d = 0; d < pr::kGroupDecimals; ++d) group.hundredths[d] = values[pr::kGroupIntegers + d];
  const std::int32_t info2 = scenario_ == nullptr ? wrap(static_cast<std::int64_t>(c.sent)) : c.info2;
  if (!pr::publish_group(pr::slot_words(base_, number - 1), g, group, c.info1, info2, static_cast<std::uint32_t>(c.low)))
    return false;
  ++c.sent;
  ++groups_;
  if (!logging_) return true;
  std::string line = "client " + std::to_string(number) + ": group " + std::to_string(g) + " integers";
  for (std::size_t j = 0; j < pr::kGroupIntegers; ++j) line += " " + std::to_string(group.integers[j]);
  line += " decimals";
  for (std::size_t d = 0; d < pr::kGroupDecimals; ++d) line += " " + format_hundredths(group.hundredths[d]);
  line += " info " + std::to_string(c.info1) + " " + std::to_string(info2);
  log_(line);
  return true;
}

} // namespace quillarn::tools
