// The mark an emulator leaves in the header bytes the library never touches
// (8 to 19): a signature, then the process id of the emulator serving the
// block. A block is taken over only when it carries the mark and that process
// is gone; a block without it is another program's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/layout.h"

namespace quillarn::companion_side {

inline constexpr std::size_t kMarkOffset = 8;
inline constexpr char kMarkSignature[8] = {'Q', 'l', 'E', 'm', 'u', 'l', '0', '1'};
inline constexpr std::size_t kMarkProcessOffset = kMarkOffset + sizeof kMarkSignature;
inline constexpr std::size_t kMarkBytes = sizeof kMarkSignature + 4;
static_assert(kMarkOffset == protocol::kStatusWordOffset + protocol::kWordBytes);
static_assert(kMarkOffset + kMarkBytes == protocol::kHeaderBytes, "the mark fills the companion's header bytes exactly");

// The mark's bytes for this process (little-endian, like every block word).
inline void make_mark(unsigned char (&out)[kMarkBytes], std::uint32_t process) {
  std::memcpy(out, kMarkSignature, sizeof kMarkSignature);
  for (unsigned i = 0; i < 4; ++i) out[sizeof kMarkSignature + i] = static_cast<unsigned char>(process >> (8 * i));
}

inline void write_mark(void* base, std::uint32_t process) {
  unsigned char mark[kMarkBytes];
  make_mark(mark, process);
  std::memcpy(static_cast<unsigned char*>(base) + kMarkOffset, mark, kMarkBytes);
}

// The process named by the mark in these header bytes (from offset 8); false
// when they carry no mark.
inline bool read_mark(const unsigned char (&bytes)[kMarkBytes], std::uint32_t& process) {
  if (std::memcmp(bytes, kMarkSignature, sizeof kMarkSignature) != 0) return false;
  process = 0;
  for (unsigned i = 0; i < 4; ++i) process |= static_cast<std::uint32_t>(bytes[sizeof kMarkSignature + i]) << (8 * i);
  return process != 0;
}

inline bool read_mark(const void* base, std::uint32_t& process) {
  unsigned char bytes[kMarkBytes];
  std::memcpy(bytes, static_cast<const unsigned char*>(base) + kMarkOffset, kMarkBytes);
  return read_mark(bytes, process);
}

// A slot whose client the emulator retired (its host took nothing for long):
// the last of the slot's words, which belong to the companion and which the
// library never reads, holds this mark.
inline constexpr std::size_t kRetiredWord = protocol::kSlotWords - 1;
inline constexpr std::int32_t kRetiredMark = 0x74655251; // "QRet" in the block's byte order
static_assert(kRetiredWord * protocol::kWordBytes >= 128, "in the companion's words 32..39");

} // namespace quillarn::companion_side
