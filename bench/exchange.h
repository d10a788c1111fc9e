// The round trip the speed figures are made of, shared by the native and the
// Windows runs: a companion process hands one group (4 integers, 2 decimals) to a
// host process, which takes it and says so. Both sides see one Exchange in shared
// memory; the companion times, the host answers in whatever mode it is told.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "quillarn.h"
#include "kernels.h"
#include "stopwatch.h"
#include "wait.h"
#include "protocol/slot.h"

namespace quillarn::bench {

namespace pr = quillarn::protocol;

// Slot 0's ready word shares its line with the header's status word; slot 9's
// is far from the header, on a line it shares only with idle slot 8's words.
inline constexpr std::size_t kExchangeSlots = 10;
inline constexpr std::int64_t kFarSlot = 9;

struct Exchange {
  alignas(64) std::int32_t block[pr::block_bytes(kExchangeSlots) / pr::kWordBytes + 16];
  alignas(64) std::int32_t ping;   // the one-line ping-pong
  alignas(64) std::int32_t data;   // the two-line ping-pong's second line
  alignas(64) std::int32_t mode;   // what the host does next (Mode)
  std::int32_t slot;               // kGroups: whose slot the host polls
  std::int64_t polls;              // kGroups: the host's polls in the last run
  double poll_seconds;             // ... and the time they took
  alignas(64) std::int32_t payload[6]; // kernel transports that carry the data beside the wake-up
  std::int32_t host_window[2];         // Windows: the host's window handle, low and high half
};
static_assert(offsetof(Exchange, block) == 0, "the block starts on a line, as a mapped view does");

// kGroupsInline: the host runs the contract's sequence written inline (the
// floor) in place of the library's Processing, against the same companion;
// kGroupsCalled: the same sequence called through a pointer.
enum Mode : std::int32_t {
  kIdle, kPing, kPing2, kGroups, kGroupsInline, kGroupsCalled, kQuit, kPlatform /* first mode a platform adds */
};
inline constexpr std::int32_t kEnd = 0x454E44;

// ---- The host's side of the common modes. False for a mode it does not know.
inline bool host_serve(Exchange& x, std::int32_t mode, QuillarnProcessing processing) {
  switch (mode) {
    case kPing:
      for (std::int32_t v; (v = rmw_read(&x.ping)) != 2;)
        if (v == 1) xchg_write(&x.ping, 0);
      return true;
    case kPing2: // the data line first, then the flag, as a group is read
      for (std::int32_t v; (v = rmw_read(&x.ping)) != 2;)
        if (v == 1) {
          rmw_read(&x.data);
          xchg_write(&x.ping, 0);
        }
      return true;
    case kGroups:
    case kGroupsInline:
    case kGroupsCalled: {
      HostArrays h;
      std::int32_t* slot = pr::slot_words(x.block, x.slot);
      std::int64_t polls = 0;
      const auto t0 = std::chrono::steady_clock::now();
      if (mode == kGroupsCalled) {
        processing = floor_poll_called;
        __asm__("" : "+r"(processing)); // called through the pointer, as the library is, never inlined
      }
      if (mode != kGroupsInline)
        while (processing(pr::status_word(x.block), slot, h.ql, h.ql2, &h.tsig) != kEnd) ++polls;
      else
        while (floor_poll(pr::status_word(x.block), slot, h.ql, h.ql2, &h.tsig) != kEnd) ++polls;
      x.poll_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      x.polls = polls + 1;
      return true;
    }
    default: return false;
  }
}

// The host's loop: idle until told, serve, idle again.
template <class PlatformModes>
void host_loop(Exchange& x, QuillarnProcessing processing, PlatformModes&& platform) {
  for (;;) {
    const std::int32_t m = pr::peek_word(x.mode);
    if (m == kQuit) return;
    if (m == kIdle) {
      _mm_pause();
      continue;
    }
    if (!host_serve(x, m, processing)) platform(m);
    pr::publish_word(x.mode, kIdle);
  }
}

// ---- The companion's side.
inline void start_mode(Exchange& x, Mode m) {
  while (pr::peek_word(x.mode) != kIdle) _mm_pause();
  pr::publish_word(x.ping, 0);
  pr::publish_word(*pr::status_word(x.block), pr::kStatusVerified);
  pr::publish_word(x.mode, m);
}
inline void finish_mode(Exchange& x) {
  while (pr::peek_word(x.mode) != kIdle) _mm_pause();
}

// Each fills out[0..batches) with the mean ns of one round trip, each batch
// `per_batch` round trips timed as one. The companion waits for the host's
// answer as it waits for a group to be taken (`how`), so a floor and the block
// differ only in what the host does.
inline void ping_pong(Exchange& x, const Stopwatch& sw, bool two_lines, Wait how, double* out, std::size_t batches,
                      std::size_t per_batch) {
  start_mode(x, two_lines ? kPing2 : kPing);
  for (std::size_t b = 0; b < batches; ++b) {
    const std::uint64_t t0 = sw.now();
    for (std::size_t i = 0; i < per_batch; ++i) {
      if (two_lines) pr::publish_word(x.data, static_cast<std::int32_t>(i));
      xchg_write(&x.ping, 1);
      wait_for_zero(x.ping, how);
    }
    out[b] = sw.ns(t0, sw.now()) / static_cast<double>(per_batch);
  }
  xchg_write(&x.ping, 2);
  finish_mode(x);
}

// What the host polls with: the library's Processing, or the contract's
// sequence written inline.
enum class Poller { library, inline_sequence, called_sequence };

// Group `group` every time, or with 0 groups 1, 2, 3 in turn, as the companion
// sends them; returns the host's mean ns per poll over the run.
inline double group_round_trips(Exchange& x, const Stopwatch& sw, std::int64_t slot_index, Wait how, double* out,
                                std::size_t batches, std::size_t per_batch, std::uint32_t group = 0,
                                Poller poller = Poller::library) {
  x.slot = static_cast<std::int32_t>(slot_index);
  std::int32_t* slot = pr::slot_words(x.block, slot_index);
  start_mode(x, poller == Poller::library ? kGroups : poller == Poller::inline_sequence ? kGroupsInline : kGroupsCalled);
  pr::Group g{};
  std::int32_t seq = 0;
  for (std::size_t b = 0; b < batches; ++b) {
    const std::uint64_t t0 = sw.now();
    for (std::size_t i = 0; i < per_batch; ++i, ++seq) {
      g.integers[0] = seq;
      g.hundredths[1] = seq;
      while (!pr::publish_group(slot, group != 0 ? group : 1 + static_cast<std::uint32_t>(seq) % 3, g, 1, seq)) {
      }
      wait_for_zero(slot[pr::kReadyWord], how);
    }
    out[b] = sw.ns(t0, sw.now()) / static_cast<double>(per_batch);
  }
  xchg_write(pr::status_word(x.block), kEnd);
  finish_mode(x);
  return x.poll_seconds * 1e9 / static_cast<double>(x.polls);
}

} // namespace quillarn::bench
