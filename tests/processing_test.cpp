// Processing on plain memory laid out as a slot, through the loaded library.
#include <algorithm>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

constexpr std::int32_t kGuard = -777;
constexpr double kGuardD = 99.5;

// Host arrays with guard words on both sides, and a slot between guard words.
struct Poll {
  struct Host {
    std::int32_t before[8];
    Tql ql;
    std::int32_t after[8];
    double before_d[4];
    Tql2 ql2;
    double after_d[4];
    std::int32_t tsig;
  } host, expect;
  alignas(64) std::int32_t memory[8 + 40 + 8];
  std::int32_t* slot = memory + 8;
  std::int32_t status = 0;

  Poll() {
    for (auto* h : {&host, &expect}) {
      std::fill(std::begin(h->before), std::end(h->before), kGuard);
      std::fill(std::begin(h->ql), std::end(h->ql), kGuard);
      std::fill(std::begin(h->after), std::end(h->after), kGuard);
      std::fill(std::begin(h->before_d), std::end(h->before_d), kGuardD);
      std::fill(std::begin(h->ql2), std::end(h->ql2), kGuardD);
      std::fill(std::begin(h->after_d), std::end(h->after_d), kGuardD);
      h->tsig = kGuard;
    }
    for (int i = 0; i < 56; ++i) memory[i] = 1000 + i;  // every word distinct
  }

  std::int32_t call() { return quillarn::test::library().Processing(&status, slot, host.ql, host.ql2, &host.tsig); }

  void expect_host_equal() {
    EXPECT_EQ(std::memcmp(&host.before, &expect.before, sizeof host.before), 0);
    EXPECT_EQ(std::memcmp(&host.after, &expect.after, sizeof host.after), 0);
    EXPECT_EQ(std::memcmp(&host.before_d, &expect.before_d, sizeof host.before_d), 0);
    EXPECT_EQ(std::memcmp(&host.after_d, &expect.after_d, sizeof host.after_d), 0);
    for (int i = 0; i < 37; ++i) EXPECT_EQ(host.ql[i], expect.ql[i]) << "Tql element " << i + 1;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(host.ql2[i], expect.ql2[i]) << "Tql2 element " << i + 1;
    EXPECT_EQ(host.tsig, expect.tsig);
  }
};

// Where each group lands, as 1-based element numbers.
struct GroupCase {
  std::int32_t ready;
  int first_slot_word, first_int, first_dec, marker;
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << "ready " << c.ready; }

class GroupCopy : public testing::TestWithParam<GroupCase> {};

TEST_P(GroupCopy, LandsExactlyWhereTheTableSays) {
  const GroupCase c = GetParam();
  Poll p;
  p.slot[0] = c.ready;
  p.slot[c.first_slot_word + 4] = 12345;
  p.slot[c.first_slot_word + 5] = -1;
  p.status = 25;
  std::vector<std::int32_t> slot_before(p.memory, p.memory + 56);

  EXPECT_EQ(p.call(), 25);

  for (int j = 0; j < 4; ++j) p.expect.ql[c.first_int - 1 + j] = p.slot[c.first_slot_word + j];
  p.expect.ql2[c.first_dec - 1] = 123.45;
  p.expect.ql2[c.first_dec] = -0.01;
  p.expect.ql[c.marker - 1] = 88;
  p.expect.ql[34] = p.slot[1];
  p.expect.ql[35] = p.slot[2];
  p.expect.ql[36] = 1;
  p.expect.tsig = 12;
  p.expect_host_equal();

  slot_before[8] = 0;  // the ready word is cleared, nothing else in the slot or around it changes
  EXPECT_EQ(std::vector<std::int32_t>(p.memory, p.memory + 56), slot_before);
  EXPECT_EQ(p.status, 25);
}

INSTANTIATE_TEST_SUITE_P(ReadyValues, GroupCopy,
                         testing::Values(GroupCase{8, 14, 1, 1, 32}, GroupCase{15, 14, 1, 1, 32},
                                         GroupCase{16, 20, 11, 4, 33}, GroupCase{23, 20, 11, 4, 33},
                                         GroupCase{24, 26, 21, 7, 34}, GroupCase{31, 26, 21, 7, 34}),
                         [](const auto& info) { return "ready" + std::to_string(info.param.ready); });

// Not ready, or a group the host arrays have no room for: only the status is decoded.
class NothingCopied : public testing::TestWithParam<std::int32_t> {};

TEST_P(NothingCopied, OnlyStatusIsDecodedAndReadyStays) {
  Poll p;
  p.slot[0] = GetParam();
  p.status = 24;
  const std::vector<std::int32_t> slot_before(p.memory, p.memory + 56);

  EXPECT_EQ(p.call(), 24);

  p.expect.ql[36] = 5432;
  p.expect.tsig = 1;
  p.expect_host_equal();
  EXPECT_EQ(std::vector<std::int32_t>(p.memory, p.memory + 56), slot_before);
}

INSTANTIATE_TEST_SUITE_P(ReadyValues, NothingCopied,
                         testing::Values(0, 7, -5, INT32_MIN, 32, 39, 40, 1000, INT32_MAX),
                         [](const auto& info) {
                           const std::int64_t v = info.param;
                           return std::string(v < 0 ? "readyMinus" : "ready") + std::to_string(v < 0 ? -v : v);
                         });

TEST(Processing, ZeroFilledBufferAsSlotDecodesOnlyTheStatus) {
  Poll p;
  std::fill(std::begin(p.memory), std::end(p.memory), 0);
  p.status = -1;
  EXPECT_EQ(p.call(), -1);
  p.expect.ql[36] = 1;
  p.expect.tsig = 2147483647;
  p.expect_host_equal();
  for (std::int32_t w : p.memory) EXPECT_EQ(w, 0);
  EXPECT_EQ(p.status, -1);
}

TEST(Processing, OneGroupPerCallAndMarkersStay) {
  Poll p;
  p.slot[0] = 8;
  p.call();
  EXPECT_EQ(p.slot[0], 0);
  EXPECT_EQ(p.host.ql[31], 88);
  p.host.ql[35 - 1] = 0;
  p.call();  // nothing new: the marker stays, info words are not copied again
  EXPECT_EQ(p.host.ql[31], 88);
  EXPECT_EQ(p.host.ql[34], 0);
  p.slot[0] = 24;
  p.call();
  EXPECT_EQ(p.host.ql[31], 88);
  EXPECT_EQ(p.host.ql[33], 88);
  EXPECT_EQ(p.host.ql[32], kGuard);
}

}  // namespace

namespace {

// A second thread scribbles the slot and the status word while the host polls.
// Whatever it writes, one poll copies at most one group, from that group's
// words into that group's elements only, and marks the group it copied: a word
// read twice would show as a mark on one group with the data of another. The host arrays are
// allocations of their exact size, so the address sanitizer sees any overrun.
TEST(ProcessingUnderScribbling, CopiesOneWholeGroupOrNothing) {
  std::vector<std::int32_t> memory(8 + 40 + 8, 0);
  std::int32_t* slot = memory.data() + 8;
  std::int32_t status = 0;
  auto ql = std::make_unique<std::int32_t[]>(37);
  auto ql2 = std::make_unique<double[]>(10);
  auto tsig = std::make_unique<std::int32_t>(0);
  std::atomic<bool> stop{false};
  std::thread scribbler([&] {
    const std::int32_t readies[] = {0, 7, 8, 15, 16, 23, 24, 31, 32, 40, 1000, -1, -8, INT32_MIN, INT32_MAX};
    std::uint32_t x = 12345;
    while (!stop.load(std::memory_order_relaxed)) {
      x = x * 1664525u + 1013904223u;
      const std::size_t w = x % 40;
      // Every value names the word it was written to.
      std::int32_t v = static_cast<std::int32_t>((w << 24) | ((x >> 8) & 0xFFFFFF));
      if (w == 0) v = readies[(x >> 16) % (sizeof readies / sizeof readies[0])];
      std::atomic_ref<std::int32_t>(slot[w]).exchange(v);
      if ((x & 0xF) == 0) std::atomic_ref<std::int32_t>(status).exchange(static_cast<std::int32_t>(x));
    }
  });
  constexpr std::int32_t kUnset = -424242;
  long copies = 0;
  // On a loaded machine the scribbler may not have run yet after 200000 polls:
  // go on until it has offered a group, for up to 20 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (long i = 0; i < 200000 || (copies == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
    std::fill(ql.get(), ql.get() + 37, kUnset);
    std::fill(ql2.get(), ql2.get() + 10, -1.5);
    quillarn::test::library().Processing(&status, slot, ql.get(), ql2.get(), tsig.get());
    int marked = 0;
    for (int g = 1; g <= 3; ++g) {
      if (ql[30 + g] == kUnset) continue;
      ASSERT_EQ(ql[30 + g], 88);
      ++marked;
      ++copies;
      const auto origin = [](std::int32_t v) { return v >> 24; };
      for (int j = 0; j < 4; ++j) ASSERT_EQ(origin(ql[10 * (g - 1) + j]), 14 + 6 * (g - 1) + j) << "group " << g;
      for (int d = 0; d < 2; ++d)
        ASSERT_EQ(origin(static_cast<std::int32_t>(std::llround(ql2[3 * (g - 1) + d] * 100))), 18 + 6 * (g - 1) + d);
      ASSERT_EQ(origin(ql[34]), 1);
      ASSERT_EQ(origin(ql[35]), 2);
      for (int e = 0; e < 30; ++e) {
        const bool in_group = e >= 10 * (g - 1) && e < 10 * (g - 1) + 4;
        if (!in_group) {
          ASSERT_EQ(ql[e], kUnset) << "element " << e + 1 << " changed with group " << g;
        }
      }
      for (int e = 0; e < 10; ++e) {
        const bool in_group = e >= 3 * (g - 1) && e < 3 * (g - 1) + 2;
        if (!in_group) {
          ASSERT_EQ(ql2[e], -1.5) << "decimal " << e + 1 << " changed with group " << g;
        }
      }
    }
    ASSERT_LE(marked, 1);
    if (marked == 0) {
      for (int e = 0; e < 36; ++e) ASSERT_EQ(ql[e], kUnset) << "element " << e + 1 << " changed with no group";
    }
  }
  stop = true;
  scribbler.join();
  EXPECT_GT(copies, 0) << "the scribbler never offered a group: the test proved nothing";
}

} // namespace

namespace {

// Every read is a read-modify-write, so a word on a read-only page faults at
// its first read, whatever the compiler made of the library. The cases are
// those where plain loads would get through: the call writes nothing to the
// read-only words, so only the kind of read decides.
struct ReadOnlyCase {
  const char* name;
  bool slot_read_only;  // else the status word is
  std::int32_t ready;
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }

class ReadOnlyWord : public testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyWord, FaultsAtTheFirstRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ReadOnlyCase c = GetParam();
  std::int32_t slot[40] = {};
  slot[0] = c.ready;
  std::int32_t status = 25;
  Tql ql{};
  Tql2 ql2{};
  std::int32_t tsig = 0;
  const auto& lib = quillarn::test::library();

  // The same words, writable: the call returns, so only the page can make it fault.
  EXPECT_EQ(lib.Processing(&status, slot, ql, ql2, &tsig), 25);
  slot[0] = c.ready;

  std::int32_t* ro_slot = c.slot_read_only ? quillarn::test::read_only_copy(slot, 40) : slot;
  std::int32_t* ro_status = c.slot_read_only ? &status : quillarn::test::read_only_copy(&status, 1);
  EXPECT_DEATH(lib.Processing(ro_status, ro_slot, ql, ql2, &tsig), "");
}

INSTANTIATE_TEST_SUITE_P(Pages, ReadOnlyWord,
                         testing::Values(ReadOnlyCase{"statusIdleSlot", false, 0},
                                         ReadOnlyCase{"statusAfterGroup2", false, 16},
                                         ReadOnlyCase{"slotIdle", true, 0},
                                         ReadOnlyCase{"slotGroupWithNoRoom", true, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
