// The only ways a block word is touched. The library's are sequentially
// consistent read-modify-writes, a full barrier on both sides, so the order of
// its calls is the order the other process observes.
#pragma once

#include <atomic>
#include <cstdint>

namespace quillarn::protocol {

using Word = std::int32_t;
static_assert(std::atomic_ref<Word>::is_always_lock_free);

// A read is a fetch-and-add of 0: the word must be writable.
inline Word read_word(Word& w) { return std::atomic_ref<Word>(w).fetch_add(0, std::memory_order_seq_cst); }

inline void write_word(Word& w, Word v) { std::atomic_ref<Word>(w).exchange(v, std::memory_order_seq_cst); }

// Returns the previous count, which is the index of the slot taken.
inline Word take_slot(Word& count) { return std::atomic_ref<Word>(count).fetch_add(1, std::memory_order_seq_cst); }

// Stores `desired` only if the word still holds `expected`; one access either way.
inline bool replace_word(Word& w, Word expected, Word desired) {
  return std::atomic_ref<Word>(w).compare_exchange_strong(expected, desired, std::memory_order_seq_cst);
}

// The companion's side needs only order: its data visible before its ready
// value, and the host done with a group before the next one is written. Release
// stores and acquire loads give exactly that, without a full barrier per word
// (on x86 they are plain moves). The library never uses these.
inline Word peek_word(Word& w) { return std::atomic_ref<Word>(w).load(std::memory_order_acquire); }
inline void publish_word(Word& w, Word v) { std::atomic_ref<Word>(w).store(v, std::memory_order_release); }

} // namespace quillarn::protocol
