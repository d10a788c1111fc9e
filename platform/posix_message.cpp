#include "platform/posix_message.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

namespace quillarn::platform::posix {

namespace {

// FNV-1a over the payload, folded to the two bytes the record has for it.
std::uint16_t payload_check(const unsigned char* record) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = kPayloadOffset; i < kMessageBytes; ++i) {
    h ^= record[i];
    h *= 16777619u;
  }
  return static_cast<std::uint16_t>(h ^ (h >> 16));
}

} // namespace

void encode_message(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam, unsigned char* out) {
  const auto lparam_bits = static_cast<std::uint64_t>(lparam);
  unsigned char* payload = out + kPayloadOffset;
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<unsigned char>(message >> (8 * i));
  for (int i = 0; i < 8; ++i) payload[4 + i] = static_cast<unsigned char>(wparam >> (8 * i));
  for (int i = 0; i < 8; ++i) payload[12 + i] = static_cast<unsigned char>(lparam_bits >> (8 * i));
  out[0] = kMagic[0];
  out[1] = kMagic[1];
  const std::uint16_t check = payload_check(out);
  out[kCheckOffset] = static_cast<unsigned char>(check);
  out[kCheckOffset + 1] = static_cast<unsigned char>(check >> 8);
}

bool decode_message(const unsigned char* in, std::uint32_t* message, std::uint64_t* wparam, std::int64_t* lparam) {
  const std::uint16_t check = payload_check(in);
  if (in[0] != kMagic[0] || in[1] != kMagic[1] || in[kCheckOffset] != static_cast<unsigned char>(check) ||
      in[kCheckOffset + 1] != static_cast<unsigned char>(check >> 8))
    return false;
  const unsigned char* payload = in + kPayloadOffset;
  std::uint32_t m = 0;
  std::uint64_t w = 0, l = 0;
  for (int i = 0; i < 4; ++i) m |= static_cast<std::uint32_t>(payload[i]) << (8 * i);
  for (int i = 0; i < 8; ++i) w |= static_cast<std::uint64_t>(payload[4 + i]) << (8 * i);
  for (int i = 0; i < 8; ++i) l |= static_cast<std::uint64_t>(payload[12 + i]) << (8 * i);
  *message = m;
  *wparam = w;
  *lparam = static_cast<std::int64_t>(l);
  return true;
}

bool may_begin_message(const unsigned char* in, std::size_t have) {
  for (std::size_t i = 0; i < have && i < sizeof kMagic; ++i)
    if (in[i] != kMagic[i]) return false;
  return have < kMessageBytes;
}

bool write_message(int fd, const unsigned char* message) {
  // A write of at most PIPE_BUF bytes to a non-blocking pipe is whole or
  // refused (EAGAIN). Writing to a pipe nobody reads raises SIGPIPE, whose
  // default ends the host: it is blocked for the write and, if this write
  // raised it, taken back before the mask is restored.
  static_assert(kMessageBytes <= PIPE_BUF, "a message is written atomically");
  sigset_t pipe_only, pending, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n;
  do {
    n = ::write(fd, message, kMessageBytes);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE && !already_pending) {
    const timespec none{};
    while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n == static_cast<ssize_t>(kMessageBytes);
}

} // namespace quillarn::platform::posix
