// Processing over arbitrary slot contents and status words. The host's arrays
// are allocations of their exact size, so any write past them is caught.
// Input: status word, then up to 40 slot words (little-endian; missing words 0).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "quillarn.h"
#include "protocol/decode.h"
#include "protocol/layout.h"
#include "protocol/host_arrays.h"

namespace pr = quillarn::protocol;

#define CHECK(c) \
  do {           \
    if (!(c)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int32_t words[1 + pr::kSlotWords] = {};
  std::memcpy(words, data, size < sizeof words ? size : sizeof words);
  auto status = std::make_unique<std::int32_t>(words[0]);
  auto slot = std::make_unique<std::int32_t[]>(pr::kSlotWords);
  std::memcpy(slot.get(), words + 1, sizeof(std::int32_t) * pr::kSlotWords);
  auto ql = std::make_unique<std::int32_t[]>(pr::kTqlElements);
  auto ql2 = std::make_unique<double[]>(pr::kTql2Elements);
  auto tsig = std::make_unique<std::int32_t>(-1);
  std::memset(ql.get(), 0x5A, sizeof(std::int32_t) * pr::kTqlElements);
  for (std::size_t i = 0; i < pr::kTql2Elements; ++i) ql2[i] = -3.25;

  const std::int32_t ready = slot[0];
  const std::int32_t s = Processing(status.get(), slot.get(), ql.get(), ql2.get(), tsig.get());

  CHECK(s == words[0] && *status == words[0]);
  const pr::Status d = pr::decode_status(s);
  CHECK(ql[pr::kTqlFlag] == d.flag && *tsig == d.signal);
  const std::uint32_t g = pr::ready_group(ready);
  for (std::size_t w = 1; w < pr::kSlotWords; ++w) CHECK(slot[w] == words[1 + w]); // only the ready word may change
  if (pr::copyable_group(g)) {
    CHECK(slot[0] == 0);
    CHECK(ql[pr::tql_marker_index(g)] == QUILLARN_GROUP_RECEIVED);
    for (std::size_t j = 0; j < pr::kGroupIntegers; ++j) CHECK(ql[pr::tql_integer_index(g, j)] == slot[pr::group_word(g) + j]);
    for (std::size_t k = 0; k < pr::kGroupDecimals; ++k)
      CHECK(ql2[pr::tql2_decimal_index(g, k)] == slot[pr::group_decimal_word(g, k)] / 100.0);
    CHECK(ql[pr::kTqlInfo1] == slot[1] && ql[pr::kTqlInfo2] == slot[2]);
  } else {
    CHECK(slot[0] == ready);
    for (std::size_t e = 0; e + 1 < pr::kTqlElements; ++e) CHECK(ql[e] == 0x5A5A5A5A);
    for (std::size_t e = 0; e < pr::kTql2Elements; ++e) CHECK(ql2[e] == -3.25);
  }
  return 0;
}
