#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/decode.h"
#include "protocol/layout.h"
#include "protocol/slot.h"
#include "protocol/word.h"
#include "protocol/host_arrays.h"

namespace pr = quillarn::protocol;

// Slots are 160 bytes apart after the first 20 bytes: slot 9 starts at 20 + 9 * 160 = 1460.
TEST(Layout, SlotOffsetsAndClientNumbers) {
  struct Case { std::int64_t k; std::size_t offset; };
  for (const Case c : {Case{0, 20}, Case{1, 180}, Case{2, 340}, Case{9, 1460}}) {
    EXPECT_EQ(pr::slot_offset(c.k), c.offset) << "slot " << c.k;
  }
}

// Groups count from 1 but the indices from 0. For group 3 the slot words start at 14 + 2 * 6 = 26,
// the integers at 2 * 10 = 20, the decimals at 2 * 3 = 6, and the marker is at 30 + 3 = 33.
TEST(Layout, GroupWordsAndHostIndices) {
  struct Case { std::size_t g, word, first_int, first_dec, marker; };
  for (const Case c : {Case{1, 14, 0, 0, 31}, Case{2, 20, 10, 3, 32}, Case{3, 26, 20, 6, 33}}) {
    EXPECT_EQ(pr::group_word(c.g), c.word);
    EXPECT_EQ(pr::group_decimal_word(c.g, 0), c.word + 4);
    EXPECT_EQ(pr::group_decimal_word(c.g, 1), c.word + 5);
    EXPECT_EQ(pr::tql_integer_index(c.g, 0), c.first_int);
    EXPECT_EQ(pr::tql2_decimal_index(c.g, 0), c.first_dec);
    EXPECT_EQ(pr::tql_marker_index(c.g), c.marker);
  }
}

// The end of the slot decides: slot 24 ends at 20 + 25 * 160 = 4020, within 4096, while slot 25
// would end at 4180. A negative number must not wrap into a small offset.
TEST(Layout, SlotFitsOnlyWhollyInsideTheView) {
  struct Case { std::int64_t k; std::size_t view; bool fits; };
  const Case cases[] = {
      {0, 180, true},  {0, 179, false}, {1, 340, true}, {1, 339, false}, {2, 340, false},
      {0, 0, false},   {0, 19, false},  {-1, 4096, false}, {INT32_MIN, 4096, false},
      {24, 4096, true}, {25, 4096, false}, {INT32_MAX, SIZE_MAX, true},
  };
  for (const Case& c : cases) EXPECT_EQ(pr::slot_fits(c.k, c.view), c.fits) << c.k << " in " << c.view;
}

// The group is the ready value divided by 8, with negative values giving 0. Groups past 3 are
// still named but not copyable.
TEST(Decode, ReadyValueNamesTheGroup) {
  struct Case { std::int32_t ready; std::uint32_t group; bool copyable; };
  const Case cases[] = {
      {0, 0, false},  {7, 0, false},  {-5, 0, false}, {INT32_MIN, 0, false}, {8, 1, true},  {15, 1, true},
      {16, 2, true},  {23, 2, true},  {24, 3, true},  {31, 3, true},         {32, 4, false}, {39, 4, false},
      {40, 5, false}, {INT32_MAX, 0x0FFFFFFF, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pr::ready_group(c.ready), c.group) << c.ready;
    EXPECT_EQ(pr::copyable_group(pr::ready_group(c.ready)), c.copyable) << c.ready;
  }
  // 2 * 8 + 5 = 21; the largest low part, 7, must not spill into the next group.
  EXPECT_EQ(pr::ready_value(2, 5), 21);
  EXPECT_EQ(pr::ready_group(pr::ready_value(3, 7)), 3u);
}

// Bit 0 gives the flag and the other bits, shifted down unsigned, the signal: 25 gives 1 and 12.
// The value 24 is an exception with a pair of its own.
TEST(Decode, StatusWord) {
  struct Case { std::int32_t s, flag, signal; };
  const Case cases[] = {{24, 5432, 1}, {0, 0, 0}, {7, 1, 3}, {25, 1, 12}, {-1, 1, 2147483647},
                        {INT32_MIN, 0, 0x40000000}, {pr::kAttachMarker, 0, 0x3FFFFFFF}};
  for (const Case& c : cases) {
    const pr::Status st = pr::decode_status(c.s);
    EXPECT_EQ(st.flag, c.flag) << c.s;
    EXPECT_EQ(st.signal, c.signal) << c.s;
  }
}

TEST(Decode, HundredthsAreATrueDivision) {
  EXPECT_EQ(pr::from_hundredths(12345), 123.45);
  EXPECT_EQ(pr::from_hundredths(-1), -0.01);
  // 35 * 0.01 is 0.35000000000000003: a multiplication would miss by one bit.
  ASSERT_NE(35 * 0.01, 0.35);
  EXPECT_EQ(pr::from_hundredths(35), 0.35);
  EXPECT_EQ(pr::from_hundredths(INT32_MIN), -21474836.48);
}

TEST(Words, AccessChangesOnlyItsWord) {
  std::int32_t w[3] = {111, 5, 333};
  EXPECT_EQ(pr::read_word(w[1]), 5);
  pr::write_word(w[1], -9);
  EXPECT_EQ(w[1], -9);
  // Taking returns the old value and leaves it one higher, here -9 and then -8.
  EXPECT_EQ(pr::take_slot(w[1]), -9);
  EXPECT_EQ(w[1], -8);
  // The word is replaced only if it holds the expected value; a mismatch leaves it as it was.
  EXPECT_FALSE(pr::replace_word(w[1], 4, 0));
  EXPECT_EQ(w[1], -8);
  EXPECT_TRUE(pr::replace_word(w[1], -8, 0));
  EXPECT_EQ(w[1], 0);
  EXPECT_EQ(w[0], 111);
  EXPECT_EQ(w[2], 333);
}

// Refused hosts at once, each taking a slot and giving it back while others
// do: the count ends where it began, from a value just short of running round
// too. A give-back that loses a take made between its read and its store
// leaves the count off by the takes it lost.
TEST(Words, TakesGivenBackFromThreadsLeaveTheCountAsItWas) {
  for (const pr::Word start : {pr::Word{40}, pr::Word{-3}}) {
    alignas(64) pr::Word count = start;
    constexpr int kThreads = 4, kEach = 200000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&count] {
        for (int i = 0; i < kEach; ++i) {
          pr::take_slot(count);
          pr::give_back_slot(count);
        }
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(count, start);
  }
}

TEST(Publish, DataThenReadyAndOnlyIntoAFreeSlot) {
  std::int32_t slot[pr::kSlotWords] = {};
  const pr::Group group{{1, 2, 3, 4}, {12345, -1}};
  ASSERT_TRUE(pr::publish_group(slot, 2, group, 70, 80, 3));
  // 2 * 8 + 3 = 19: the group number and the last argument share the ready word.
  EXPECT_EQ(slot[0], 19);
  EXPECT_EQ(slot[1], 70);
  EXPECT_EQ(slot[2], 80);
  const std::int32_t expect[6] = {1, 2, 3, 4, 12345, -1};
  EXPECT_EQ(std::memcmp(slot + 20, expect, sizeof expect), 0);
  for (std::size_t w : {14u, 19u, 26u, 31u, 13u}) EXPECT_EQ(slot[w], 0) << w;

  const pr::Group other{{9, 9, 9, 9}, {9, 9}};
  // The ready word is still 19, so the slot is not free and nothing may be written, not even group
  // 1's own empty words.
  EXPECT_FALSE(pr::publish_group(slot, 1, other, 0, 0));
  EXPECT_EQ(slot[14], 0);
  EXPECT_EQ(slot[0], 19);
}
