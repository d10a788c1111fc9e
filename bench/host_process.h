// The native run's two processes: a host process, pinned, serving whatever the
// companion (this process, pinned too) asks of it through one shared mapping:
// the block's modes, the kernel's hand-overs, blocking and busy, the futex, and
// the paced loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "roundtrip.h"

namespace quillarn::bench {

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
  alignas(64) std::int64_t host_sleeps; // the host's FUTEX_WAITs that slept, counted before it answers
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

// One round trip of a rival timed on its own, and whether either side slept in it.
struct Trip {
  double ns;
  bool slept;
};

// The companion's side of a kernel hand-over or futex mode: batches of round
// trips, each batch timed as one; with `trips`, each round trip is also timed on
// its own (one clock read each, in the batch's time too), with whether either
// side's FUTEX_WAIT slept.
void companion_transport(Shared& s, const Fds& blocking, const Fds& busy, std::int32_t mode, const Stopwatch& sw,
                         double* out, std::size_t batches, std::size_t per_batch, std::vector<Trip>* trips = nullptr);

// The host of a paced loop: a poll, then a sleep of the interval asked.
void host_paced(Shared& s, QuillarnProcessing processing);

// A host process on pair.host for the length of f(shared, blocking fds, busy
// fds), which runs the companion's side on pair.companion.
void with_host(const CpuPair& pair, QuillarnProcessing processing,
               const std::function<void(Shared&, const Fds&, const Fds&)>& f);

} // namespace quillarn::bench
