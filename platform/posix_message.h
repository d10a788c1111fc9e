// The POSIX stand-in's posted message: one framed record written whole to the
// window's FIFO. Shared by the library's backend and the companion side.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillarn::platform::posix {

// Layout of a posted record, little-endian: a two-byte magic word, a check of
// the payload, then message, wParam and lParam. A reader that meets bytes no
// post wrote (anyone of the user may write to the FIFO) drops them and finds
// the next record by its magic word and check, so a stray write costs at most
// the records it overlaps.
inline constexpr unsigned char kMagic[2] = {'Q', 'm'};
inline constexpr std::size_t kCheckOffset = 2;
inline constexpr std::size_t kPayloadOffset = 4;
inline constexpr std::size_t kMessageBytes = kPayloadOffset + 4 + 8 + 8;
// Below the registered range, so no registered message can be mistaken for it.
inline constexpr std::uint32_t kCloseMessage = 0x0010;
// What a window's queue holds before a post is refused: as many as a Windows
// thread's message queue.
inline constexpr std::size_t kQueueMessages = 10000;
void encode_message(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam, unsigned char* out);
// False, with nothing set, when the kMessageBytes at in are not a record.
bool decode_message(const unsigned char* in, std::uint32_t* message, std::uint64_t* wparam, std::int64_t* lparam);
// Whether the have bytes at in (fewer than kMessageBytes) may begin a record.
bool may_begin_message(const unsigned char* in, std::size_t have);

// Writes one message to a window's FIFO without waiting: true when it is queued
// whole. A full queue refuses it, and so does a FIFO whose reader is gone
// (without raising SIGPIPE in the caller's process).
bool write_message(int fd, const unsigned char* message);

} // namespace quillarn::platform::posix
