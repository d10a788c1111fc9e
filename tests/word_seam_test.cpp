// The library's exports built with the word seam, so a test can act at the
// exact access a race would need: the companion storing between two of the
// host's accesses. The library hosts load has no seam; this program carries its
// own copy of the exports.
#define QUILLARN_BUILDING 1
#include "quillarn.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "companion_side/companion.h"
#include "protocol/layout.h"
#include "protocol/slot.h"
#include "protocol/word.h"
#include "protocol/names.h"
#include "protocol/host_arrays.h"

#ifndef QUILLARN_WORD_SEAM
#error "this test needs the word seam"
#endif

namespace {

namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;
using pr::Access;

// Runs `act` before every block-word access the library makes while it lives.
class Seam {
 public:
  explicit Seam(std::function<void(pr::Word&, Access)> act) {
    current() = std::move(act);
    pr::word_seam = [](pr::Word& w, Access a) {
      if (current()) current()(w, a);
    };
  }
  ~Seam() {
    pr::word_seam = nullptr;
    current() = nullptr;
  }
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;

 private:
  static std::function<void(pr::Word&, Access)>& current() {
    static std::function<void(pr::Word&, Access)> f;
    return f;
  }
};

struct Host {
  Tql ql{};
  Tql2 ql2{};
  std::int32_t tsig = 0;
  std::int32_t status = 0;
  std::int32_t poll(std::int32_t* slot) { return Processing(&status, slot, ql, ql2, &tsig); }
};

// The block-word accesses the model cites for a function, in the model's order
// ("@code FILE:FUNCTION: statement @ ACCESS WORD[+OFFSET][*COUNT]"), each word
// named as the model names it. The code must make exactly these, in this order.
struct Cited {
  std::string file;
  std::string function;
  Access access;
  std::string word;
  int offset = 0;
  int count = 1;
};

std::vector<Cited> model_citations() {
  std::ifstream in(QUILLARN_MODEL_FILE);
  if (!in) throw std::runtime_error("cannot read the model " QUILLARN_MODEL_FILE);
  const std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const std::map<std::string, Access> kAccesses{
      {"read", Access::read},       {"write", Access::write}, {"take", Access::take},       {"give_back", Access::give_back},
      {"replace", Access::replace}, {"peek", Access::peek},   {"publish", Access::publish}};
  std::vector<Cited> out;
  for (std::size_t at = model.find("@code "); at != std::string::npos; at = model.find("@code ", at + 1)) {
    const std::string text = model.substr(at, model.find("*/", at) - at);
    const std::size_t colon = text.find(':'), name_end = text.find(": ", colon + 1), tag = text.rfind(" @ ");
    if (text.substr(0, colon).find('.') == std::string::npos) continue; // the model's header, naming the form
    if (colon == std::string::npos || name_end == std::string::npos || tag == std::string::npos)
      throw std::runtime_error("a citation the test cannot read: " + text);
    std::istringstream fields(text.substr(tag + 3));
    std::string access, word;
    fields >> access >> word;
    if (access == "calls") continue;
    Cited c{text.substr(6, colon - 6), text.substr(colon + 1, name_end - colon - 1), kAccesses.at(access), word};
    if (const std::size_t star = c.word.find('*'); star != std::string::npos) {
      c.count = std::stoi(c.word.substr(star + 1));
      c.word.resize(star);
    }
    if (const std::size_t plus = c.word.find('+'); plus != std::string::npos) {
      c.offset = std::stoi(c.word.substr(plus + 1));
      c.word.resize(plus);
    }
    out.push_back(c);
  }
  return out;
}

using Accesses = std::vector<std::pair<const pr::Word*, Access>>;

// The accesses the model cites in the functions `in` picks, with each word
// named by `word` (the first of a run of COUNT), skipping the accesses `skip` names.
Accesses cited(const std::function<bool(const Cited&)>& in, const std::function<const pr::Word*(const std::string&)>& word,
               const std::function<bool(const Cited&)>& skip = nullptr) {
  Accesses out;
  for (const Cited& c : model_citations()) {
    if (!in(c) || (skip && skip(c))) continue;
    for (int n = 0; n < c.count; ++n) out.emplace_back(word(c.word) + c.offset + n, c.access);
  }
  return out;
}

// Every access the library or the companion's publication makes while it lives, in order.
class Recorder {
 public:
  Recorder() : seam_([this](pr::Word& w, Access a) { made.emplace_back(&w, a); }) {}
  Accesses made;

 private:
  Seam seam_;
};

std::string describe(const Accesses& list, const pr::Word* base) {
  static const char* kNames[] = {"read", "write", "take", "give_back", "replace", "peek", "publish"};
  std::string out;
  for (const auto& [w, a] : list) out += std::string(kNames[static_cast<int>(a)]) + " " + std::to_string(w - base) + "; ";
  return out;
}

const pr::Group kFirst{{11, 12, 13, 14}, {150, -25}};
const pr::Group kSecond{{21, 22, 23, 24}, {275, 5}};

// The companion announces a newer group between the host's read of the ready
// word and its clear of it: the clear must not wipe the newer value out, and
// the next poll takes the newer group.
TEST(ReadyWordClear, KeepsAValueStoredAfterTheRead) {
  std::int32_t slot[pr::kSlotWords] = {};
  ASSERT_TRUE(pr::publish_group(slot, 1, kFirst, 7, 8));
  Host host;
  int stored = 0;
  {
    Seam seam([&](pr::Word& w, Access a) {
      // The host's clear (the publications below pass through here too).
      if (&w == &slot[pr::kReadyWord] && (a == Access::replace || a == Access::write) && stored++ == 0) {
        for (int j = 0; j < 4; ++j) pr::publish_word(slot[pr::group_word(2) + j], kSecond.integers[j]);
        for (int d = 0; d < 2; ++d) pr::publish_word(slot[pr::group_decimal_word(2, d)], kSecond.hundredths[d]);
        pr::publish_word(slot[pr::kReadyWord], pr::ready_value(2));
      }
    });
    host.poll(slot);
  }
  ASSERT_EQ(stored, 1) << "the poll never changed the ready word";
  EXPECT_EQ(host.ql[pr::tql_marker_index(1)], 88);
  EXPECT_EQ(host.ql[0], 11);
  EXPECT_EQ(slot[pr::kReadyWord], pr::ready_value(2)) << "the clear lost the newer value";

  host.poll(slot);
  EXPECT_EQ(host.ql[pr::tql_marker_index(2)], 88);
  EXPECT_EQ((std::vector<std::int32_t>(host.ql + 10, host.ql + 14)), (std::vector<std::int32_t>{21, 22, 23, 24}));
  EXPECT_EQ(host.ql2[3], 2.75);
  EXPECT_EQ(slot[pr::kReadyWord], 0);
}

// The clear happens once per group taken, and never on an idle poll: a value
// the companion stores while the host polls an empty slot stays for the next.
TEST(ReadyWordClear, AnIdlePollOnlyReads) {
  std::int32_t slot[pr::kSlotWords] = {};
  for (const std::int32_t idle : {0, 1, 7, pr::ready_value(4), pr::ready_value(100, 5)}) {
    slot[pr::kReadyWord] = idle;
    std::vector<Access> on_ready;
    Host host;
    {
      Seam seam([&](pr::Word& w, Access a) {
        if (&w == &slot[pr::kReadyWord]) on_ready.push_back(a);
      });
      host.poll(slot);
    }
    EXPECT_EQ(on_ready, std::vector<Access>{Access::read}) << "ready " << idle;
    EXPECT_EQ(slot[pr::kReadyWord], idle);
  }
}

// While the host copies a group, the ready word still announces it: a companion
// that sees the slot free only afterwards cannot write over words being copied.
TEST(ReadyWordClear, ComesOnlyAfterTheWholeGroupIsCopied) {
  for (const std::uint32_t g : {1u, 2u, 3u}) {
    std::int32_t slot[pr::kSlotWords] = {};
    ASSERT_TRUE(pr::publish_group(slot, g, kFirst, 7, 8));
    const std::int32_t ready = slot[pr::kReadyWord];
    int copied = 0;
    Host host;
    {
      Seam seam([&](pr::Word& w, Access a) {
        if (&w == &slot[pr::kReadyWord] || &w == &host.status) return;
        ++copied;
        EXPECT_EQ(a, Access::read);
        EXPECT_EQ(slot[pr::kReadyWord], ready) << "group " << g << ": word " << (&w - slot) << " read after the clear";
      });
      host.poll(slot);
    }
    EXPECT_EQ(copied, 2 + 6) << "the info words and the group's six, once each";
    EXPECT_EQ(slot[pr::kReadyWord], 0);
  }
}

// A poll makes the accesses the model cites and no other, in the model's order:
// with a group, the ready word, the info words, the group's words, the clear
// and the status word; idle, the ready word and the status word.
TEST(CitedOrder, APollMakesTheModelsAccessesInOrder) {
  for (const std::uint32_t g : {0u, 1u, 2u, 3u}) {
    std::int32_t slot[pr::kSlotWords] = {};
    if (g != 0) {
      ASSERT_TRUE(pr::publish_group(slot, g, kFirst, 7, 8));
    }
    Host host;
    Accesses made;
    {
      Recorder recorder;
      host.poll(slot);
      made = recorder.made;
    }
    const auto word = [&](const std::string& name) -> const pr::Word* {
      if (name == "status") return &host.status;
      if (name == "ready") return &slot[pr::kReadyWord];
      if (name == "info1") return &slot[pr::kInfoWord1];
      if (name == "info2") return &slot[pr::kInfoWord2];
      if (name == "group") return &slot[pr::group_word(g == 0 ? 1 : g)];
      throw std::runtime_error("a word the poll does not know: " + name);
    };
    // The poll is every function of the exports but the attach, however the copy is split up;
    // idle, only its read of the ready word and of the status.
    const auto poll = [](const Cited& c) { return c.file == "bridge/exports.cpp" && c.function != "FZPO"; };
    const Accesses expected = cited(poll, word, [g](const Cited& c) {
      return g == 0 && c.word != "status" && !(c.word == "ready" && c.access == Access::read);
    });
    ASSERT_GE(expected.size(), 2u);
    EXPECT_EQ(made, expected) << "group " << g << ": made " << describe(made, slot) << "cited "
                              << describe(expected, slot);
  }
}

// The companion's publication too: the peek at the ready word, the info words,
// the group's words and the ready value last; a busy slot only the peek.
TEST(CitedOrder, APublicationMakesTheModelsAccessesInOrder) {
  for (const std::uint32_t g : {1u, 2u, 3u}) {
    for (const bool busy : {false, true}) {
      std::int32_t slot[pr::kSlotWords] = {};
      slot[pr::kReadyWord] = busy ? pr::ready_value(1) : 0;
      Accesses made;
      {
        Recorder recorder;
        EXPECT_EQ(pr::publish_group(slot, g, kFirst, 7, 8), !busy);
        made = recorder.made;
      }
      const auto word = [&](const std::string& name) -> const pr::Word* {
        if (name == "ready") return &slot[pr::kReadyWord];
        if (name == "info1") return &slot[pr::kInfoWord1];
        if (name == "info2") return &slot[pr::kInfoWord2];
        if (name == "group") return &slot[pr::group_word(g)];
        throw std::runtime_error("a word the publication does not know: " + name);
      };
      const Accesses expected =
          cited([](const Cited& c) { return c.function == "publish_group"; }, word,
                [busy](const Cited& c) { return busy && c.access != Access::peek; });
      EXPECT_EQ(made, expected) << "group " << g << (busy ? ", busy" : "") << ": made " << describe(made, slot)
                                << "cited " << describe(expected, slot);
    }
  }
}

// The status word is read once per poll: what the poll returns is what it
// decoded, even while the companion changes the word.
TEST(StatusWord, IsReadOncePerPoll) {
  std::int32_t slot[pr::kSlotWords] = {};
  Host host;
  host.status = 24;
  int reads = 0;
  std::int32_t returned = 0;
  {
    Seam seam([&](pr::Word& w, Access a) {
      if (&w != &host.status) return;
      ++reads;
      EXPECT_EQ(a, Access::read);
      host.status = reads == 1 ? 24 : 3; // the companion moves on right after the first read
    });
    returned = host.poll(slot);
  }
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(returned, 24);
  EXPECT_EQ(host.tsig, 1);
  EXPECT_EQ(host.ql[pr::kTqlFlag], 5432);
}

// The companion writes a status just before a group's ready value, so the poll
// reads the status only after the ready word and the group: read first, a host
// could take group 1 with the status from before it.
TEST(StatusWord, IsReadAfterTheGroup) {
  for (const std::uint32_t g : {1u, 2u, 3u}) {
    std::int32_t slot[pr::kSlotWords] = {};
    ASSERT_TRUE(pr::publish_group(slot, g, kFirst, 7, 8));
    Host host;
    host.status = QUILLARN_ATTACH_MARKER;
    std::vector<const pr::Word*> order;
    std::int32_t returned = 0;
    {
      Seam seam([&](pr::Word& w, Access) { order.push_back(&w); });
      returned = host.poll(slot);
    }
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), &host.status) << "group " << g << ": a block word was read after the status";
    EXPECT_EQ(std::count(order.begin(), order.end(), &host.status), 1);
    EXPECT_EQ(returned, QUILLARN_ATTACH_MARKER);
  }
}

// The attach, seen from the companion's side of each of its accesses: every
// word the companion reads is in place before the companion is told, and the
// count is checked only after the companion could have answered.
class AttachOrder : public testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<cs::CompanionWindow>(pr::kRendezvousName);
    block = std::make_unique<cs::CompanionBlock>(pr::kRendezvousName, pr::block_bytes(4));
    if (!window->ok() || !block->ok()) throw std::runtime_error("cannot create the companion");
  }
  quillarn::test::IsolatedNamespace ns;
  std::unique_ptr<cs::CompanionWindow> window;
  std::unique_ptr<cs::CompanionBlock> block;
};

TEST_F(AttachOrder, BlockWordsAreInPlaceBeforeTheMessage) {
  void* base = block->base();
  pr::Word* slot = pr::slot_words(base, 0);
  struct Seen {
    const pr::Word* word;
    Access access;
    bool told; // the message had arrived before this access
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Seen> seen;
  bool told = false;
  const std::int32_t f[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::int32_t h = 0, t = 7;
  std::int64_t p = 0;
  std::int64_t r = 0;
  // The view the library maps lies elsewhere in memory: words are named by offset.
  {
    Seam seam([&](pr::Word& w, Access a) {
      cs::Message m;
      if (!told && window->receive(m, 0)) told = true;
      seen.push_back({&w, a, told, std::chrono::steady_clock::now()});
    });
    r = FZPO(&h, &p, f, &t);
  }
  ASSERT_NE(r, 0);
  ASSERT_NE(r, QUILLARN_NOT_FOUND);
  const auto* view = reinterpret_cast<const unsigned char*>(p - 4);
  auto offset = [view](const Seen& s) { return reinterpret_cast<const unsigned char*>(s.word) - view; };
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(offset(seen.front()), 0);
  EXPECT_EQ(seen.front().access, Access::take) << "the slot is taken first";
  std::vector<std::ptrdiff_t> written;
  for (const Seen& s : seen) {
    if (s.access == Access::write || s.access == Access::replace) {
      EXPECT_FALSE(s.told) << "word at byte " << offset(s) << " written after the message";
      written.push_back(offset(s));
    }
  }
  // The status word, the slot's ready word and its ten parameters, once each.
  std::vector<std::ptrdiff_t> expect_written{4, 20};
  for (int n = 0; n < 10; ++n) expect_written.push_back(20 + 4 * (3 + n));
  std::vector<std::ptrdiff_t> sorted = written;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expect_written);
  // ... and every access in the order the model cites, not only the same set.
  const auto word = [view](const std::string& name) -> const pr::Word* {
    const auto at = [view](std::size_t bytes) { return reinterpret_cast<const pr::Word*>(view + bytes); };
    if (name == "count") return at(pr::kClientCountOffset);
    if (name == "status") return at(pr::kStatusWordOffset);
    if (name == "ready") return at(pr::slot_offset(0)) + pr::kReadyWord;
    if (name == "param") return at(pr::slot_offset(0)) + pr::kFirstParamWord;
    throw std::runtime_error("a word the attach does not know: " + name);
  };
  Accesses made;
  for (const Seen& s : seen) made.emplace_back(s.word, s.access);
  const auto attach = [](const Cited& c) { return c.function == "FZPO"; };
  const Accesses expected = cited(attach, word, [](const Cited& c) { return c.access == Access::give_back; });
  EXPECT_EQ(made, expected) << "made " << describe(made, reinterpret_cast<const pr::Word*>(view)) << "cited "
                            << describe(expected, reinterpret_cast<const pr::Word*>(view));
  EXPECT_TRUE(seen.back().told && seen.back().access == Access::read && offset(seen.back()) == 0)
      << "the count is read again only once the message has gone";
  // ... and only after about 5 ms, the companion's time to answer. A sleep may
  // run long on a busy machine, never short: this bound cannot fail by chance.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_GE(seen.back().at - seen[seen.size() - 2].at, std::chrono::milliseconds(3))
      << "the count was read again without the wait";
  EXPECT_EQ(t, 24);
  EXPECT_EQ(slot[pr::kFirstParamWord + 9], 10);
  CVO(reinterpret_cast<void*>(p), static_cast<std::uint32_t>(h));
}

// An attach that finds no room takes the slot and gives the take back, and
// touches no other word: the accesses the model cites up to the give-back.
TEST_F(AttachOrder, ARefusedAttachGivesItsTakeBack) {
  void* base = block->base();
  pr::Word* const count = pr::client_count(base);
  const std::int32_t f[10] = {};
  const auto slots = static_cast<std::int32_t>(pr::slot_capacity(quillarn::test::writable_view_bytes(pr::kRendezvousName)));
  for (const std::int32_t full : {slots, slots + 1000, -1, INT32_MAX, INT32_MIN}) {
    *count = full;
    std::int32_t h = 0, t = 7;
    std::int64_t p = 0, r = -1;
    quillarn::test::BoxWatcher boxes;
    Accesses made;
    {
      Recorder recorder;
      r = FZPO(&h, &p, f, &t);
      made = recorder.made;
    }
    ASSERT_EQ(r, 0) << "count " << full;
    EXPECT_EQ(boxes.wait_for(1), std::vector<std::string>{"Quillarn: Error QL003"});
    EXPECT_EQ(*count, full) << "the refused take was not given back";
    ASSERT_FALSE(made.empty());
    // The library's view lies elsewhere: the first access names its count.
    const pr::Word* const view_count = made.front().first;
    bool past = false;
    const Accesses expected = cited([](const Cited& c) { return c.function == "FZPO"; }, [&](const std::string& name) -> const pr::Word* {
      if (name != "count") throw std::runtime_error("a word a refused attach touches: " + name);
      return view_count;
    }, [&past](const Cited& c) {
      const bool skip = past;
      past = past || c.access == Access::give_back;
      return skip;
    });
    EXPECT_EQ(made, expected) << "count " << full << ": made " << describe(made, view_count) << "cited "
                              << describe(expected, view_count);
  }
}

} // namespace
