// The only ways a block word is touched. The library's are sequentially
// consistent read-modify-writes, a full barrier on both sides, so the order of
// its calls is the order the other process observes.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

// Sanitizers see only accesses the compiler emits itself, never inline assembly.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLARN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUILLARN_SANITIZED 1
#endif
#endif

namespace quillarn::protocol {

using Word = std::int32_t;
static_assert(std::atomic_ref<Word>::is_always_lock_free);

// Test builds only (QUILLARN_WORD_SEAM): a hook runs just before each access the
// library makes, so a test can act there as the other process might, at the one
// moment a race would need. Other builds have no hook and no call, and their
// functions keep their names; the seamed ones live apart, so both may be linked
// into one test program.
#if defined(QUILLARN_WORD_SEAM)
inline namespace seamed {
enum class Access { read, write, take, give_back, replace, peek, publish };
inline void (*word_seam)(Word& w, Access access) = nullptr;
#define QUILLARN_BEFORE_ACCESS(w, access) (word_seam != nullptr ? word_seam(w, Access::access) : void())
#else
#define QUILLARN_BEFORE_ACCESS(w, access) ((void)0)
#endif

// A zero the optimiser cannot see through.
inline Word opaque_zero() {
  Word zero = 0;
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(zero));
#else
  zero = *static_cast<volatile Word*>(&zero);
#endif
  return zero;
}

// A read is a fetch-and-add of 0: the word must be writable. An optimiser may
// turn an add of a known 0 into a fence and a plain load (clang does), which
// no longer faults on a read-only word and no longer owns the line; so the 0
// is hidden from it, or the instruction is written out.
inline Word read_word(Word& w) {
  QUILLARN_BEFORE_ACCESS(w, read);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(QUILLARN_SANITIZED)
  Word v = 0;
  __asm__ __volatile__("lock xaddl %0, %1" : "+r"(v), "+m"(w) : : "memory", "cc");
  return v;
#elif defined(_MSC_VER) && !defined(__clang__)
  static_assert(sizeof(long) == sizeof(Word));
  return _InterlockedExchangeAdd(reinterpret_cast<volatile long*>(&w), 0);
#else
  return std::atomic_ref<Word>(w).fetch_add(opaque_zero(), std::memory_order_seq_cst);
#endif
}

inline void write_word(Word& w, Word v) {
  QUILLARN_BEFORE_ACCESS(w, write);
  std::atomic_ref<Word>(w).exchange(v, std::memory_order_seq_cst);
}

// Returns the previous count, which is the index of the slot taken.
inline Word take_slot(Word& count) {
  QUILLARN_BEFORE_ACCESS(count, take);
  return std::atomic_ref<Word>(count).fetch_add(1, std::memory_order_seq_cst);
}

// Undoes a take_slot that found no room. Adds commute, so refused hosts at
// once, however their takes and give-backs interleave, leave the count as it
// was: refusals never walk it round to a slot a host holds.
inline void give_back_slot(Word& count) {
  QUILLARN_BEFORE_ACCESS(count, give_back);
  std::atomic_ref<Word>(count).fetch_sub(1, std::memory_order_seq_cst);
}

// Stores `desired` only if the word still holds `expected`; one access either way.
inline bool replace_word(Word& w, Word expected, Word desired) {
  QUILLARN_BEFORE_ACCESS(w, replace);
  return std::atomic_ref<Word>(w).compare_exchange_strong(expected, desired, std::memory_order_seq_cst);
}

// The companion's side needs only order: its data visible before its ready
// value, and the host done with a group before the next one is written. Release
// stores and acquire loads give exactly that, without a full barrier per word
// (on x86 they are plain moves). The library never uses these.
inline Word peek_word(Word& w) {
  QUILLARN_BEFORE_ACCESS(w, peek);
  return std::atomic_ref<Word>(w).load(std::memory_order_acquire);
}
inline void publish_word(Word& w, Word v) {
  QUILLARN_BEFORE_ACCESS(w, publish);
  std::atomic_ref<Word>(w).store(v, std::memory_order_release);
}

#if defined(QUILLARN_WORD_SEAM)
} // inline namespace seamed
#endif

} // namespace quillarn::protocol

#undef QUILLARN_SANITIZED
#undef QUILLARN_BEFORE_ACCESS
