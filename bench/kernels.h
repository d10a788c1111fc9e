// What the poll benchmarks measure, shared by the native and the Windows runs:
// the library's Processing loaded by name, and the floor it is held to: exactly
// the block-word operations a poll needs (full-barrier read-modify-writes) and
// the host stores, inline, with no call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "quillarn.h"
#include "protocol/slot.h"

#include "loader/loader.h"

namespace quillarn::bench {

// The library's Processing, or null with why.
inline QuillarnProcessing load_processing(std::string& why) {
  loader::Library lib;
  return loader::load_library(lib, why) ? lib.Processing : nullptr;
}

inline std::int32_t rmw_read(std::int32_t* w) { return __atomic_fetch_add(w, 0, __ATOMIC_SEQ_CST); }
inline void xchg_write(std::int32_t* w, std::int32_t v) { __atomic_exchange_n(w, v, __ATOMIC_SEQ_CST); }

// The floor: the same words touched the same way, written out by hand.
inline std::int32_t floor_poll(std::int32_t* Fs, std::int32_t* L, std::int32_t* Ql, double* Ql2, std::int32_t* Tsig) {
  const std::int32_t ready = rmw_read(&L[0]);
  const std::uint32_t g = ready > 7 ? static_cast<std::uint32_t>(ready) >> 3 : 0;
  if (g >= 1 && g <= 3) {
    Ql[34] = rmw_read(&L[1]);
    Ql[35] = rmw_read(&L[2]);
    std::int32_t* grp = &L[14 + 6 * (g - 1)];
    std::int32_t* q = &Ql[10 * (g - 1)];
    q[0] = rmw_read(&grp[0]);
    q[1] = rmw_read(&grp[1]);
    q[2] = rmw_read(&grp[2]);
    q[3] = rmw_read(&grp[3]);
    Ql2[3 * (g - 1)] = rmw_read(&grp[4]) / 100.0;
    Ql2[3 * (g - 1) + 1] = rmw_read(&grp[5]) / 100.0;
    Ql[30 + g] = 88;
    std::int32_t expected = ready;
    __atomic_compare_exchange_n(&L[0], &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  }
  const std::int32_t s = rmw_read(Fs);
  Ql[36] = s == 24 ? 5432 : (s & 1);
  *Tsig = s == 24 ? 1 : static_cast<std::int32_t>(static_cast<std::uint32_t>(s) >> 1);
  return s;
}

// The same sequence as a call through a pointer, as a host calls the library:
// what a round trip costs for the call alone, whatever shape the callee has.
[[gnu::noinline]] inline std::int32_t floor_poll_called(std::int32_t* Fs, std::int32_t* L, std::int32_t* Ql, double* Ql2,
                                                        std::int32_t* Tsig) {
  return floor_poll(Fs, L, Ql, Ql2, Tsig);
}

// A block of `slots` clients laid out as the companion lays it out, on pages of
// its own as a mapped view is: which words share a cache line is then the
// layout's, not the heap's.
class Block {
 public:
  explicit Block(std::size_t slots) : bytes_(protocol::block_bytes(slots)) {
#if defined(_WIN32)
    base_ = VirtualAlloc(nullptr, bytes_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
    base_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base_ == MAP_FAILED) base_ = nullptr;
#endif
    if (base_ == nullptr) std::abort();
    status() = 24;
  }
  ~Block() {
#if defined(_WIN32)
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, bytes_);
#endif
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  std::int32_t& status() { return *protocol::status_word(base_); }
  std::int32_t* slot(std::size_t k) { return protocol::slot_words(base_, static_cast<std::int64_t>(k)); }

 private:
  std::size_t bytes_;
  void* base_;
};

struct HostArrays {
  Tql ql{};
  Tql2 ql2{};
  std::int32_t tsig = 0;
};

// Nanoseconds per call of f, the best of `rounds` rounds of n calls: the least
// disturbed round is the closest to the cost itself.
template <class F>
double ns_per_call(F&& f, std::size_t n, int rounds = 7) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) f();
    const auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
    if (ns < best) best = ns;
  }
  return best;
}

} // namespace quillarn::bench
