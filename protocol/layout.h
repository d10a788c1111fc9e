// The shared block as both sides see it: a 20-byte header, then 160-byte client
// slots. Every field is a signed 32-bit little-endian word. What the host's
// arrays hold is host_arrays.h's; the names and texts, names.h's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillarn::protocol {

inline constexpr std::size_t kWordBytes = 4;

// Header, in bytes from the base of the view.
inline constexpr std::size_t kClientCountOffset = 0;
inline constexpr std::size_t kStatusWordOffset = 4;
inline constexpr std::size_t kHeaderBytes = 20; // bytes 8..19 are the companion's

// Slot, in words from the slot address.
inline constexpr std::size_t kSlotWords = 40;
inline constexpr std::size_t kSlotBytes = kSlotWords * kWordBytes;
inline constexpr std::size_t kReadyWord = 0;
inline constexpr std::size_t kInfoWord1 = 1;
inline constexpr std::size_t kInfoWord2 = 2;
inline constexpr std::size_t kFirstParamWord = 3;
inline constexpr std::size_t kParamCount = 10;
inline constexpr std::size_t kGroupCount = 3;
inline constexpr std::size_t kGroupWords = 6;
inline constexpr std::size_t kGroupIntegers = 4;
inline constexpr std::size_t kGroupDecimals = 2;
inline constexpr std::size_t kFirstGroupWord = 14;

// How long the attach waits after its post before it looks whether the
// companion kept the client count.
inline constexpr std::uint32_t kAttachPauseMs = 5;

// Ready word: 7 or less is "nothing ready"; otherwise the group is value >> 3.
inline constexpr std::int32_t kNothingReadyMax = 7;
inline constexpr unsigned kReadyGroupShift = 3;

// Status word values.
inline constexpr std::int32_t kStatusVerified = 24;
inline constexpr std::int32_t kStatusVerifiedFlag = 5432;
inline constexpr std::int32_t kAttachMarker = 0x7FFFFFFE;

constexpr std::size_t slot_offset(std::int64_t k) { return kHeaderBytes + kSlotBytes * static_cast<std::size_t>(k); }
constexpr std::size_t group_word(std::size_t g) { return kFirstGroupWord + kGroupWords * (g - 1); }
constexpr std::size_t group_decimal_word(std::size_t g, std::size_t d) { return group_word(g) + kGroupIntegers + d; }

// Bytes the block needs for `clients` slots.
constexpr std::size_t block_bytes(std::size_t clients) { return kHeaderBytes + kSlotBytes * clients; }

// A view on Windows spans whole pages, and a host may take every slot in it; a
// block made of whole pages serves the same slots on every platform.
inline constexpr std::size_t kPageBytes = 4096;
constexpr std::size_t whole_pages(std::size_t bytes) { return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes; }

// How many slots lie wholly inside a view of view_bytes bytes.
constexpr std::size_t slot_capacity(std::size_t view_bytes) {
  return view_bytes < kHeaderBytes ? 0 : (view_bytes - kHeaderBytes) / kSlotBytes;
}

// Whether slot k lies wholly inside a view of view_bytes bytes.
constexpr bool slot_fits(std::int64_t k, std::size_t view_bytes) {
  return k >= 0 && static_cast<std::uint64_t>(k) < slot_capacity(view_bytes);
}

static_assert(kSlotBytes == 160);
static_assert(slot_capacity(whole_pages(block_bytes(64))) == 76 && slot_capacity(whole_pages(block_bytes(4))) == 25);
static_assert(slot_offset(0) == 20 && slot_offset(2) == 340 && slot_offset(9) == 1460);
static_assert(group_word(1) * kWordBytes == 56 && group_word(2) * kWordBytes == 80 && group_word(3) * kWordBytes == 104);
static_assert((group_word(kGroupCount) + kGroupWords) * kWordBytes == 128, "groups end before the companion's words 32..39");
static_assert(kFirstParamWord + kParamCount == 13);
static_assert(kAttachMarker != 0 && kAttachMarker != kStatusVerified);

} // namespace quillarn::protocol
