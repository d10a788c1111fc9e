// The shared block as both sides see it: a 20-byte header, then 160-byte client
// slots. Every field is a signed 32-bit little-endian word.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillarn::protocol {

inline constexpr wchar_t kRendezvousName[] = L"BD01FFBSAPFTB"; // window title and mapping name
inline constexpr wchar_t kMessageName[] = L"WM_MSG1";
inline constexpr wchar_t kCaption[] = L"Quillarn";
inline constexpr wchar_t kTextCannotOpen[] = L"Error QL001";
inline constexpr wchar_t kTextCannotMap[] = L"Error QL002";
inline constexpr wchar_t kTextNoRoom[] = L"Error QL003";
inline constexpr wchar_t kTextNotFound[] = L"Not found Quillarn";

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

// Host arrays, as 0-based indices.
inline constexpr std::size_t kTqlElements = 37;
inline constexpr std::size_t kTql2Elements = 10;
inline constexpr std::size_t kPmasintElements = 11;
inline constexpr std::size_t kTqlInfo1 = 34;   // element 35
inline constexpr std::size_t kTqlInfo2 = 35;   // element 36
inline constexpr std::size_t kTqlFlag = 36;    // element 37
inline constexpr std::size_t kTqlMarkerBase = 30; // element 31 + g

inline constexpr std::int32_t kAttachVerified = 24;
inline constexpr std::int32_t kCompanionAbsent = 0;
inline constexpr std::int64_t kNotFoundResult = 0xFFFF000F;
inline constexpr std::int32_t kNoticeShown = 55;
inline constexpr std::int32_t kGroupReceived = 88;
inline constexpr std::int32_t kStatusVerified = 24;
inline constexpr std::int32_t kStatusVerifiedFlag = 5432;
inline constexpr std::int32_t kAttachMarker = 0x7FFFFFFE;

constexpr std::size_t slot_offset(std::int64_t k) { return kHeaderBytes + kSlotBytes * static_cast<std::size_t>(k); }
constexpr std::size_t group_word(std::size_t g) { return kFirstGroupWord + kGroupWords * (g - 1); }
constexpr std::size_t group_decimal_word(std::size_t g, std::size_t d) { return group_word(g) + kGroupIntegers + d; }
constexpr std::size_t tql_integer_index(std::size_t g, std::size_t j) { return 10 * (g - 1) + j; }
constexpr std::size_t tql2_decimal_index(std::size_t g, std::size_t d) { return 3 * (g - 1) + d; }
constexpr std::size_t tql_marker_index(std::size_t g) { return kTqlMarkerBase + g; }

// Bytes the block needs for `clients` slots.
constexpr std::size_t block_bytes(std::size_t clients) { return kHeaderBytes + kSlotBytes * clients; }

// How many slots lie wholly inside a view of view_bytes bytes.
constexpr std::size_t slot_capacity(std::size_t view_bytes) {
  return view_bytes < kHeaderBytes ? 0 : (view_bytes - kHeaderBytes) / kSlotBytes;
}

// Whether slot k lies wholly inside a view of view_bytes bytes.
constexpr bool slot_fits(std::int64_t k, std::size_t view_bytes) {
  return k >= 0 && static_cast<std::uint64_t>(k) < slot_capacity(view_bytes);
}

static_assert(kSlotBytes == 160);
static_assert(slot_offset(0) == 20 && slot_offset(2) == 340 && slot_offset(9) == 1460);
static_assert(group_word(1) * kWordBytes == 56 && group_word(2) * kWordBytes == 80 && group_word(3) * kWordBytes == 104);
static_assert((group_word(kGroupCount) + kGroupWords) * kWordBytes == 128, "groups end before the companion's words 32..39");
static_assert(kFirstParamWord + kParamCount == 13);
static_assert(tql_integer_index(3, 3) == 23 && tql2_decimal_index(3, 1) == 7 && tql_marker_index(3) == 33);
static_assert(kAttachMarker != 0 && kAttachMarker != kStatusVerified);

} // namespace quillarn::protocol
