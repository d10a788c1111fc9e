// The POSIX stand-in's model of the Windows session namespace: named objects are
// files in a private per-user runtime directory. Shared by the library's backend
// and the companion side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/stat.h>

namespace quillarn::platform::posix {

inline constexpr char kBlockSuffix[] = ".block";
inline constexpr char kWindowSuffix[] = ".window";
// Beside a window's socket: the directory its messages wait in when the
// socket's queue is full (it holds only net.unix.max_dgram_qlen datagrams).
inline constexpr char kSpoolSuffix[] = ".spool";

// $XDG_RUNTIME_DIR/quillarn, else /tmp/quillarn-<uid>, unchecked.
std::string runtime_dir_path();

// runtime_dir_path(), or empty if the directory is missing (and create is
// false), cannot be made, or is not private to the user.
std::string runtime_dir(bool create);

// <runtime dir>/<name><suffix>; empty if the name could leave the directory.
std::string object_path(const wchar_t* name, const char* suffix, bool create_dir);

// A regular file or socket of ours that nobody else can read or write.
bool is_private(const struct stat& st, mode_t type);

// Keeps descriptors clear of 0..2, so no handle value is 0 and stdio stays put.
int lift_fd(int fd);

// Datagram layout of a posted message: message, wParam, lParam, little-endian.
inline constexpr std::size_t kMessageBytes = 4 + 8 + 8;
// Below the registered range, so no registered message can be mistaken for it.
inline constexpr std::uint32_t kCloseMessage = 0x0010;
// Carries nothing: tells the window that messages wait in its spool.
inline constexpr std::uint32_t kWakeMessage = 0x0011;
void encode_message(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam, unsigned char* out);
void decode_message(const unsigned char* in, std::uint32_t* message, std::uint64_t* wparam, std::int64_t* lparam);

} // namespace quillarn::platform::posix
