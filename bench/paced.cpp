// What a paced host loop costs against the latency it gets.
#include "host_process.h"
#include "protocol/host_arrays.h"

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

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// The host of a paced loop: a poll, then a sleep of the interval asked.
void host_paced(Shared& s, QuillarnProcessing processing) {
  prctl(PR_SET_TIMERSLACK, 1UL); // the interval asked, not the default 50 µs on top
  HostArrays h;
  std::int32_t* slot = pr::slot_words(s.x.block, kFarSlot);
  const std::int64_t interval = s.interval_ns;
  const timespec pause{0, static_cast<long>(interval)};
  std::int64_t polls = 0;
  const double cpu0 = thread_cpu_seconds();
  const std::int64_t t0 = now_ns();
  for (;;) {
    const std::int32_t status = processing(pr::status_word(s.x.block), slot, h.ql, h.ql2, &h.tsig);
    ++polls;
    if (status == kEnd) break;
    for (std::size_t g = 1; g <= pr::kGroupCount; ++g)
      if (h.ql[pr::tql_marker_index(g)] == pr::kGroupReceived) {
        h.ql[pr::tql_marker_index(g)] = 0;
        const auto seq = static_cast<std::size_t>(h.ql[pr::kTqlInfo2]);
        if (seq < kMaxPaced) s.latency_ns[seq] = static_cast<double>(now_ns() - s.published_ns[seq]);
      }
    if (interval > 0) clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
  }
  s.wall_seconds = static_cast<double>(now_ns() - t0) * 1e-9;
  s.cpu_seconds = thread_cpu_seconds() - cpu0;
  s.periods = polls;
}

namespace {

void sleep_ns(std::int64_t ns) {
  const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
}

// Groups at random moments, so the latency samples every phase of the host's
// period; the companion sleeps while it waits, and so costs the host nothing.
Paced companion_paced(Shared& s, double interval_us, std::size_t n, std::mt19937& rng) {
  s.interval_ns = static_cast<std::int64_t>(interval_us * 1000);
  std::int32_t* slot = pr::slot_words(s.x.block, kFarSlot);
  for (std::size_t i = 0; i < n; ++i) s.latency_ns[i] = -1;
  start_mode(s.x, static_cast<Mode>(kPaced));
  const std::int64_t spread = std::max<std::int64_t>(s.interval_ns, 20000);
  std::uniform_int_distribution<std::int64_t> gap(spread, 2 * spread);
  pr::Group g{};
  for (std::size_t i = 0; i < n; ++i) {
    sleep_ns(gap(rng));
    s.published_ns[i] = now_ns();
    pr::publish_group(slot, 1 + i % 3, g, 1, static_cast<std::int32_t>(i));
    while (pr::peek_word(slot[pr::kReadyWord]) != 0) sleep_ns(std::max<std::int64_t>(s.interval_ns / 4, 5000));
  }
  xchg_write(pr::status_word(s.x.block), kEnd);
  finish_mode(s.x);
  std::vector<double> lat;
  for (std::size_t i = 0; i < n; ++i)
    if (s.latency_ns[i] >= 0) lat.push_back(s.latency_ns[i] / 1000);
  return {interval_us, s.wall_seconds * 1e6 / static_cast<double>(s.periods), s.cpu_seconds / s.wall_seconds * 1000,
          median_of(lat), percentile_of(lat, 0.99)};
}

} // namespace

std::vector<Paced> measure_paced(const CpuPair& pair, QuillarnProcessing processing, bool quick) {
  std::vector<Paced> out;
  with_host(pair, processing, [&](Shared& s, const Fds&, const Fds&) {
    std::mt19937 rng(12);
    const std::pair<double, std::size_t> intervals[] = {{0.0, 2000}, {1.0, 2000}, {100.0, 400}, {1000.0, 200}};
    for (const auto& [us, n] : intervals) out.push_back(companion_paced(s, us, quick ? n / 4 : n, rng));
  });
  return out;
}

} // namespace quillarn::bench
