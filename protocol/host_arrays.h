// The host's side of the calls: where a group lands in its arrays, and the
// values the library hands back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillarn::protocol {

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

constexpr std::size_t tql_integer_index(std::size_t g, std::size_t j) { return 10 * (g - 1) + j; }
constexpr std::size_t tql2_decimal_index(std::size_t g, std::size_t d) { return 3 * (g - 1) + d; }
constexpr std::size_t tql_marker_index(std::size_t g) { return kTqlMarkerBase + g; }

static_assert(tql_integer_index(3, 3) == 23 && tql2_decimal_index(3, 1) == 7 && tql_marker_index(3) == 33);

} // namespace quillarn::protocol
