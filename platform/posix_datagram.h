// The POSIX stand-in's posted message: one datagram on the window's socket (or
// one file in its spool). Shared by the library's backend and the companion side.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillarn::platform::posix {

// Datagram layout of a posted message: message, wParam, lParam, little-endian.
inline constexpr std::size_t kMessageBytes = 4 + 8 + 8;
// Below the registered range, so no registered message can be mistaken for it.
inline constexpr std::uint32_t kCloseMessage = 0x0010;
// Carries nothing: tells the window that messages wait in its spool.
inline constexpr std::uint32_t kWakeMessage = 0x0011;
void encode_message(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam, unsigned char* out);
void decode_message(const unsigned char* in, std::uint32_t* message, std::uint64_t* wparam, std::int64_t* lparam);


} // namespace quillarn::platform::posix
