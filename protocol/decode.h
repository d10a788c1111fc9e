// Decoding of the ready word and the status word.
#pragma once

#include <cstdint>

#include "protocol/layout.h"

namespace quillarn::protocol {

// The group a ready value announces: 0 for "nothing ready", 1..3 for a group the
// host arrays have room for, larger for groups beyond them.
constexpr std::uint32_t ready_group(std::int32_t ready) {
  return ready > kNothingReadyMax ? static_cast<std::uint32_t>(ready) >> kReadyGroupShift : 0;
}

constexpr bool copyable_group(std::uint32_t g) { return g >= 1 && g <= kGroupCount; }

// The value a companion stores to announce group g (low bits carry nothing).
constexpr std::int32_t ready_value(std::uint32_t g, std::uint32_t low_bits = 0) {
  return static_cast<std::int32_t>((g << kReadyGroupShift) | (low_bits & 7u));
}

struct Status {
  std::int32_t flag;   // Tql element 37
  std::int32_t signal; // Tsig
};

constexpr Status decode_status(std::int32_t s) {
  if (s == kStatusVerified) return {kStatusVerifiedFlag, 1};
  return {s & 1, static_cast<std::int32_t>(static_cast<std::uint32_t>(s) >> 1)};
}

// Decimal values travel in hundredths; a true division, not a multiplication by 0.01.
constexpr double from_hundredths(std::int32_t w) { return static_cast<double>(w) / 100.0; }

} // namespace quillarn::protocol
