// The emulator's answers, step by step against memory laid out as a block: default
// answers, scenario steps, waits and the parameters it expects.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "companion/engine.h"
#include "common/log_limit.h"
#include "companion/scenario.h"
#include "companion_side/mark.h"
#include "protocol/slot.h"

// Every allocation of this program counted, so that a step can be held to none;
// out of line, so that no caller sees malloc's memory handed to delete.
std::atomic<long> g_allocations{0};
__attribute__((noinline)) void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace pr = quillarn::protocol;
namespace qt = quillarn::tools;
namespace cs = quillarn::companion_side;
using namespace std::chrono_literals;

qt::ParseResult parse(const std::string& text) {
  std::istringstream in(text);
  return qt::parse_scenario(in, "s.txt");
}

// Memory laid out as a block, with the companion's log captured.
class EngineFixture : public testing::Test {
 protected:
  static constexpr std::size_t kCapacity = 4;
  EngineFixture() : words(pr::block_bytes(kCapacity + 1) / 4, 0) {}

  void make(const qt::Scenario* scenario, bool strict = false) {
    engine = std::make_unique<qt::Engine>(
        base(), kCapacity, scenario, 10ms, [this](const std::string& l) { log.push_back(l); }, strict);
  }
  void* base() { return words.data(); }
  pr::Word* slot(std::int64_t client) { return pr::slot_words(base(), client - 1); }
  // As FZPO does: the slot taken in the client count, its parameters, the post.
  void host_attaches(std::int64_t client, std::int32_t first_param) {
    std::int32_t& count = *pr::client_count(base());
    count = std::max(count, static_cast<std::int32_t>(client));
    for (std::size_t n = 0; n < pr::kParamCount; ++n)
      slot(client)[pr::kFirstParamWord + n] = first_param + static_cast<std::int32_t>(n);
    engine->attach(client, t0);
  }
  // What a host's poll would do to the slot: take the group, clear the ready word.
  std::int32_t take(std::int64_t client) { return std::exchange(slot(client)[pr::kReadyWord], 0); }

  std::vector<std::int32_t> words;
  std::vector<std::string> log;
  std::unique_ptr<qt::Engine> engine;
  qt::Clock::time_point t0 = qt::Clock::now();
};

TEST_F(EngineFixture, DefaultAnswersCycleGroupsAndWaitForTheHost) {
  make(nullptr);
  host_attaches(2, 10); // parameters 10..19
  engine->step(t0);
  EXPECT_EQ(slot(2)[0], 0) << "the first answer comes one interval after the attach";

  engine->step(t0 + 10ms);
  EXPECT_EQ(slot(2)[0], 8);
  const std::size_t g1 = pr::group_word(1);
  EXPECT_EQ(std::vector<int>(&slot(2)[g1], &slot(2)[g1 + 6]), (std::vector<int>{10, 11, 12, 13, 1800, 1900}));
  EXPECT_EQ(slot(2)[1], 2);
  EXPECT_EQ(slot(2)[2], 0);
  EXPECT_EQ(*pr::status_word(base()), 24);

  engine->step(t0 + 20ms);
  EXPECT_EQ(engine->groups_written(), 1u) << "no new group while the host has not taken the last one";
  EXPECT_EQ(take(2), 8);
  engine->step(t0 + 29ms);
  EXPECT_EQ(slot(2)[0], 0) << "offered again no sooner than an interval after the last look";
  engine->step(t0 + 30ms);
  EXPECT_EQ(slot(2)[0], 16);
  const std::size_t g2 = pr::group_word(2);
  EXPECT_EQ(std::vector<int>(&slot(2)[g2], &slot(2)[g2 + 6]), (std::vector<int>{24, 26, 28, 30, 1801, 1899}));
  EXPECT_EQ(slot(2)[2], 1);
  take(2);
  engine->step(t0 + 40ms);
  EXPECT_EQ(take(2), 24);
  EXPECT_EQ(slot(1)[0], 0) << "other slots are left alone";
}

// The companion logs a group once its ready word is set: whatever the status
// word holds then is what a host polling at that moment sees with the group.
TEST_F(EngineFixture, TheFirstGroupComesWithStatus24WhateverThePollsTiming) {
  std::vector<std::pair<std::int32_t, std::int32_t>> seen; // (ready, status) as each group was logged
  engine = std::make_unique<qt::Engine>(base(), kCapacity, nullptr, 10ms, [this, &seen](const std::string& l) {
    if (l.find(": group ") != std::string::npos) seen.emplace_back(slot(1)[pr::kReadyWord], *pr::status_word(base()));
  });
  *pr::status_word(base()) = 0x7FFFFFFE; // FZPO's marker
  host_attaches(1, 1);
  engine->step(t0 + 10ms);
  take(1);
  engine->step(t0 + 20ms);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(8, 24)) << "the status is written before the first group's ready word";
  EXPECT_EQ(seen[1], std::make_pair(16, 24));
}

// A replay writes only the status steps its scenario holds: no 24 of its own
// before the first group, which would hide the status the recorder saw.
TEST_F(EngineFixture, AScenarioSFirstGroupComesWithoutAStatusOfItsOwn) {
  const qt::ParseResult r = parse("group 1 1 2 3 4 5 6\nwait 5\nstatus -3\ngroup 2 1 2 3 4 5 6\n");
  ASSERT_TRUE(r.ok) << r.error;
  make(&r.scenario);
  *pr::status_word(base()) = 0x7FFFFFFE; // FZPO's marker
  host_attaches(1, 1);
  engine->step(t0);
  EXPECT_EQ(slot(1)[pr::kReadyWord], 8);
  EXPECT_EQ(*pr::status_word(base()), 0x7FFFFFFE) << "the replay wrote a status the scenario does not hold";
  take(1);
  engine->step(t0 + 10ms);
  EXPECT_EQ(slot(1)[pr::kReadyWord], 16);
  EXPECT_EQ(*pr::status_word(base()), -3);
}

TEST_F(EngineFixture, AttachNumbersOutsideTheBlockAreIgnored) {
  make(nullptr);
  const std::vector<std::int32_t> before = words;
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{kCapacity + 1}, std::int64_t{1} << 40})
    engine->attach(bad, t0);
  engine->step(t0 + 1s);
  EXPECT_EQ(words, before);
  EXPECT_EQ(engine->clients(), 0u);
  EXPECT_EQ(log.size(), 4u);
}

// An attach for a slot no host has taken (a message posted long ago, or made
// up) or for a client already served is ignored: the slot stays as it is, so
// the host that takes it next gets its own answers, not a ghost's.
TEST_F(EngineFixture, GhostAndRepeatedAttachesAreIgnored) {
  make(nullptr);
  host_attaches(1, 10);
  engine->attach(3, t0); // the count says 1: slot 2 was never taken
  engine->step(t0 + 10ms);
  EXPECT_EQ(slot(1)[0], 8);
  EXPECT_EQ(slot(3)[0], 0) << "a ghost's group";
  take(1);
  host_attaches(1, 50); // the same number again: not started over
  engine->step(t0 + 20ms);
  EXPECT_EQ(slot(1)[0], 16) << "client 1 goes on with group 2";
  EXPECT_EQ(slot(1)[pr::group_word(2)], 10 + 14) << "from its first parameters";
  EXPECT_EQ(engine->clients(), 1u);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("ignored", 0) == 0; }), 2);
}

// Hosts that left (their last group never taken) cost next to nothing: the
// loop is woken no faster than its longest wait once they stopped taking, and
// a host attaching among them is answered one interval after it attaches.
TEST_F(EngineFixture, HostsThatLeftCostNothing) {
  constexpr std::int64_t kLeft = 300;
  words.assign(pr::block_bytes(kLeft + 1) / 4, 0);
  engine = std::make_unique<qt::Engine>(base(), kLeft + 1, nullptr, 10ms, [](const std::string&) {});
  for (std::int64_t c = 1; c <= kLeft; ++c) host_attaches(c, 0);
  int wakes = 0;
  qt::Clock::time_point now = t0;
  for (; now < t0 + 10s; ++wakes) now = std::max(engine->step(now), now + 1ms);
  EXPECT_EQ(engine->groups_written(), static_cast<std::uint64_t>(kLeft)) << "one group each, never taken";
  EXPECT_LT(wakes, 400) << "the loop woke every millisecond for hosts that left";
  host_attaches(kLeft + 1, 0);
  engine->step(now + 10ms);
  EXPECT_EQ(slot(kLeft + 1)[0], 8) << "a new host waited behind those that left";
}

// A host that never takes its group is retired once forget_after has passed
// since it was first offered again: the slot is marked, the client is named
// once, nothing is offered to it again, and an attach repeated for it stays
// ignored; hosts that take, or come back before the limit, never are.
TEST_F(EngineFixture, HostsThatTakeNothingAreRetiredOnce) {
  engine = std::make_unique<qt::Engine>(base(), kCapacity, nullptr, 10ms,
                                        [this](const std::string& l) { log.push_back(l); }, false, 1s);
  host_attaches(1, 10); // takes nothing
  host_attaches(2, 20); // takes every group
  host_attaches(3, 30); // away for 0.9 s, twice
  qt::Clock::time_point now = t0;
  for (; now < t0 + 3s; now += 1ms) {
    engine->step(now);
    if (slot(2)[0] != 0) take(2);
    const auto away = (now - t0) % 1000ms;
    if (away >= 900ms && slot(3)[0] != 0) take(3);
  }
  EXPECT_EQ(engine->retired(), 1u);
  EXPECT_EQ(slot(1)[cs::kRetiredWord], cs::kRetiredMark);
  EXPECT_EQ(slot(2)[cs::kRetiredWord], 0);
  EXPECT_EQ(slot(3)[cs::kRetiredWord], 0) << "a host that came back within the limit was forgotten";
  const auto named = std::count_if(log.begin(), log.end(), [](const std::string& l) {
    return l.rfind("client 1: retired: its host took nothing for 1 s (--forget-after)", 0) == 0;
  });
  EXPECT_EQ(named, 1);
  // Its group taken now, nothing more comes, and a repeated attach starts nothing.
  take(1);
  host_attaches(1, 10);
  for (const auto end = now + 1s; now < end; now += 5ms) engine->step(now);
  EXPECT_EQ(slot(1)[0], 0) << "a retired client was answered again";
  EXPECT_EQ(engine->clients(), 3u);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.find("client 1: retired") != std::string::npos; }), 1);
}

// The back-off for a group not taken grows past a second (an eighth of the
// time after which a client is forgotten), and starts again from the first
// retry once the host takes: a host that was away long and came back gets
// its groups at the interval again, not at the long back-off.
TEST_F(EngineFixture, TheBackOffGrowsWhileNothingIsTakenAndStartsOverOnceItIs) {
  engine = std::make_unique<qt::Engine>(base(), kCapacity, nullptr, 10ms,
                                        [this](const std::string& l) { log.push_back(l); }, false, 60s);
  host_attaches(1, 10);
  qt::Clock::time_point now = t0;
  for (; now < t0 + 30s; now += 1ms) engine->step(now);
  ASSERT_EQ(engine->groups_written(), 1u);
  take(1); // back after 30 s
  const qt::Clock::time_point back = now;
  for (; slot(1)[0] == 0 && now < back + 20s; now += 1ms) engine->step(now);
  EXPECT_GT(now - back, 1s) << "the back-off stopped at a second";
  EXPECT_LE(now - back, 7500ms + 10ms) << "the back-off went past an eighth of --forget-after";
  // Taken a little late (one retry): the next group after the interval, and one retry.
  const qt::Clock::time_point second = now;
  for (; now < second + 15ms; now += 1ms) engine->step(now);
  take(1);
  for (; slot(1)[0] == 0 && now < second + 10s; now += 1ms) engine->step(now);
  EXPECT_LE(now - second, 40ms) << "the back-off was not started over when the host took its group";
}

// Lines an outsider can make as many of as it likes: three a second of each
// kind, then one line counting the rest once that second is over; the text
// of a line held back is never even made.
TEST(LogLimit, ThreeLinesASecondOfEachKindAndOneCountingTheRest) {
  std::vector<std::string> out;
  qt::LogLimit limit([&out](const std::string& l) { out.push_back(l); });
  const qt::Clock::time_point t = qt::Clock::now();
  int made = 0;
  for (int i = 0; i < 1000; ++i) {
    limit.line(qt::LogKind::ignored, t + i * 500us, [&] { return "ignored " + std::to_string(++made); });
    if (i < 5) limit.line(qt::LogKind::repeated, t + i * 1ms, [&] { return "repeated " + std::to_string(++made); });
  }
  EXPECT_EQ(made, 6) << "texts made for lines held back";
  limit.flush(t + 999ms);
  EXPECT_EQ(out.size(), 6u) << "a summary before the second was over";
  limit.flush(t + 1s);
  limit.flush(t + 2s);
  limit.line(qt::LogKind::ignored, t + 2s, [] { return std::string("ignored later"); });
  limit.line(qt::LogKind::malformed, t + 2s, [] { return std::string("malformed"); });
  limit.flush_all();
  const std::vector<std::string> expected = {
      "ignored 1", "repeated 2", "ignored 3", "repeated 4", "ignored 5", "repeated 6",
      "and 997 more ignored attach messages in the last second", "and 2 more repeated attach messages in the last second",
      "ignored later", "malformed"};
  EXPECT_EQ(out, expected);
}

// The emulator's log under a flood of ignored and repeated attaches stays
// a few lines a second.
TEST_F(EngineFixture, AFloodOfIgnoredAndRepeatedAttachesLogsAFewLines) {
  make(nullptr);
  host_attaches(1, 10);
  const std::size_t before = log.size();
  std::size_t bytes = 0;
  for (int i = 0; i < 100000; ++i) {
    const qt::Clock::time_point now = t0 + i * 20us; // two seconds
    engine->attach(i % 2 == 0 ? 1 : 3, now);
    engine->step(now);
  }
  engine->flush_log();
  std::size_t lines = 0;
  for (std::size_t i = before; i < log.size(); ++i) {
    if (log[i].rfind("client 1: ", 0) == 0) continue; // its group and status
    ++lines;
    bytes += log[i].size() + 1;
  }
  EXPECT_LE(lines, 2u * 2u * 4u) << "lines for 100000 attaches in two seconds: two kinds, two seconds, 3 + 1 each";
  EXPECT_LT(bytes, 2000u);
}

// A step that writes no group and no log line allocates nothing: the loop runs
// it for every wake, for as many clients as the block holds.
TEST_F(EngineFixture, AStepThatWritesNothingAllocatesNothing) {
  constexpr std::int64_t kClients = 64;
  words.assign(pr::block_bytes(kClients + 1) / 4, 0);
  // Never forgotten in the 100 s the steps can span: retiring one writes a line.
  engine = std::make_unique<qt::Engine>(base(), kClients, nullptr, 10ms,
                                        [this](const std::string& l) { log.push_back(l); }, false, 1h);
  for (std::int64_t c = 1; c <= kClients; ++c) host_attaches(c, 0);
  qt::Clock::time_point now = engine->step(t0 + 10ms); // each client's first group, none taken
  ASSERT_EQ(engine->groups_written(), static_cast<std::uint64_t>(kClients));
  const std::size_t lines = log.size();
  log.reserve(lines + 16);
  const long before = g_allocations.load();
  for (int i = 0; i < 2000; ++i) now = std::max(engine->step(now), now + 1ms); // nothing is taken, so nothing is written
  const long made = g_allocations.load() - before;
  ASSERT_EQ(engine->groups_written(), static_cast<std::uint64_t>(kClients));
  ASSERT_EQ(log.size(), lines);
  EXPECT_EQ(made, 0) << "allocations in 2000 steps that wrote nothing";
}

// Without a log (the companion's --quiet) no line is built: groups written to
// hosts that take each one allocate nothing.
TEST_F(EngineFixture, WithoutALogWritingGroupsAllocatesNothing) {
  constexpr std::int64_t kClients = 64;
  words.assign(pr::block_bytes(kClients + 1) / 4, 0);
  engine = std::make_unique<qt::Engine>(base(), kClients, nullptr, 10ms, qt::Engine::Log{});
  for (std::int64_t c = 1; c <= kClients; ++c) host_attaches(c, 0);
  qt::Clock::time_point now = engine->step(t0 + 10ms);
  ASSERT_EQ(engine->groups_written(), static_cast<std::uint64_t>(kClients));
  const long before = g_allocations.load();
  for (int i = 0; i < 200; ++i) {
    for (std::int64_t c = 1; c <= kClients; ++c) take(c);
    now = std::max(engine->step(now + 10ms), now + 10ms);
  }
  const long made = g_allocations.load() - before;
  ASSERT_EQ(engine->groups_written(), static_cast<std::uint64_t>(kClients) * 201);
  EXPECT_EQ(made, 0) << "allocations writing " << kClients * 200 << " groups with no log";
}

TEST_F(EngineFixture, ScenarioStepsRunInOrder) {
  const qt::ParseResult r = parse(
      "client 1\n"
      "info 7 8\nlow 5\ngroup 3 1 2 3 4 150 -275\nstatus 99\nwait 20\n"
      "group 9 0 0 0 0 0 0\n"
      "stop\n");
  ASSERT_TRUE(r.ok) << r.error;
  make(&r.scenario);
  host_attaches(1, 0);
  host_attaches(2, 0); // no section and no "client *": never answered
  engine->step(t0);
  EXPECT_EQ(slot(1)[0], 8 * 3 + 5);
  const std::size_t g3 = pr::group_word(3);
  EXPECT_EQ(std::vector<int>(&slot(1)[g3], &slot(1)[g3 + 6]), (std::vector<int>{1, 2, 3, 4, 150, -275}));
  EXPECT_EQ(slot(1)[1], 7);
  EXPECT_EQ(slot(1)[2], 8);
  EXPECT_EQ(*pr::status_word(base()), 99);

  take(1);
  engine->step(t0 + 19ms);
  EXPECT_EQ(slot(1)[0], 0) << "still waiting";
  const std::vector<std::int32_t> before = words;
  engine->step(t0 + 20ms);
  EXPECT_EQ(slot(1)[0], 8 * 9 + 5) << "a group past the third sends its ready value only";
  take(1);
  EXPECT_EQ(words, before);
  engine->step(t0 + 1s);
  EXPECT_EQ(slot(1)[0], 0) << "stopped";
  EXPECT_EQ(slot(2)[0], 0);
}

TEST_F(EngineFixture, TakenHoldsBackTheStatusUntilTheHostHasTheGroup) {
  const qt::ParseResult r = parse(
      "status 24\ngroup 1 1 2 3 4 5 6\ntaken\nstatus 99\ngroup 2 7 8 9 10 11 12\ntaken\nstatus -7\n");
  ASSERT_TRUE(r.ok) << r.error;
  make(&r.scenario);
  host_attaches(1, 0);
  engine->step(t0);
  EXPECT_EQ(slot(1)[0], 8);
  engine->step(t0 + 100ms);
  EXPECT_EQ(*pr::status_word(base()), 24) << "group 1 not taken yet: the status must wait";
  EXPECT_EQ(take(1), 8);
  engine->step(t0 + 102ms); // looked again 2 ms after the last look
  EXPECT_EQ(*pr::status_word(base()), 99);
  EXPECT_EQ(slot(1)[0], 16);
  EXPECT_EQ(take(1), 16);
  engine->step(t0 + 103ms);
  EXPECT_EQ(*pr::status_word(base()), -7);
  EXPECT_EQ(engine->groups_written(), 2u);
}

TEST_F(EngineFixture, WaitsCountFromWhenTheyCameDue) {
  const qt::ParseResult r = parse("wait 10\ngroup 1 1 2 3 4 5 6\nwait 10\ngroup 2 1 2 3 4 5 6\n");
  ASSERT_TRUE(r.ok) << r.error;
  make(&r.scenario);
  host_attaches(1, 0);
  engine->step(t0);
  EXPECT_EQ(slot(1)[0], 0);
  engine->step(t0 + 15ms); // a late loop
  EXPECT_EQ(take(1), 8);
  engine->step(t0 + 20ms);
  EXPECT_EQ(slot(1)[0], 16) << "the second wait ends 20 ms after the attach, not 10 ms after the late loop";
}

TEST_F(EngineFixture, AStallDoesNotMakeARepeatedSectionBurst) {
  const qt::ParseResult r = parse("status 1\nwait 10\nstatus 2\nwait 10\nrepeat\n");
  ASSERT_TRUE(r.ok) << r.error;
  make(&r.scenario);
  host_attaches(1, 0);
  engine->step(t0);
  const auto logged = [&] {
    return std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.find(": status ") != std::string::npos; });
  };
  EXPECT_EQ(logged(), 1);
  // 100 ms late, however often the loop looks: the step that came due and one
  // round after it run, not the nine rounds missed.
  for (int i = 0; i < 20; ++i) engine->step(t0 + 100ms);
  EXPECT_EQ(logged(), 3) << "status 2, then status 1 of the next round, then a wait from now";
  engine->step(t0 + 110ms);
  EXPECT_EQ(logged(), 4);
}

struct ParamsCase {
  const char* name;
  bool strict;
  std::int32_t first_param; // the host attaches with first_param .. first_param + 9
  bool answered;
  const char* log_line;     // expected log line after the attach line; "" for none
};

void PrintTo(const ParamsCase& c, std::ostream* os) { *os << c.name; }

class ExpectedParams : public EngineFixture, public testing::WithParamInterface<ParamsCase> {};

TEST_P(ExpectedParams, MismatchWarnsOrWithholdsTheAnswers) {
  const ParamsCase& c = GetParam();
  const qt::ParseResult r = parse("client *\nexpect params 1 2 3 4 5 6 7 8 9 10\ngroup 1 1 2 3 4 5 6\n");
  ASSERT_TRUE(r.ok) << r.error;
  make(&r.scenario, c.strict);
  host_attaches(1, c.first_param);
  engine->step(t0);
  EXPECT_EQ(slot(1)[0], c.answered ? 8 : 0);
  EXPECT_EQ(engine->mismatches(), c.first_param == 1 ? 0u : 1u);
  ASSERT_GE(log.size(), 2u);
  if (*c.log_line != '\0') {
    EXPECT_EQ(log[1], c.log_line);
  }
  const bool logged_group = std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.rfind("client 1: group 1", 0) == 0; });
  EXPECT_EQ(logged_group, c.answered);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExpectedParams,
    testing::Values(
        ParamsCase{"SameStrict", true, 1, true, ""},
        ParamsCase{"SameLenient", false, 1, true, ""},
        ParamsCase{"DifferentStrict", true, 2, false,
                   "client 1: error: parameters differ from the expected ones: P1 expected 1, received 2; P2 expected "
                   "2, received 3; P3 expected 3, received 4; P4 expected 4, received 5; P5 expected 5, received 6; "
                   "P6 expected 6, received 7; P7 expected 7, received 8; P8 expected 8, received 9; P9 expected 9, "
                   "received 10; P10 expected 10, received 11; not answered"},
        ParamsCase{"DifferentLenient", false, -2147483647, true,
                   "client 1: warning: parameters differ from the expected ones: P1 expected 1, received -2147483647; "
                   "P2 expected 2, received -2147483646; P3 expected 3, received -2147483645; P4 expected 4, received "
                   "-2147483644; P5 expected 5, received -2147483643; P6 expected 6, received -2147483642; P7 expected "
                   "7, received -2147483641; P8 expected 8, received -2147483640; P9 expected 9, received -2147483639; "
                   "P10 expected 10, received -2147483638; answered anyway"}),
    [](const testing::TestParamInfo<ParamsCase>& i) { return std::string(i.param.name); });

TEST_F(EngineFixture, OnlyTheDifferingParameterIsNamed) {
  const qt::ParseResult r = parse("client 2\nexpect params 0 1 2 3 4 5 6 7 8 9\ngroup 1 1 2 3 4 5 6\n");
  ASSERT_TRUE(r.ok) << r.error;
  make(&r.scenario, true);
  host_attaches(3, 0); // no section, no "client *": nothing expected, nothing answered
  for (std::size_t n = 0; n < pr::kParamCount; ++n) slot(2)[pr::kFirstParamWord + n] = static_cast<int>(n);
  slot(2)[pr::kFirstParamWord + 6] = -6;
  engine->attach(2, t0);
  engine->step(t0);
  EXPECT_EQ(slot(2)[0], 0);
  EXPECT_EQ(engine->mismatches(), 1u);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "client 2: error: parameters differ from the expected ones: P7 expected 6, received -6; not answered"),
            log.end());
}

} // namespace
