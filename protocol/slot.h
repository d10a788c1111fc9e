// Addressing words inside a mapped block, and the companion's half of the
// handshake: data first, ready value last, and only into a free slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/decode.h"
#include "protocol/layout.h"
#include "protocol/word.h"

namespace quillarn::protocol {

inline Word* word_at(void* base, std::size_t byte_offset) {
  return reinterpret_cast<Word*>(static_cast<unsigned char*>(base) + byte_offset);
}
inline Word* client_count(void* base) { return word_at(base, kClientCountOffset); }
inline Word* status_word(void* base) { return word_at(base, kStatusWordOffset); }
inline Word* slot_words(void* base, std::int64_t k) { return word_at(base, slot_offset(k)); }

struct Group {
  Word integers[kGroupIntegers];
  Word hundredths[kGroupDecimals];
};

// Seamed with the words it publishes, apart from the build without the seam.
#if defined(QUILLARN_WORD_SEAM)
inline namespace seamed {
#endif

// Companion side: false (and nothing written) while the host has not yet taken
// the previous group.
inline bool publish_group(Word* slot, std::uint32_t g, const Group& group, Word info1, Word info2,
                          std::uint32_t low_bits = 0) {
  if (peek_word(slot[kReadyWord]) != 0) return false;
  publish_word(slot[kInfoWord1], info1);
  publish_word(slot[kInfoWord2], info2);
  // A group past the third has no words in the slot: only its ready value is sent.
  if (copyable_group(g)) {
    const std::size_t first = group_word(g);
    for (std::size_t j = 0; j < kGroupIntegers; ++j) publish_word(slot[first + j], group.integers[j]);
    for (std::size_t d = 0; d < kGroupDecimals; ++d) publish_word(slot[first + kGroupIntegers + d], group.hundredths[d]);
  }
  publish_word(slot[kReadyWord], ready_value(g, low_bits));
  return true;
}

#if defined(QUILLARN_WORD_SEAM)
} // inline namespace seamed
#endif

} // namespace quillarn::protocol
