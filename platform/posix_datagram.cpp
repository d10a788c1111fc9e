#include "platform/posix_datagram.h"

namespace quillarn::platform::posix {

void encode_message(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam, unsigned char* out) {
  const auto lparam_bits = static_cast<std::uint64_t>(lparam);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(message >> (8 * i));
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(wparam >> (8 * i));
  for (int i = 0; i < 8; ++i) out[12 + i] = static_cast<unsigned char>(lparam_bits >> (8 * i));
}

void decode_message(const unsigned char* in, std::uint32_t* message, std::uint64_t* wparam, std::int64_t* lparam) {
  std::uint32_t m = 0;
  std::uint64_t w = 0, l = 0;
  for (int i = 0; i < 4; ++i) m |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  for (int i = 0; i < 8; ++i) w |= static_cast<std::uint64_t>(in[4 + i]) << (8 * i);
  for (int i = 0; i < 8; ++i) l |= static_cast<std::uint64_t>(in[12 + i]) << (8 * i);
  *message = m;
  *wparam = w;
  *lparam = static_cast<std::int64_t>(l);
}

} // namespace quillarn::platform::posix
