// Attach, release and the absence notice against a real companion window and
// block on this platform's backend.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "companion_side/companion.h"
#include "protocol/layout.h"
#include "protocol/slot.h"
#include "protocol/names.h"

namespace {

namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;
using quillarn::test::library;

constexpr std::int32_t kUntouchedH = -123;
constexpr std::int64_t kUntouchedP = -456;
constexpr std::int32_t kUntouchedT = 7;

// One attach's out-values. A successful attach is released when the object
// goes, so a failing test leaves no view or handle that keeps the block alive.
struct Attach {
  std::int32_t H = kUntouchedH;
  std::int64_t P = kUntouchedP;
  std::int32_t T = kUntouchedT;
  std::int64_t result = -1;
  std::chrono::steady_clock::time_point returned;

  Attach() = default;
  Attach(const Attach&) = delete;
  Attach& operator=(const Attach&) = delete;
  ~Attach() {
    if (attached()) release();
  }
  bool attached() const { return result != -1 && result != 0 && result != QUILLARN_NOT_FOUND && P != kUntouchedP; }
  void* base() const { return reinterpret_cast<void*>(P - 4); }
  void release() {
    library().CVO(reinterpret_cast<void*>(P), static_cast<std::uint32_t>(H));
    result = 0;
  }
  void expect_untouched() const {
    EXPECT_EQ(H, kUntouchedH);
    EXPECT_EQ(P, kUntouchedP);
    EXPECT_EQ(T, kUntouchedT);
  }
};

const std::int32_t kParams[11] = {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, -999};

// Where boxes are modal, a call that shows one returns only after it is closed.
void expect_returned_after_box(const quillarn::test::BoxWatcher& boxes, std::chrono::steady_clock::time_point returned) {
  if (!quillarn::test::BoxWatcher::modal()) return; // the stand-in's box holds nothing
  const auto closed = boxes.last_closed();
  ASSERT_NE(closed, std::chrono::steady_clock::time_point{}) << "the watcher never closed the box";
  EXPECT_GE(returned, closed);
}

class Rendezvous : public testing::Test {
 protected:
  // Both throw when they fail, which ends the test there.
  void open_window() {
    window = std::make_unique<cs::CompanionWindow>(pr::kRendezvousName);
    if (!window->ok()) throw std::runtime_error("cannot create the companion window");
  }
  void create_block(std::size_t bytes, std::int32_t first_count = 0) {
    block = std::make_unique<cs::CompanionBlock>(pr::kRendezvousName, bytes);
    if (!block->ok()) throw std::runtime_error("cannot create the block (is an old one still open?)");
    if (block->base() != nullptr) *pr::client_count(block->base()) = first_count;
  }
  void* companion_base() const { return block->base(); }
  std::int32_t count() const { return *pr::client_count(block->base()); }

  static void attach(Attach& a, const std::int32_t* f = kParams) {
    a.result = library().FZPO(&a.H, &a.P, f, &a.T);
    a.returned = std::chrono::steady_clock::now();
  }

  // A refused attach: its box (the call returning only once it is closed), a
  // zero result, the host's variables as they were, and no message sent.
  void expect_refused(const Attach& a, quillarn::test::BoxWatcher& boxes, const char* box) {
    EXPECT_EQ(boxes.wait_for(1), std::vector<std::string>{box});
    expect_returned_after_box(boxes, a.returned);
    EXPECT_EQ(a.result, 0);
    a.expect_untouched();
    EXPECT_TRUE(drain(100).empty());
  }

  // Every message the window holds right now.
  std::vector<cs::Message> drain(std::uint32_t first_wait_ms = 1000) {
    std::vector<cs::Message> got;
    cs::Message m;
    for (std::uint32_t wait = first_wait_ms; window->receive(m, wait); wait = 50) got.push_back(m);
    return got;
  }

  quillarn::test::IsolatedNamespace ns;
  std::unique_ptr<cs::CompanionWindow> window;
  std::unique_ptr<cs::CompanionBlock> block;
};

TEST_F(Rendezvous, AbsentCompanionReportsNotFoundAndTouchesNothing) {
  create_block(pr::block_bytes(4));  // a block without a window is not a companion
  quillarn::test::BoxWatcher boxes;
  Attach a;
  attach(a);
  EXPECT_EQ(a.result, 4294901775LL);
  EXPECT_EQ(a.T, 0);
  EXPECT_EQ(a.H, kUntouchedH);
  EXPECT_EQ(a.P, kUntouchedP);
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(boxes.wait_for(1, 200).empty());
}

TEST_F(Rendezvous, MissingBlockShowsQL001) {
  open_window();
  quillarn::test::BoxWatcher boxes(100);
  Attach a;
  attach(a);
  expect_refused(a, boxes, "Quillarn: Error QL001");
}

TEST_F(Rendezvous, UnmappableBlockShowsQL002AndClosesTheHandle) {
  open_window();
  create_block(0);
  // Some platforms (Wine among them) map even a read-only section for writing.
  if (quillarn::test::writable_view_bytes(pr::kRendezvousName) != 0)
    GTEST_SKIP() << "this platform maps a read-only block for writing: no way to provoke QL002";
  quillarn::test::BoxWatcher boxes;
  const std::uint64_t next = quillarn::test::next_handle();
  Attach a;
  attach(a);
  expect_refused(a, boxes, "Quillarn: Error QL002");
  EXPECT_FALSE(quillarn::test::handle_open(next)) << "a handle was left open";
}

// A count the view has no slot for: nothing is written, nothing is kept open.
// Counts are either absolute or relative to the slots the view really holds
// (views may be rounded up to whole pages).
struct NoRoomCase {
  std::size_t slots;
  bool relative;
  std::int32_t count;
};

void PrintTo(const NoRoomCase& c, std::ostream* os) {
  *os << c.slots << " slots, count " << (c.relative ? "capacity + " : "") << c.count;
}

class NoRoom : public Rendezvous, public testing::WithParamInterface<NoRoomCase> {
 protected:
  // Slots that fit in the view the library will see.
  static std::int32_t capacity() {
    return static_cast<std::int32_t>(pr::slot_capacity(quillarn::test::writable_view_bytes(pr::kRendezvousName)));
  }
};

TEST_P(NoRoom, ShowsQL003AndWritesNothing) {
  const NoRoomCase c = GetParam();
  open_window();
  const std::size_t bytes = pr::block_bytes(c.slots);
  create_block(bytes);
  const std::int32_t taken = c.relative ? capacity() + c.count : c.count;
  *pr::client_count(companion_base()) = taken;
  std::vector<unsigned char> before(static_cast<unsigned char*>(companion_base()),
                                    static_cast<unsigned char*>(companion_base()) + bytes);
  quillarn::test::BoxWatcher boxes(50);
  const std::uint64_t next = quillarn::test::next_handle();
  const std::size_t views = quillarn::test::mapped_views();
  Attach a;
  attach(a);
  expect_refused(a, boxes, "Quillarn: Error QL003");
  EXPECT_FALSE(quillarn::test::handle_open(next)) << "the mapping handle was left open";
  EXPECT_EQ(quillarn::test::mapped_views(), views);
  // The take is given back: not a byte of the block changed, the count included.
  EXPECT_EQ(count(), taken);
  EXPECT_EQ(std::memcmp(before.data(), companion_base(), bytes), 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, NoRoom,
                         testing::Values(NoRoomCase{2, true, 0}, NoRoomCase{2, true, 100}, NoRoomCase{0, true, 0},
                                         NoRoomCase{4, false, -1}, NoRoomCase{4, false, INT32_MIN},
                                         NoRoomCase{4, false, INT32_MAX}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// The count as 2^32 refused attaches would leave it without the give-back: a
// host holds slot 0, and the count stands a few takes short of running round
// to 0. Refused attaches one after another, and from several threads at once,
// never take slot 0 again, and leave the count where it was.
TEST_F(Rendezvous, RefusedAttachesNeverRunTheCountRound) {
  open_window();
  create_block(pr::block_bytes(2));
  Attach holder;
  attach(holder);
  ASSERT_EQ(holder.result, reinterpret_cast<std::intptr_t>(pr::slot_words(holder.base(), 0)));
  drain(50);
  constexpr std::int32_t kShort = 3; // takes short of 2^32
  const std::int32_t near_wrap = static_cast<std::int32_t>(static_cast<std::uint32_t>(-kShort));
  *pr::client_count(companion_base()) = near_wrap;
  quillarn::test::BoxWatcher boxes;
  // Under Wine each box takes a second or so to come and go: fewer there, still past the wrap.
#ifdef _WIN32
  constexpr int kOneByOne = kShort + 1, kThreads = 2, kEach = 2;
#else
  constexpr int kOneByOne = 2 * kShort, kThreads = 4, kEach = 3;
#endif
  for (int i = 0; i < kOneByOne; ++i) {
    Attach a;
    attach(a);
    ASSERT_EQ(a.result, 0) << "try " << i << ": a slot taken at " << a.result << ", count " << count();
  }
  EXPECT_EQ(count(), near_wrap);
  std::atomic<int> attached{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Attach a;
        attach(a);
        if (a.result != 0) ++attached;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(attached.load(), 0) << "a refused host took a slot";
  EXPECT_EQ(count(), near_wrap);
  EXPECT_EQ(boxes.wait_for(kOneByOne + kThreads * kEach).size(), static_cast<std::size_t>(kOneByOne + kThreads * kEach));
  EXPECT_TRUE(drain(50).empty()) << "a refused attach posted";
  EXPECT_EQ(pr::slot_words(companion_base(), 0)[pr::kFirstParamWord], kParams[0]) << "the holder's slot was written";
}

// A host that retries in a loop: every try, refused or attached and released,
// gives back each descriptor, handle and view it took.
struct RetryCase {
  const char* what;
  bool window;
  std::ptrdiff_t block_bytes; // -1: no block
  enum { absent, refused, attached } outcome;
  const char* box; // what a refused try shows
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.what; }

class Retried : public Rendezvous, public testing::WithParamInterface<RetryCase> {};

TEST_P(Retried, LeavesNothingOpen) {
  const RetryCase c = GetParam();
  if (c.window) open_window();
  if (c.block_bytes >= 0) create_block(static_cast<std::size_t>(c.block_bytes));
  const std::size_t view_bytes = quillarn::test::writable_view_bytes(pr::kRendezvousName);
  if (c.block_bytes == 0 && view_bytes != 0)
    GTEST_SKIP() << "this platform maps a read-only block for writing: no way to provoke QL002";
  // A full block for the refused cases that have one: the count names the first slot past the view.
  const auto first_count = static_cast<std::int32_t>(c.outcome == RetryCase::refused ? pr::slot_capacity(view_bytes) : 0);
  quillarn::test::BoxWatcher boxes;
  std::size_t shown = 0;
  auto one_try = [&] {
    if (c.block_bytes > 0) *pr::client_count(companion_base()) = first_count;
    Attach a;
    attach(a);
    switch (c.outcome) {
      case RetryCase::absent: ASSERT_EQ(a.result, QUILLARN_NOT_FOUND); break;
      case RetryCase::refused:
        ASSERT_EQ(a.result, 0);
        ASSERT_EQ(boxes.wait_for(++shown).size(), shown);
        break;
      case RetryCase::attached:
        ASSERT_EQ(a.T, 24);
        a.release();
        break;
    }
    // The companion takes each message, as a live one would: none piles up.
    cs::Message m;
    while (window && window->receive(m, 0)) {
    }
  };
  ASSERT_NO_FATAL_FAILURE(one_try()); // whatever the platform sets up once, on first use
  const std::size_t handles = quillarn::test::open_handles();
  const std::size_t views = quillarn::test::mapped_views();
  // Under Wine each box takes seconds to come and go: fewer tries there show a leak as well.
#ifdef _WIN32
  const int kTries = c.outcome == RetryCase::refused ? 4 : 25;
#else
  const int kTries = 25;
#endif
  for (int i = 0; i < kTries; ++i) ASSERT_NO_FATAL_FAILURE(one_try());
  EXPECT_EQ(quillarn::test::open_handles(), handles) << "after " << kTries << " tries";
  EXPECT_EQ(quillarn::test::mapped_views(), views) << "after " << kTries << " tries";
  if (c.outcome == RetryCase::refused) {
    const auto seen = boxes.wait_for(shown);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string(c.box)), static_cast<std::ptrdiff_t>(shown));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Retried,
    testing::Values(RetryCase{"not found", false, pr::block_bytes(4), RetryCase::absent, nullptr},
                    RetryCase{"cannot open", true, -1, RetryCase::refused, "Quillarn: Error QL001"},
                    RetryCase{"cannot map", true, 0, RetryCase::refused, "Quillarn: Error QL002"},
                    RetryCase{"no room", true, pr::block_bytes(2), RetryCase::refused, "Quillarn: Error QL003"},
                    RetryCase{"attached and released", true, pr::block_bytes(4), RetryCase::attached, nullptr}),
    [](const auto& info) {
      std::string name = info.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// A slot whose ready word still holds a value from before (a host that attached
// there earlier and went away without taking it): the attach clears it, so the
// first poll copies nothing nobody sent to this host.
TEST_F(Rendezvous, AttachClearsAStaleReadyValue) {
  open_window();
  create_block(pr::block_bytes(2));
  for (const std::uint32_t g : {1u, 2u, 3u}) {
    *pr::client_count(companion_base()) = 0;
    std::int32_t* slot = pr::slot_words(companion_base(), 0);
    pr::write_word(slot[pr::kReadyWord], 0);
    ASSERT_TRUE(pr::publish_group(slot, g, pr::Group{{1, 2, 3, 4}, {5, 6}}, 7, 8));
    Attach a;
    attach(a);
    ASSERT_EQ(a.T, 24);
    EXPECT_EQ(slot[pr::kReadyWord], 0) << "group " << g;

    Tql ql;
    Tql2 ql2;
    std::fill(std::begin(ql), std::end(ql), -5);
    std::fill(std::begin(ql2), std::end(ql2), -5.0);
    std::int32_t tsig = 0;
    library().Processing(reinterpret_cast<std::int32_t*>(a.P), reinterpret_cast<std::int32_t*>(a.result), ql, ql2, &tsig);
    for (std::size_t i = 0; i < 36; ++i) EXPECT_EQ(ql[i], -5) << "group " << g << ", Tql element " << i + 1;
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(ql2[i], -5.0) << "group " << g << ", Tql2 element " << i + 1;
    a.release();
    drain(50);
  }
}

TEST_F(Rendezvous, TwoAttachesTakeConsecutiveSlotsAndHandOverTheParameters) {
  open_window();
  create_block(pr::block_bytes(4));
  std::int32_t* ten = quillarn::test::ten_before_guard_page();
  std::memcpy(ten, kParams, 10 * sizeof(std::int32_t));

  Attach first;
  attach(first, ten);
  Attach second;
  attach(second, ten);

  for (const Attach* a : {&first, &second}) {
    EXPECT_EQ(a->T, 24);
    EXPECT_TRUE(quillarn::test::handle_open(static_cast<std::uint32_t>(a->H)));
  }
  // Each attach maps its own view of the same block.
  EXPECT_NE(first.base(), second.base());
  EXPECT_EQ(first.result - (first.P - 4), 20);
  EXPECT_EQ(second.result - (second.P - 4), 180);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(*pr::status_word(companion_base()), QUILLARN_ATTACH_MARKER);
  for (int k = 0; k < 2; ++k) {
    const std::int32_t* slot = pr::slot_words(companion_base(), k);
    for (int n = 3; n <= 12; ++n) EXPECT_EQ(slot[n], kParams[n - 3]) << "slot " << k << " word " << n;
    EXPECT_EQ(slot[13], 0);
  }

  const auto messages = drain();
  ASSERT_EQ(messages.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_GE(messages[i].id, 0xC000u);
    EXPECT_EQ(messages[i].id, messages[0].id);
    EXPECT_EQ(messages[i].wparam, 0u);
    EXPECT_EQ(messages[i].lparam, static_cast<std::intptr_t>(i + 1));
  }
  first.release();
  second.release();
}

TEST_F(Rendezvous, PollsTheAttachedSlotThroughTheView) {
  open_window();
  create_block(pr::block_bytes(2), 1);
  Attach a;
  attach(a);
  ASSERT_EQ(a.result - (a.P - 4), 180);

  Tql ql{};
  Tql2 ql2{};
  std::int32_t tsig = 0;
  auto* fs = reinterpret_cast<std::int32_t*>(a.P);
  auto* l = reinterpret_cast<std::int32_t*>(a.result);
  // Before the companion writes the status word, a poll decodes the marker.
  EXPECT_EQ(library().Processing(fs, l, ql, ql2, &tsig), QUILLARN_ATTACH_MARKER);
  EXPECT_EQ(ql[36], 0);
  EXPECT_EQ(tsig, 0x3FFFFFFF);

  std::int32_t* slot = pr::slot_words(companion_base(), 1);
  ASSERT_TRUE(pr::publish_group(slot, 2, pr::Group{{5, 6, 7, 8}, {250, -75}}, 41, 42));
  pr::write_word(*pr::status_word(companion_base()), 24);
  EXPECT_EQ(library().Processing(fs, l, ql, ql2, &tsig), 24);
  EXPECT_EQ((std::vector<std::int32_t>{ql[10], ql[11], ql[12], ql[13], ql[32], ql[34], ql[35], ql[36]}),
            (std::vector<std::int32_t>{5, 6, 7, 8, 88, 41, 42, 5432}));
  EXPECT_EQ(ql2[3], 2.5);
  EXPECT_EQ(ql2[4], -0.75);
  EXPECT_EQ(tsig, 1);
  EXPECT_EQ(slot[0], 0);
  a.release();
}

TEST_F(Rendezvous, CountMovedDuringTheWaitLeavesTUntouched) {
  open_window();
  create_block(pr::block_bytes(64));
  // The companion answers each message by raising the count, as another
  // host's attach would. The answer normally lands well inside the wait; a
  // starved thread may miss it, so a few tries are allowed.
  std::atomic<bool> stop{false};
  std::thread companion([&] {
    cs::Message m;
    while (!stop)
      if (window->receive(m, 20)) pr::take_slot(*pr::client_count(companion_base()));
  });
  bool untouched_seen = false;
  for (int attempt = 0; attempt < 10 && !untouched_seen; ++attempt) {
    Attach a;
  attach(a);
    ASSERT_NE(a.result, 0);
    ASSERT_TRUE(a.T == kUntouchedT || a.T == 24) << a.T;
    untouched_seen = a.T == kUntouchedT;
    a.release();
  }
  stop = true;
  companion.join();
  EXPECT_TRUE(untouched_seen);
}

// A companion that never hears of the attach (Windows refuses a post to an
// elevated process) must not be reported as verified: the attach goes through
// as when the count moved, with T as it was and no box.
TEST_F(Rendezvous, RefusedPostLeavesTUntouched) {
  create_block(pr::block_bytes(4));
  quillarn::test::RefusingWindow refusing;
  quillarn::test::BoxWatcher boxes;
  Attach a;
  attach(a);
  ASSERT_NE(a.result, 0);
  ASSERT_NE(a.result, QUILLARN_NOT_FOUND);
  EXPECT_EQ(a.T, kUntouchedT) << "a post that was refused reported as verified";
  EXPECT_EQ(a.result - (a.P - 4), 20);
  EXPECT_TRUE(quillarn::test::handle_open(static_cast<std::uint32_t>(a.H)));
  EXPECT_EQ(count(), 1);
  const std::int32_t* slot = pr::slot_words(companion_base(), 0);
  for (int n = 3; n <= 12; ++n) EXPECT_EQ(slot[n], kParams[n - 3]) << "word " << n;
  EXPECT_EQ(*pr::status_word(companion_base()), QUILLARN_ATTACH_MARKER);
  EXPECT_TRUE(boxes.wait_for(1, 300).empty());
  a.release();
}

// Nothing heard the refused post, so there is no answer to wait for: the attach
// returns without the pause. A pause never ends early, so a slowest-case bound
// on the fastest of a few attaches cannot fail by chance.
TEST_F(Rendezvous, RefusedPostSkipsThePause) {
  create_block(pr::block_bytes(8));
  quillarn::test::RefusingWindow refusing;
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int n = 0; n < 6; ++n) {
    Attach a;
    const auto start = std::chrono::steady_clock::now();
    attach(a);
    fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
    ASSERT_NE(a.result, 0);
    EXPECT_EQ(a.T, kUntouchedT);
    a.release();
  }
  EXPECT_LT(fastest, std::chrono::milliseconds(pr::kAttachPauseMs - 1)) << "a refused post still waited";
}

TEST_F(Rendezvous, ReleaseUnmapsClosesAndKeepsTheSlotTaken) {
  open_window();
  create_block(pr::block_bytes(4));
  const std::size_t views = quillarn::test::mapped_views();
  Attach a;
  attach(a);
  ASSERT_EQ(a.T, 24);
  EXPECT_TRUE(quillarn::test::is_mapped(a.base()));
  EXPECT_EQ(quillarn::test::mapped_views(), views + 1);
  std::vector<unsigned char> before(static_cast<unsigned char*>(companion_base()),
                                    static_cast<unsigned char*>(companion_base()) + pr::block_bytes(4));

  EXPECT_EQ(library().CVO(reinterpret_cast<void*>(a.P), static_cast<std::uint32_t>(a.H)), 0);
  a.result = 0;  // released

  EXPECT_FALSE(quillarn::test::is_mapped(a.base()));
  EXPECT_FALSE(quillarn::test::handle_open(static_cast<std::uint32_t>(a.H)));
  EXPECT_EQ(quillarn::test::mapped_views(), views);
  EXPECT_EQ(std::memcmp(before.data(), companion_base(), before.size()), 0);  // the block is not touched

  Attach next;
  attach(next);
  EXPECT_EQ(next.result - (next.P - 4), 180);
  next.release();
}

// A host whose attach failed still holds P = 0, or a tiny value: releasing it
// returns, and leaves every live view and handle as it was.
TEST_F(Rendezvous, ReleaseOfANullOrTinyAddressReturnsAndTouchesNothing) {
  open_window();
  create_block(pr::block_bytes(4));
  Attach live;
  attach(live);
  ASSERT_EQ(live.T, 24);
  const std::size_t views = quillarn::test::mapped_views();
  for (const std::uintptr_t address : {0, 2, 4}) {
    EXPECT_EQ(library().CVO(reinterpret_cast<void*>(address), 0), 0) << address;
  }
  EXPECT_EQ(quillarn::test::mapped_views(), views);
  EXPECT_TRUE(quillarn::test::is_mapped(live.base()));
  EXPECT_TRUE(quillarn::test::handle_open(static_cast<std::uint32_t>(live.H)));
}

TEST_F(Rendezvous, AttachesFromHostsInOtherProcesses) {
  open_window();
  create_block(pr::block_bytes(4));
  for (int i = 0; i < 2; ++i) {
    std::string out;
    std::vector<std::string> args{"--child-attach"};
    for (int n = 0; n < 10; ++n) args.push_back(std::to_string(kParams[n] + 100 * i));
    ASSERT_EQ(quillarn::test::run_self(args, out), 0) << out;
    EXPECT_NE(out.find("offset=" + std::to_string(20 + 160 * i) + " T=24"), std::string::npos) << out;
  }
  EXPECT_EQ(count(), 2);
  for (int k = 0; k < 2; ++k)
    for (int n = 3; n <= 12; ++n) EXPECT_EQ(pr::slot_words(companion_base(), k)[n], kParams[n - 3] + 100 * k);
  const auto messages = drain();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].lparam, 1);
  EXPECT_EQ(messages[1].lparam, 2);
  EXPECT_EQ(messages[0].id, pf::register_window_message(pr::kMessageName)) << "the same number in every process";
}

TEST(SeparateCompanion, AttachReachesACompanionInAnotherProcess) {
  quillarn::test::IsolatedNamespace ns;
  quillarn::test::Child companion({"--child-companion", "4"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pf::Window w = 0;
  while (w == 0 && std::chrono::steady_clock::now() < deadline) {
    w = pf::find_window(pr::kRendezvousName);
    if (w == 0) pf::sleep_ms(20);
  }
  ASSERT_NE(w, 0u) << "the companion process never showed its window";
  pf::release_window(w);

  Attach a;
  a.result = library().FZPO(&a.H, &a.P, kParams, &a.T);
  ASSERT_NE(a.result, 0);
  EXPECT_EQ(a.T, 24);
  EXPECT_EQ(a.result - (a.P - 4), 20);
  std::string out;
  EXPECT_EQ(companion.wait(out), 0);
  EXPECT_EQ(out, "message=registered wparam=0 lparam=1 params=101,102,103,104,105,106,107,108,109,110\n");
  a.release();
  EXPECT_FALSE(quillarn::test::is_mapped(a.base()));
}

TEST(Notice, ShowsTheBoxThenStores55) {
  quillarn::test::BoxWatcher boxes(100);
  std::int32_t p = -1;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(library().FW(nullptr, &p), 0);
  const auto returned = std::chrono::steady_clock::now();
  EXPECT_EQ(p, 55);
  EXPECT_EQ(boxes.wait_for(1), std::vector<std::string>{"Quillarn: Not found Quillarn"});
  // Where boxes are modal, the call returns only after the box is closed.
  if (quillarn::test::BoxWatcher::modal()) {
    const auto closed = boxes.last_closed();
    ASSERT_NE(closed, std::chrono::steady_clock::time_point{}) << "the watcher never closed the box";
    EXPECT_GE(returned, closed);
    EXPECT_GT(returned, before);
  }
}

}  // namespace
