// The inspector's views of a block laid out by hand, and --check step by step
// against real windows and blocks of this platform.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "inspect/inspect.h"
#include "companion_side/companion.h"
#include "companion_side/mark.h"
#include "protocol/names.h"
#include "protocol/slot.h"

namespace {

namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;
namespace qt = quillarn::tools;

// Hand-laid block: two slots taken of three.
class InspectorFixture : public testing::Test {
 protected:
  // Sized by `block_bytes(3)` and zeroed, so the third slot exists but stays blank; the count of 2
  // set next is what keeps it out of the views.
  InspectorFixture() : words(pr::block_bytes(3) / 4, 0) {
    *pr::client_count(words.data()) = 2;
    *pr::status_word(words.data()) = 24;
    for (std::int64_t k = 0; k < 2; ++k) {
      // Slots count from 0 and clients from 1, so k = 0 is shown as client 1.
      pr::Word* s = pr::slot_words(words.data(), k);
      s[1] = 100 + static_cast<int>(k);
      s[2] = -5;
      for (int n = 0; n < 10; ++n) s[3 + n] = n + 1 + 10 * static_cast<int>(k);
      // Each group takes six words: four integers, then two decimals stored as hundredths. Group 2
      // gets 20 to 25, shown as 20 21 22 23 / 0.24 0.25.
      for (std::size_t g = 1; g <= 3; ++g)
        for (std::size_t j = 0; j < 6; ++j) s[pr::group_word(g) + j] = static_cast<int>(10 * g + j);
    }
    // Word 0 drives both the ready and the group column: 17 shows as group 2, while 40 gives group
    // 5, which the table marks as having no room because a slot holds three groups.
    pr::slot_words(words.data(), 0)[0] = 17;
    pr::slot_words(words.data(), 1)[0] = 40;
    // Must follow the fill loop, which would overwrite it with 25. The value -7 has to print as
    // -0.07, keeping its sign although the whole part is zero.
    pr::slot_words(words.data(), 1)[pr::group_decimal_word(2, 1)] = -7;
  }
  qt::Snapshot snap() { return qt::take_snapshot(words.data(), words.size() * 4); }
  std::vector<std::int32_t> words;
};

// The whole text is compared, column padding included, so a wider value in one row shifts the
// expected header and the other row too.
TEST_F(InspectorFixture, TableShowsEveryTakenSlot) {
  EXPECT_EQ(qt::render_table(snap()),
            "block \"BD01FFBSAPFTB\": client count 2, 3 slots, status 24 (Ql(37)=5432, Tsig=1), verified\n"
            "slot  client  ready        group  info1  info2  parameters                     group 1                  group 2                   group 3\n"
            "   0       1     17            2    100     -5  1 2 3 4 5 6 7 8 9 10           10 11 12 13 / 0.14 0.15  20 21 22 23 / 0.24 0.25   30 31 32 33 / 0.34 0.35\n"
            "   1       2     40  5 (no room)    101     -5  11 12 13 14 15 16 17 18 19 20  10 11 12 13 / 0.14 0.15  20 21 22 23 / 0.24 -0.07  30 31 32 33 / 0.34 0.35\n");
}

TEST_F(InspectorFixture, JsonCarriesTheSameValues) {
  const std::string j = qt::render_json(snap());
  // 64 is the exact length of the expected prefix; a change to the header fields has to change
  // both.
  EXPECT_EQ(j.substr(0, 64), "{\"count\":2,\"status\":24,\"flag\":5432,\"tsig\":1,\"capacity\":3,\"slots\"");
  EXPECT_NE(j.find("{\"slot\":1,\"client\":2,\"ready\":40,\"group\":5,\"info\":[101,-5],"
                   "\"parameters\":[11,12,13,14,15,16,17,18,19,20],\"groups\":[{\"integers\":[10,11,12,13],"
                   "\"decimals\":[0.14,0.15]},{\"integers\":[20,21,22,23],\"decimals\":[0.24,-0.07]}"),
            std::string::npos)
      << j;
}

// A slot whose client the emulator retired is marked in the companion's own
// words: the table, the JSON and their count say so; a mark one bit off is
// no mark.
TEST_F(InspectorFixture, RetiredClientsAreShownAndCounted) {
  pr::slot_words(words.data(), 1)[cs::kRetiredWord] = cs::kRetiredMark;
  pr::slot_words(words.data(), 0)[cs::kRetiredWord] = cs::kRetiredMark ^ 1;
  const qt::Snapshot s = snap();
  EXPECT_EQ(s.retired, 1u);
  const std::string table = qt::render_table(s);
  EXPECT_NE(table.find("\n1 client retired by the emulator (their hosts took nothing for its --forget-after)\n"),
            std::string::npos) << table;
  EXPECT_NE(table.find("  5 (no room) (retired)  "), std::string::npos) << table;
  EXPECT_EQ(table.find("17            2 (retired)"), std::string::npos) << table;
  const std::string j = qt::render_json(s);
  EXPECT_NE(j.find("\"decimals\":[0.34,0.35]}],\"retired\":true}],\"retired\":1}"), std::string::npos) << j;
  EXPECT_NE(j.find("\"decimals\":[0.34,0.35]}],\"retired\":false},"), std::string::npos) << j;
}

TEST_F(InspectorFixture, HostileCountsStayInsideTheView) {
  // Negative counts give no slots. Counts of 3 and above are cut to the three slots the view
  // holds, so even INT32_MAX reads nothing past the end.
  for (std::int32_t count : {-1, INT32_MIN, 3, 4, INT32_MAX}) {
    *pr::client_count(words.data()) = count;
    const qt::Snapshot s = snap();
    EXPECT_EQ(s.slots.size(), count < 0 ? 0u : 3u) << count;
  }
  // The count is still INT32_MAX from the loop, but 19 bytes cannot hold one slot, so the view
  // size alone decides.
  EXPECT_EQ(qt::take_snapshot(words.data(), 19).slots.size(), 0u);
}

TEST(Inspector, ReadsWithoutChangingAWord) {
  // A non-zero fill makes a stray write of zero show up as well.
  std::vector<std::int32_t> words(pr::block_bytes(2) / 4, 0x5A5A5A5A);
  *pr::client_count(words.data()) = 2;
  // Copied after the count is set, so the test's own write is not taken for a change.
  const std::vector<std::int32_t> before = words;
  qt::take_snapshot(words.data(), words.size() * 4);
  EXPECT_EQ(words, before);
}

// --check against real windows and blocks of this platform.
struct CheckCase {
  const char* name;
  bool window;
  long long block_bytes;  // -1: no block; 0: a block nobody can map (a page: the same view size everywhere)
  // Written into the block when it has a mapped base; otherwise unused.
  std::int32_t count;
  const char* last_line;  // the verdict of the last step
  bool passes;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// "{place}" and "{block}" stand for where this platform keeps named objects.
std::string expand(std::string text) {
  // Expanded while a test runs, since the case table is built before the fixture's namespace
  // exists. The search restarts at the front after each replacement, so a value must not contain
  // its own key.
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{place}", cs::named_objects_place()},
                                   {"{block}", cs::block_location(pr::kRendezvousName)}})
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

class CheckSteps : public testing::TestWithParam<CheckCase> {
 protected:
  // As a fixture member it outlives the block and window local to the test body, which are
  // therefore removed while the namespace still stands.
  quillarn::test::IsolatedNamespace ns;
};

TEST_P(CheckSteps, StopAtTheFirstFailingStep) {
  const CheckCase& c = GetParam();
  std::unique_ptr<cs::CompanionBlock> block;
  if (c.block_bytes >= 0) {
    block = std::make_unique<cs::CompanionBlock>(pr::kRendezvousName, static_cast<std::size_t>(c.block_bytes));
    ASSERT_TRUE(block->ok());
    if (block->base() != nullptr) *pr::client_count(block->base()) = c.count;
  }
  std::unique_ptr<cs::CompanionWindow> window;
  if (c.window) window = std::make_unique<cs::CompanionWindow>(pr::kRendezvousName);
  // Where a zero-size request still yields a writable view, the mapping failure this case expects
  // cannot be produced.
  if (c.block_bytes == 0 && quillarn::test::writable_view_bytes(pr::kRendezvousName) != 0)
    GTEST_SKIP() << "this platform maps a read-only block for writing";

  const std::vector<qt::CheckLine> lines = qt::run_check();
  ASSERT_FALSE(lines.empty());
  // Every line before the last must have passed, which proves that the check stops at its first
  // failure.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].ok) << lines[i].step;
  EXPECT_EQ(lines.back().ok, c.passes);
  EXPECT_EQ(lines.back().verdict, expand(c.last_line));
  // A fix is offered exactly when the last step fails.
  EXPECT_EQ(lines.back().fix.empty(), c.passes);
  if (c.passes) {
    // Asserted before `lines[3]` is read. With a count of 24 in a 25-slot block, 25 - 24 leaves
    // one slot, and the next client is 24 + 1.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3].verdict, "1 of 25 slots left; the next host becomes client 25");
  }
  if (block && block->base()) {
    EXPECT_EQ(*pr::client_count(block->base()), c.count) << "--check takes no slot";
  }
}

// The cases run from nothing present to ready, each failure needing the earlier steps to pass.
// Slots run from 0 to 24, so a count of 25 is the first that is full; -3 must give that same
// verdict rather than 28 slots left.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckSteps,
    testing::Values(
        CheckCase{"NoCompanion", false, -1, 0,
                  "no window titled \"BD01FFBSAPFTB\" in {place}: the companion is not running here (FZPO returns 4294901775)",
                  false},
        // What a companion killed outright leaves behind.
        CheckCase{"LeftOver", false, 4096, 3,
                  "no window titled \"BD01FFBSAPFTB\" answers, but the block {block} is still there: a companion stopped "
                  "without cleaning up (FZPO returns 4294901775)",
                  false},
        CheckCase{"NoBlock", true, -1, 0, "the window is there but no block {block} exists (Error QL001)", false},
        CheckCase{"Unmappable", true, 0, 0, "the block cannot be mapped for writing (Error QL002)", false},
        CheckCase{"Full", true, 4096, 25,
                  "the block is full: the client count 25 names a slot past its 25 slots (Error QL003)", false},
        CheckCase{"NegativeCount", true, 4096, -3,
                  "the block is full: the client count -3 names a slot past its 25 slots (Error QL003)", false},
        CheckCase{"Ready", true, 4096, 24, "status 0 (Ql(37)=0, Tsig=0)", true}),
    [](const testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

} // namespace
