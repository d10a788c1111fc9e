// Under load and faults: many hosts attaching at once, long streams of groups
// across processes and threads, a companion that dies, a block made anew.
// Each case is bounded in time and count and stops by itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "companion_side/companion.h"
#include "protocol/slot.h"
#include "protocol/names.h"
#include "stream.h"

namespace {

namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;
using quillarn::test::library;

// Groups per stream; sanitizer and emulated runs turn it down.
long stream_groups() {
  const char* v = std::getenv("QUILLARN_STRESS_GROUPS");
  return v != nullptr ? std::atol(v) : 1000000;
}

// A companion in this process: window, block, and a thread that empties the
// window's queue (hosts never wait for it, but a full queue helps nobody).
class Companion : public testing::Test {
 protected:
  void start(std::size_t slots) {
    block = std::make_unique<cs::CompanionBlock>(pr::kRendezvousName, pr::block_bytes(slots));
    window = std::make_unique<cs::CompanionWindow>(pr::kRendezvousName);
    ASSERT_TRUE(block->ok() && window->ok());
    drain = std::thread([this] {
      cs::Message m;
      while (!stop) window->receive(m, 20);
    });
  }
  void TearDown() override {
    stop = true;
    if (drain.joinable()) drain.join();
  }
  std::int32_t count() const { return pr::read_word(*pr::client_count(block->base())); }

  quillarn::test::IsolatedNamespace ns;
  std::unique_ptr<cs::CompanionBlock> block;
  std::unique_ptr<cs::CompanionWindow> window;
  std::atomic<bool> stop{false};
  std::thread drain;
};

TEST_F(Companion, ConcurrentAttachesTakeEverySlotExactlyOnce) {
  constexpr int kProcesses = 8, kThreads = 8, kEach = 100;
  constexpr int kTotal = kProcesses * kThreads * kEach;
  start(kTotal);
  std::vector<std::unique_ptr<quillarn::test::Child>> hosts;
  for (int p = 0; p < kProcesses; ++p)
    hosts.push_back(std::make_unique<quillarn::test::Child>(
        std::vector<std::string>{"--child-attach-many", std::to_string(kThreads), std::to_string(kEach)}));
  std::vector<int> taken(kTotal, 0);
  long reported = 0;
  for (auto& h : hosts) {
    std::string out;
    ASSERT_EQ(h->wait(out), 0);
    std::istringstream lines(out);
    for (long long k; lines >> k; ++reported) {
      ASSERT_TRUE(k >= 0 && k < kTotal) << k;
      ++taken[static_cast<std::size_t>(k)];
    }
  }
  EXPECT_EQ(reported, kTotal);
  EXPECT_EQ(std::count(taken.begin(), taken.end(), 1), kTotal) << "each slot exactly once";
  EXPECT_EQ(count(), kTotal);
}

// The companion's side of a stream, for `clients` slots: every group carries
// its proof; now and then a value past the third group or a hostile count is
// mixed in, which the host must let pass without a trace.
void serve(void* base, int clients, long groups, const std::atomic<bool>& stop) {
  std::vector<std::uint32_t> next(static_cast<std::size_t>(clients), 1);
  long done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100); // hosts then report the shortfall
  while (done < clients && !stop && std::chrono::steady_clock::now() < deadline) {
    done = 0;
    bool sent = false;
    for (int c = 0; c < clients; ++c) {
      std::uint32_t& seq = next[static_cast<std::size_t>(c)];
      if (seq > static_cast<std::uint32_t>(groups)) {
        ++done;
        continue;
      }
      pr::Word* slot = pr::slot_words(base, c);
      if (seq % 997 == 0 && pr::read_word(slot[pr::kReadyWord]) == 0) {
        // Group 5 has no room in the host's arrays: it must stay untouched.
        const std::int32_t beyond = pr::ready_value(5, seq % 8);
        pr::write_word(slot[pr::kReadyWord], beyond);
        pr::write_word(*pr::client_count(base), seq % 2 ? -1 : INT32_MAX);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (!pr::replace_word(slot[pr::kReadyWord], beyond, 0)) return; // the host cleared what it must not
      }
      if (quillarn::test::publish_stream(slot, c + 1, seq)) {
        ++seq;
        sent = true;
      }
    }
    if (!sent) std::this_thread::yield(); // on a busy machine the hosts need the core more
  }
}

TEST_F(Companion, StreamsAcrossProcessesArriveWholeInOrder) {
  // Every host spins, and so does the companion: one core each, or the
  // handshake waits for the scheduler at every group.
  const int cores = static_cast<int>(quillarn::test::usable_cores());
  const int kHosts = std::clamp(cores - 1, 1, 4);
  start(static_cast<std::size_t>(kHosts));
  const long groups = stream_groups();
  std::vector<std::unique_ptr<quillarn::test::Child>> hosts;
  for (int h = 0; h < kHosts; ++h) {
    hosts.push_back(std::make_unique<quillarn::test::Child>(
        std::vector<std::string>{"--child-stream-host", std::to_string(groups)}));
    // One at a time, so the count the companion scribbles never meets an attach.
    for (int i = 0; i < 1000 && count() <= h; ++i) pf::sleep_ms(10);
  }
  ASSERT_EQ(count(), kHosts);
  serve(block->base(), kHosts, groups, stop);
  const std::string clean = "received=" + std::to_string(groups) + " torn=0 lost=0 repeated=0 spurious=0\n";
  for (auto& h : hosts) {
    std::string out;
    EXPECT_EQ(h->wait(out), 0);
    EXPECT_EQ(out, clean);
  }
}

TEST(Stream, BetweenTwoThreadsArrivesWholeInOrder) {
  const long groups = stream_groups() / 4;
  std::vector<std::int32_t> words(pr::block_bytes(2) / 4, 0);
  void* base = words.data();
  pr::write_word(*pr::status_word(base), 24);
  std::atomic<bool> stop{false};
  quillarn::test::StreamCheck check{1};
  std::thread host([&] { check.receive(library().Processing, pr::status_word(base), pr::slot_words(base, 0), groups); });
  serve(base, 1, groups, stop);
  host.join();
  EXPECT_EQ(check.summary(), "received=" + std::to_string(groups) + " torn=0 lost=0 repeated=0 spurious=0");
}

TEST(Faults, CompanionKilledMidExchange) {
  quillarn::test::IsolatedNamespace ns;
  quillarn::test::Child companion({"--child-stream-companion"});
  pf::Window w = 0;
  for (int i = 0; i < 1000 && (w = pf::find_window(pr::kRendezvousName)) == 0; ++i) pf::sleep_ms(10);
  ASSERT_NE(w, 0u);
  pf::release_window(w);

  Pmasint f{};
  std::int32_t h = 0, t = 0;
  std::int64_t p = 0;
  const std::int64_t slot = library().FZPO(&h, &p, f, &t);
  ASSERT_NE(slot, 0);
  ASSERT_NE(slot, QUILLARN_NOT_FOUND);
  quillarn::test::StreamCheck check{1};
  Tql ql{};
  Tql2 ql2{};
  std::int32_t tsig = 0;
  auto poll = [&] {
    library().Processing(reinterpret_cast<std::int32_t*>(p), reinterpret_cast<std::int32_t*>(slot), ql, ql2, &tsig);
    check.after_poll(ql, ql2);
  };
  for (int i = 0; i < 20000000 && check.received < 20; ++i) poll();
  ASSERT_GE(check.received, 20);

  companion.kill();
  std::string ignored;
  companion.wait(ignored);
  for (int i = 0; i < 100000; ++i) poll(); // the view outlives its maker
  EXPECT_EQ(check.torn + check.lost + check.repeated + check.spurious, 0) << check.summary();
  EXPECT_EQ(library().CVO(reinterpret_cast<void*>(p), static_cast<std::uint32_t>(h)), 0);
  EXPECT_FALSE(quillarn::test::is_mapped(reinterpret_cast<void*>(p)));

  // What it left behind is not a companion.
  std::int32_t h2 = -1, t2 = -1;
  std::int64_t p2 = -1;
  EXPECT_EQ(library().FZPO(&h2, &p2, f, &t2), QUILLARN_NOT_FOUND);
  EXPECT_EQ(t2, 0);
}

TEST(Faults, BlockRemovedAndMadeAgain) {
  quillarn::test::IsolatedNamespace ns;
  cs::CompanionWindow window(pr::kRendezvousName);
  ASSERT_TRUE(window.ok());
  for (int round = 0; round < 3; ++round) {
    cs::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(4));
    ASSERT_TRUE(block.ok()) << "round " << round;
    Pmasint f{};
    std::int32_t h = 0, t = 0;
    std::int64_t p = 0;
    const std::int64_t slot = library().FZPO(&h, &p, f, &t);
    ASSERT_NE(slot, 0);
    EXPECT_EQ(slot - (p - 4), 20) << "a new block starts at slot 0";
    EXPECT_EQ(t, 24);
    EXPECT_EQ(library().CVO(reinterpret_cast<void*>(p), static_cast<std::uint32_t>(h)), 0);
  }
}

TEST_F(Companion, NoticesAndAttachesFromManyThreadsAtOnce) {
  start(16);
  quillarn::test::BoxWatcher boxes;
  constexpr int kThreads = 8;
  std::vector<std::int64_t> results(kThreads, -1);
  std::vector<std::int32_t> outs(kThreads, -1);
  std::vector<std::thread> pool;
  std::atomic<bool> go{false};
  for (int i = 0; i < kThreads; ++i)
    pool.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      Pmasint f{};
      std::int32_t h = 0;
      std::int64_t p = 0;
      if (i % 2 == 0) {
        results[i] = library().FW(nullptr, &outs[i]);
      } else {
        results[i] = library().FZPO(&h, &p, f, &outs[i]);
        library().CVO(reinterpret_cast<void*>(p), static_cast<std::uint32_t>(h));
      }
    });
  go = true;
  for (auto& th : pool) th.join();
  std::vector<std::int64_t> slots;
  for (int i = 0; i < kThreads; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(results[i], 0);
      EXPECT_EQ(outs[i], 55);
    } else {
      EXPECT_NE(results[i], 0);
      EXPECT_NE(results[i], QUILLARN_NOT_FOUND);
      slots.push_back(results[i]);
    }
  }
  EXPECT_EQ(boxes.wait_for(kThreads / 2), std::vector<std::string>(kThreads / 2, "Quillarn: Not found Quillarn"));
  EXPECT_EQ(count(), kThreads / 2);
}

} // namespace
