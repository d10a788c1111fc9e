// The POSIX stand-in's posted message: one fixed-size record written whole to
// the window's FIFO. Shared by the library's backend and the companion side.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillarn::platform::posix {

// Layout of a posted message: message, wParam, lParam, little-endian.
inline constexpr std::size_t kMessageBytes = 4 + 8 + 8;
// Below the registered range, so no registered message can be mistaken for it.
inline constexpr std::uint32_t kCloseMessage = 0x0010;
// What a window's queue holds before a post is refused: as many as a Windows
// thread's message queue.
inline constexpr std::size_t kQueueMessages = 10000;
void encode_message(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam, unsigned char* out);
void decode_message(const unsigned char* in, std::uint32_t* message, std::uint64_t* wparam, std::int64_t* lparam);

// Writes one message to a window's FIFO without waiting: true when it is queued
// whole. A full queue refuses it, and so does a FIFO whose reader is gone
// (without raising SIGPIPE in the caller's process).
bool write_message(int fd, const unsigned char* message);

} // namespace quillarn::platform::posix
