#include "roundtrip.h"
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

// ---- Pair survey: two threads, one line, the host side reading as the library
// reads; batches of 16 round trips, each batch timed as one.
double thread_ping_pong(int a, int b, std::size_t batches) {
  struct alignas(64) Line {
    std::int32_t w = 0;
  } line;
  std::thread host([&] {
    pin(b);
    for (std::int32_t v; (v = rmw_read(&line.w)) != 2;)
      if (v == 1) xchg_write(&line.w, 0);
  });
  pin(a);
  constexpr std::size_t per_batch = 16;
  std::vector<double> ns;
  for (std::size_t i = 0; i < batches + batches / 4; ++i) { // the first fifth warms both sides up
    if (!ns.empty() && over_budget()) break;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < per_batch; ++k) {
      xchg_write(&line.w, 1);
      while (pr::peek_word(line.w) != 0) {
      }
    }
    if (i >= batches / 4)
      ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / per_batch);
  }
  xchg_write(&line.w, 2);
  host.join();
  return median_of(ns);
}

// ---- The host's platform modes: the kernel's hand-overs, blocking and busy, the
// futex, and the paced loop.
enum NativeMode : std::int32_t {
  kDatagram = kPlatform, kPipe, kEventfd, kFutex, kDatagramBusy, kPipeBusy, kEventfdBusy, kSpinFutex, kPaced
};

// A futex hand-over with its data beside the word, on one line: 0 empty, 1 full,
// 2 empty with a waiter asleep.
struct alignas(64) FutexLine {
  std::int32_t word;
  std::int32_t data[6];
};

constexpr std::size_t kMaxPaced = 4096;
struct Shared {
  Exchange x;
  FutexLine to_host, to_companion;
  alignas(64) std::int64_t interval_ns;
  std::int64_t periods; // polls the paced loop made
  double cpu_seconds, wall_seconds;
  std::int64_t published_ns[kMaxPaced];
  double latency_ns[kMaxPaced];
};

struct Fds {
  int dgram[2];
  int to_host[2], to_companion[2]; // the pipe pair
  int wake_host, wake_companion;   // eventfds
};

struct Message {
  std::int32_t integers[4];
  std::int32_t hundredths[2];
};
static_assert(sizeof(Message) == 24);

// Reads n bytes; a busy reader (its descriptor non-blocking) tries again at once.
bool read_all(int fd, void* p, std::size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = read(fd, b, n);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
void write_all(int fd, const void* p, std::size_t n) {
  const auto* b = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t r = write(fd, b, n);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
}
ssize_t recv_one(int fd, void* p, std::size_t n) {
  for (;;) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return r;
  }
}

// True where the other side was asleep and had to be woken.
bool futex_post(FutexLine& l) {
  if (__atomic_exchange_n(&l.word, 1, __ATOMIC_SEQ_CST) != 2) return false;
  syscall(SYS_futex, &l.word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  return true;
}
// Spins up to `spins` looks, then sleeps until posted; true where it slept.
bool futex_take(FutexLine& l, unsigned spins, bool pause) {
  for (unsigned i = 0; i < spins; ++i) {
    if (__atomic_load_n(&l.word, __ATOMIC_ACQUIRE) == 1) {
      __atomic_store_n(&l.word, 0, __ATOMIC_RELAXED);
      return false;
    }
    if (pause) _mm_pause();
  }
  for (bool slept = false;; slept = true) {
    std::int32_t seen = 0;
    if (__atomic_compare_exchange_n(&l.word, &seen, 2, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) || seen == 2) {
      syscall(SYS_futex, &l.word, FUTEX_WAIT, 2, nullptr, nullptr, 0);
    } else { // posted
      __atomic_store_n(&l.word, 0, __ATOMIC_RELAXED);
      return slept;
    }
  }
}

bool busy_mode(std::int32_t mode) { return mode >= kDatagramBusy && mode <= kSpinFutex; }

// A message whose first integer is -1 ends the mode.
void host_transport(Shared& s, const Fds& blocking, const Fds& busy, std::int32_t mode) {
  const Fds& f = busy_mode(mode) ? busy : blocking;
  Message m{};
  const char ack = 1;
  const std::uint64_t one = 1;
  for (;;) {
    std::int32_t first = 0;
    if (mode == kDatagram || mode == kDatagramBusy) {
      if (recv_one(f.dgram[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) return;
      first = m.integers[0];
    } else if (mode == kPipe || mode == kPipeBusy) {
      if (!read_all(f.to_host[0], &m, sizeof m)) return;
      first = m.integers[0];
    } else if (mode == kEventfd || mode == kEventfdBusy) {
      std::uint64_t count = 0;
      if (!read_all(f.wake_host, &count, sizeof count)) return;
      first = pr::peek_word(s.x.payload[0]);
      for (std::size_t k = 1; k < 6; ++k) pr::peek_word(s.x.payload[k]);
    } else { // the futexes
      futex_take(s.to_host, mode == kSpinFutex ? kFutexSpins : 0, false);
      first = __atomic_load_n(&s.to_host.data[0], __ATOMIC_RELAXED);
      for (std::size_t k = 1; k < 6; ++k) (void)__atomic_load_n(&s.to_host.data[k], __ATOMIC_RELAXED);
    }
    if (first == -1) return;
    if (mode == kDatagram || mode == kDatagramBusy) send(f.dgram[1], &ack, 1, 0);
    else if (mode == kPipe || mode == kPipeBusy) write_all(f.to_companion[1], &ack, 1);
    else if (mode == kEventfd || mode == kEventfdBusy) write_all(f.wake_companion, &one, sizeof one);
    else futex_post(s.to_companion);
  }
}

// One round trip of a rival timed on its own, and whether either side slept in it.
struct Trip {
  double ns;
  bool slept;
};

// The companion's side: batches of round trips, each batch timed as one; with
// `trips`, the futexes' round trips are also timed one by one (one clock read
// each, in the batch's time too) with whether either side slept.
void companion_transport(Shared& s, const Fds& blocking, const Fds& busy, std::int32_t mode, const Stopwatch& sw,
                         double* out, std::size_t batches, std::size_t per_batch, std::vector<Trip>* trips = nullptr) {
  const Fds& f = busy_mode(mode) ? busy : blocking;
  start_mode(s.x, static_cast<Mode>(mode));
  Message m{};
  char ack = 0;
  const std::uint64_t one = 1;
  std::int32_t seq = 0;
  bool slept = false;
  auto hand_over = [&](bool last) {
    m.integers[0] = last ? -1 : seq;
    m.hundredths[1] = seq;
    if (mode == kDatagram || mode == kDatagramBusy) {
      send(f.dgram[0], &m, sizeof m, 0);
      if (!last) recv_one(f.dgram[0], &ack, 1);
    } else if (mode == kPipe || mode == kPipeBusy) {
      write_all(f.to_host[1], &m, sizeof m);
      if (!last) read_all(f.to_companion[0], &ack, 1);
    } else if (mode == kEventfd || mode == kEventfdBusy) {
      for (std::size_t k = 0; k < 4; ++k) pr::publish_word(s.x.payload[k], m.integers[k]);
      for (std::size_t k = 0; k < 2; ++k) pr::publish_word(s.x.payload[4 + k], m.hundredths[k]);
      write_all(f.wake_host, &one, sizeof one);
      std::uint64_t count = 0;
      if (!last) read_all(f.wake_companion, &count, sizeof count);
    } else {
      for (std::size_t k = 0; k < 4; ++k) __atomic_store_n(&s.to_host.data[k], m.integers[k], __ATOMIC_RELAXED);
      for (std::size_t k = 0; k < 2; ++k) __atomic_store_n(&s.to_host.data[4 + k], m.hundredths[k], __ATOMIC_RELAXED);
      slept = futex_post(s.to_host);
      if (!last) slept = futex_take(s.to_companion, mode == kSpinFutex ? kFutexSpins : 0, true) || slept;
    }
    ++seq;
  };
  for (std::size_t b = 0; b < batches; ++b) {
    const std::uint64_t t0 = sw.now();
    if (trips == nullptr) {
      for (std::size_t i = 0; i < per_batch; ++i) hand_over(false);
    } else {
      for (std::uint64_t i = 0, from = t0, to; i < per_batch; ++i, from = to) {
        hand_over(false);
        to = sw.now();
        trips->push_back({sw.ns(from, to), slept});
      }
    }
    out[b] = sw.ns(t0, sw.now()) / static_cast<double>(per_batch);
  }
  hand_over(true);
  finish_mode(s.x);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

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

bool open_fds(Fds& f, bool nonblocking) {
  const int sock = SOCK_DGRAM | (nonblocking ? SOCK_NONBLOCK : 0), pipes = nonblocking ? O_NONBLOCK : 0,
            efd = nonblocking ? EFD_NONBLOCK : 0;
  return socketpair(AF_UNIX, sock, 0, f.dgram) == 0 && pipe2(f.to_host, pipes) == 0 && pipe2(f.to_companion, pipes) == 0 &&
         (f.wake_host = eventfd(0, efd)) >= 0 && (f.wake_companion = eventfd(0, efd)) >= 0;
}
void close_fds(const Fds& f) {
  for (int fd : {f.dgram[0], f.dgram[1], f.to_host[0], f.to_host[1], f.to_companion[0], f.to_companion[1], f.wake_host,
                 f.wake_companion})
    close(fd);
}

// One host process, pinned, serving whatever the companion (this process, pinned
// too) asks of it; f(shared, blocking fds, busy fds) runs the companion's side.
template <class F>
void with_host(const CpuPair& pair, QuillarnProcessing processing, F&& f) {
  auto* s = static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  Fds blocking{}, busy{};
  if (s == MAP_FAILED || !open_fds(blocking, false) || !open_fds(busy, true)) {
    std::perror("quillarn-bench: shared memory, sockets, pipes or eventfds");
    std::exit(1);
  }
  std::memset(s, 0, sizeof(Shared));
  const pid_t host = fork();
  if (host < 0) {
    std::perror("quillarn-bench: fork");
    std::exit(1);
  }
  if (host == 0) {
    pin(pair.host);
    host_loop(s->x, processing, [&](std::int32_t m) {
      if (m == kPaced) host_paced(*s, processing);
      else host_transport(*s, blocking, busy, m);
    });
    _exit(0);
  }
  cpu_set_t before;
  sched_getaffinity(0, sizeof before, &before);
  pin(pair.companion);
  f(*s, blocking, busy);
  while (pr::peek_word(s->x.mode) != kIdle) {
  }
  pr::publish_word(s->x.mode, kQuit);
  waitpid(host, nullptr, 0);
  sched_setaffinity(0, sizeof before, &before);
  close_fds(blocking);
  close_fds(busy);
  munmap(s, sizeof(Shared));
}

// The first allowed CPU that is neither of the pair's, or -1.
int third_cpu(const CpuPair& pair) {
  for (int c : allowed_cpus())
    if (c != pair.companion && c != pair.host) return c;
  return -1;
}

// Whether the wait runs here: a child tries it on a word already 0 and on one
// a timeout must end.
bool runs_in_child(Wait w) {
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGILL, SIG_DFL);
    alignas(64) std::int32_t word[16] = {1};
    if (w == Wait::monitorx) monitorx_wait(word);
    else umwait_wait(word);
    word[0] = 0;
    wait_for_zero(word[0], w);
    _exit(0);
  }
  int st = 0;
  waitpid(child, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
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

void pin(int cpu) {
  const std::vector<int>& allowed = allowed_cpus();
  if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end()) {
    std::fprintf(stderr, "quillarn-bench: CPU %d is outside the CPUs this process may use\n", cpu);
    std::abort();
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

const std::vector<int>& allowed_cpus() {
  static const std::vector<int> cpus = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> c;
    for (int k = 0; k < CPU_SETSIZE; ++k)
      if (CPU_ISSET(k, &allowed)) c.push_back(k);
    return c;
  }();
  return cpus;
}

void pin_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : allowed_cpus()) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

std::vector<CpuPair> survey_pairs(bool quick) {
  const std::vector<int>& cpus = allowed_cpus();
  std::vector<CpuPair> pairs;
  for (std::size_t i = 0; i < cpus.size(); ++i)
    for (std::size_t j = i + 1; j < cpus.size(); ++j) pairs.push_back({cpus[i], cpus[j], 1e300});
  const int passes = quick ? 2 : 3;
  std::size_t done = 0; // pair passes
  for (int p = 0; p < passes; ++p)
    for (CpuPair& c : pairs) {
      if (done > 0 && over_budget()) break;
      c.ping_ns = std::min(c.ping_ns, thread_ping_pong(c.companion, c.host, quick ? 24 : 100));
      ++done;
    }
  pin_allowed();
  if (done < passes * pairs.size()) {
    note_cut("CPU-pair survey, pair passes", done, passes * pairs.size());
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(), [](const CpuPair& c) { return c.ping_ns == 1e300; }),
                pairs.end());
  }
  std::sort(pairs.begin(), pairs.end(), [](const CpuPair& a, const CpuPair& b) { return a.ping_ns < b.ping_ns; });
  return pairs;
}

WaitChoice usable_waits() {
  WaitChoice c;
  c.tried = {Wait::spin, Wait::pause, Wait::backoff};
  for (Wait w : {Wait::monitorx, Wait::umwait}) {
    if (!cpu_offers(w)) c.skipped.push_back(std::string(wait_name(w)) + ": not offered by CPUID");
    else if (!runs_in_child(w)) c.skipped.push_back(std::string(wait_name(w)) + ": faults at user level here");
    else c.tried.push_back(w);
  }
  return c;
}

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
