// FZPO over an arbitrary block on the POSIX stand-in: any client count, any
// size (0 makes a block that cannot be mapped). A slot it hands out lies wholly
// inside the view; otherwise nothing of the host's is touched.
// Input: count (4 bytes), size (2 bytes), little-endian.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "quillarn.h"
#include "companion_side/companion.h"
#include "protocol/layout.h"
#include "protocol/word.h"
#include "protocol/names.h"

namespace pf = quillarn::platform;
namespace cs = quillarn::companion_side;
namespace pr = quillarn::protocol;

#define CHECK(c) \
  do {           \
    if (!(c)) __builtin_trap(); \
  } while (0)

namespace {
cs::CompanionWindow* window = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static std::string dir = "/tmp/quillarn-fuzz-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  window = new cs::CompanionWindow(pr::kRendezvousName); // lives as long as the process
  if (!window->ok()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t in[6] = {};
  std::memcpy(in, data, size < sizeof in ? size : sizeof in);
  std::int32_t count;
  std::memcpy(&count, in, 4);
  const std::size_t bytes = static_cast<std::size_t>(in[4] | (in[5] << 8));
  cs::CompanionBlock block(pr::kRendezvousName, bytes);
  CHECK(block.ok());
  if (block.base() != nullptr && bytes >= 4) pr::write_word(*static_cast<std::int32_t*>(block.base()), count);

  Pmasint f = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::int32_t H = -5, T = -6;
  std::int64_t P = -7;
  const std::int64_t r = FZPO(&H, &P, f, &T);
  if (r == 0) {
    CHECK(H == -5 && P == -7 && T == -6);
    return 0;
  }
  CHECK(r != QUILLARN_NOT_FOUND);
  const std::int64_t offset = r - (P - 4);
  CHECK(offset >= 20 && (offset - 20) % 160 == 0 && static_cast<std::size_t>(offset) + 160 <= bytes);
  CHECK((offset - 20) / 160 == count);
  CHECK(T == 24 || T == -6);
  CHECK(CVO(reinterpret_cast<void*>(P), static_cast<std::uint32_t>(H)) == 0);
  cs::Message m;
  while (window->receive(m, 0)) {
  }
  return 0;
}
