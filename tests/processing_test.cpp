// Processing on plain memory laid out as a slot, through the loaded library.
#include <cstdint>
#include <cstring>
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
