// The round trips, in rounds: the floors, the block in every variant, and the
// rivals, all side by side against one companion and one host.
#include "host_process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include <sched.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillarn::bench {

namespace {

// The first allowed CPU that is neither of the pair's, or -1.
int third_cpu(const CpuPair& pair) {
  for (int c : allowed_cpus())
    if (c != pair.companion && c != pair.host) return c;
  return -1;
}

// Each rival as a user would pick it: its row name and mode, and how many round
// trips a batch holds (fewer where each takes microseconds).
struct Rival {
  const char* name;
  std::int32_t mode;
  std::size_t per_batch;
};
const Rival kRivals[] = {
    {"spin-then-futex, busy", kSpinFutex, 256},
    {"eventfd, busy", kEventfdBusy, 64},
    {"pipe pair, busy", kPipeBusy, 64},
    {"datagram socket pair, busy", kDatagramBusy, 64},
    {"futex, blocking", kFutex, 16},
    {"eventfd, blocking", kEventfd, 16},
    {"pipe pair, blocking", kPipe, 16},
    {"datagram socket pair, blocking", kDatagram, 16},
};

} // namespace

PairFigures measure_pair(const CpuPair& pair, QuillarnProcessing processing, const WaitChoice& waits, Wait kept,
                         std::size_t rounds) {
  PairFigures out{pair, {}, {}, {}};
  constexpr std::size_t kBatches = 8, kPerBatch = 256;
  std::vector<double> futex_slept, futex_awake, futex_asleep; // per round
  with_host(pair, processing, [&](Shared& s, const Fds& blocking, const Fds& busy) {
    const Stopwatch sw;
    std::vector<Variant> v;
    auto add = [&](const std::string& name, std::size_t per_batch, Variant::Run run) {
      v.emplace_back(name, kBatches, per_batch, std::move(run));
    };
    // The floors, the companion waiting as it waits for the block (and spinning, beside it).
    add("ping-pong", kPerBatch, [&](double* o, std::size_t b, std::size_t n) {
      return ping_pong(s.x, sw, false, kept, o, b, n), 0.0;
    });
    add("ping-pong, spin", kPerBatch, [&](double* o, std::size_t b, std::size_t n) {
      return ping_pong(s.x, sw, false, Wait::spin, o, b, n), 0.0;
    });
    add("ping-pong, two lines", kPerBatch, [&](double* o, std::size_t b, std::size_t n) {
      return ping_pong(s.x, sw, true, kept, o, b, n), 0.0;
    });
    add("ping-pong, two lines, spin", kPerBatch, [&](double* o, std::size_t b, std::size_t n) {
      return ping_pong(s.x, sw, true, Wait::spin, o, b, n), 0.0;
    });
    // The block and the contract's sequence inline, slot 9 and slot 0, groups in
    // turn and each group on its own: the same companion, only the host's poll differs.
    for (const Poller p : {Poller::inline_sequence, Poller::called_sequence, Poller::library})
      for (const std::int64_t k : {kFarSlot, std::int64_t{0}})
        for (const std::uint32_t g : {0u, 1u, 2u, 3u}) {
          if ((k == 0 || p == Poller::called_sequence) && g != 0) continue;
          add(block_figure(p, k, g, kept), kPerBatch, [&, p, k, g](double* o, std::size_t b, std::size_t n) {
            return group_round_trips(s.x, sw, k, kept, o, b, n, g, p);
          });
        }
    for (Wait w : waits.tried)
      if (w != kept)
        add(block_figure(Poller::library, kFarSlot, 0, w), kPerBatch, [&, w](double* o, std::size_t b, std::size_t n) {
          return group_round_trips(s.x, sw, kFarSlot, w, o, b, n);
        });
    // A second host on a third CPU, polling its own slot: every poll takes the
    // status word's line, which slot 0's ready word shares.
    const int third = third_cpu(pair);
    if (third < 0)
      out.skipped.push_back("another host polling: needs a third CPU, " + std::to_string(allowed_cpus().size()) +
                            " allowed");
    else
      for (std::int64_t k : {std::int64_t{0}, kFarSlot})
        add("block slot " + std::to_string(k) + ", another host polling", kPerBatch,
            [&, k, third](double* o, std::size_t b, std::size_t n) {
              std::atomic<bool> stop{false};
              std::thread other([&] {
                pin(third);
                HostArrays h;
                std::int32_t* own = pr::slot_words(s.x.block, 5);
                while (!stop.load(std::memory_order_relaxed))
                  processing(pr::status_word(s.x.block), own, h.ql, h.ql2, &h.tsig);
              });
              const double side = group_round_trips(s.x, sw, k, kept, o, b, n);
              stop = true;
              other.join();
              return side;
            });
    for (const Rival& r : kRivals)
      add(r.name, r.per_batch, [&, m = r.mode](double* o, std::size_t b, std::size_t n) {
        if (m != kFutex) return companion_transport(s, blocking, busy, m, sw, o, b, n), 0.0;
        // Whether a round trip sleeps is a race: each mode apart, with its share.
        std::vector<Trip> trips;
        companion_transport(s, blocking, busy, m, sw, o, b, n, &trips);
        std::vector<double> awake, asleep;
        for (const Trip& t : trips) (t.slept ? asleep : awake).push_back(t.ns);
        futex_slept.push_back(static_cast<double>(asleep.size()) / static_cast<double>(trips.size()));
        futex_awake.push_back(awake.empty() ? std::nan("") : median_of(awake));
        futex_asleep.push_back(asleep.empty() ? std::nan("") : median_of(asleep));
        return 0.0;
      });
    out.rounds = run_rounds(v, rounds);
    for (Variant& x : v) out.rows.push_back({x.name, x.round_medians, x.side});
  });
  out.rows.push_back({std::string(kFutexSlept), futex_slept, std::vector<double>(futex_slept.size(), 0)});
  out.rows.push_back({std::string(kFutexAwake), futex_awake, std::vector<double>(futex_awake.size(), 0)});
  out.rows.push_back({std::string(kFutexAsleep), futex_asleep, std::vector<double>(futex_asleep.size(), 0)});
  return out;
}

std::string block_figure(Poller p, std::int64_t slot, std::uint32_t group, Wait w) {
  std::string name = p == Poller::library ? "block" : p == Poller::inline_sequence ? "inline sequence" : "called sequence";
  name += " slot " + std::to_string(slot);
  if (group != 0) name += ", group " + std::to_string(group);
  return name + ", " + wait_name(w);
}

} // namespace quillarn::bench
