// The kernel's hand-overs and the futexes, both sides, and the host process
// that serves them.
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

// Whether the other side had said it would sleep; only its FUTEX_WAIT knows
// whether it did.
bool futex_post(FutexLine& l) {
  if (__atomic_exchange_n(&l.word, 1, __ATOMIC_SEQ_CST) != 2) return false;
  syscall(SYS_futex, &l.word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  return true;
}
// Spins up to `spins` looks, then waits until posted; true where a FUTEX_WAIT
// slept (returned 0, woken), false where each found the word already changed
// (EAGAIN) and so never left the CPU.
bool futex_take(FutexLine& l, unsigned spins, bool pause) {
  for (unsigned i = 0; i < spins; ++i) {
    if (__atomic_load_n(&l.word, __ATOMIC_ACQUIRE) == 1) {
      __atomic_store_n(&l.word, 0, __ATOMIC_RELAXED);
      return false;
    }
    if (pause) _mm_pause();
  }
  bool slept = false;
  for (;;) {
    std::int32_t seen = 0;
    if (__atomic_compare_exchange_n(&l.word, &seen, 2, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) || seen == 2) {
      slept = syscall(SYS_futex, &l.word, FUTEX_WAIT, 2, nullptr, nullptr, 0) == 0 || slept;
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
      if (futex_take(s.to_host, mode == kSpinFutex ? kFutexSpins : 0, false))
        __atomic_fetch_add(&s.host_sleeps, 1, __ATOMIC_RELAXED); // seen by the companion with the post below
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

} // namespace

// The companion's side: batches of round trips, each batch timed as one; with
// `trips`, the futexes' round trips are also timed one by one (one clock read
// each, in the batch's time too) with whether either side slept.
void companion_transport(Shared& s, const Fds& blocking, const Fds& busy, std::int32_t mode, const Stopwatch& sw,
                         double* out, std::size_t batches, std::size_t per_batch, std::vector<Trip>* trips) {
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
      const std::int64_t host_slept = __atomic_load_n(&s.host_sleeps, __ATOMIC_RELAXED);
      futex_post(s.to_host);
      if (!last) {
        slept = futex_take(s.to_companion, mode == kSpinFutex ? kFutexSpins : 0, true);
        slept = __atomic_load_n(&s.host_sleeps, __ATOMIC_RELAXED) != host_slept || slept;
      }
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

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

namespace {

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

} // namespace

// One host process, pinned, serving whatever the companion (this process, pinned
// too) asks of it; f(shared, blocking fds, busy fds) runs the companion's side.
void with_host(const CpuPair& pair, QuillarnProcessing processing,
               const std::function<void(Shared&, const Fds&, const Fds&)>& f) {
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

} // namespace quillarn::bench
