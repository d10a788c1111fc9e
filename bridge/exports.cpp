// The four exports. Nothing here outlives a call: the host holds the handle and
// the two addresses, the block holds everything else.
#define QUILLARN_BUILDING 1
#include "quillarn.h"

#include "platform/platform.h"
#include "protocol/decode.h"
#include "protocol/layout.h"
#include "protocol/slot.h"
#include "protocol/word.h"
#include "protocol/names.h"
#include "protocol/host_arrays.h"

namespace pf = quillarn::platform;
namespace pr = quillarn::protocol;

static_assert(sizeof(Tql) / sizeof(int32_t) == pr::kTqlElements);
static_assert(sizeof(Tql2) / sizeof(double) == pr::kTql2Elements);
static_assert(sizeof(Pmasint) / sizeof(int32_t) == pr::kPmasintElements);
static_assert(QUILLARN_NOT_FOUND == pr::kNotFoundResult && QUILLARN_ATTACH_MARKER == pr::kAttachMarker);

namespace {

// The status word, read last, into the host's flag and signal.
int32_t take_status(int32_t* Fs, int32_t* Ql, int32_t* Tsig) {
  const int32_t s = pr::read_word(*Fs);
  const pr::Status status = pr::decode_status(s);
  Ql[pr::kTqlFlag] = status.flag;
  *Tsig = status.signal;
  return s;
}

// One straight-line sequence for every group, its offsets worked out from the
// group number: a companion sends groups 1, 2, 3 in turn, and a branch per group
// would be mispredicted on nearly every round trip. Out of line, and ending with
// the status read, so that the idle poll keeps nothing across a call and the
// ready one reaches it by a jump.
[[gnu::noinline]] int32_t take_group(int32_t* Fs, int32_t* L, int32_t ready, int32_t* Ql, double* Ql2, int32_t* Tsig) {
  const std::uint32_t g = pr::ready_group(ready);
  Ql[pr::kTqlInfo1] = pr::read_word(L[pr::kInfoWord1]);
  Ql[pr::kTqlInfo2] = pr::read_word(L[pr::kInfoWord2]);
  int32_t* const words = L + pr::group_word(g);
  int32_t* const integers = Ql + pr::tql_integer_index(g, 0);
  double* const decimals = Ql2 + pr::tql2_decimal_index(g, 0);
  for (std::size_t j = 0; j < pr::kGroupIntegers; ++j) integers[j] = pr::read_word(words[j]);
  for (std::size_t d = 0; d < pr::kGroupDecimals; ++d)
    decimals[d] = pr::from_hundredths(pr::read_word(words[pr::kGroupIntegers + d]));
  Ql[pr::tql_marker_index(g)] = pr::kGroupReceived;
  // Clear only the value just consumed, so a newer one survives for the next poll.
  pr::replace_word(L[pr::kReadyWord], ready, 0);
  return take_status(Fs, Ql, Tsig);
}

} // namespace

extern "C" {

int64_t FZPO(int32_t* H, int64_t* P, const int32_t* F, int32_t* T) {
  const pf::MessageId message = pf::register_window_message(pr::kMessageName);

  const pf::Window window = pf::find_window(pr::kRendezvousName);
  if (window == 0) {
    *T = pr::kCompanionAbsent;
    return pr::kNotFoundResult;
  }

  const pf::Handle mapping = pf::open_file_mapping(pr::kRendezvousName);
  if (mapping == 0) {
    pf::release_window(window);
    pf::message_box(pr::kTextCannotOpen, pr::kCaption);
    return 0;
  }

  std::size_t view_bytes = 0;
  void* const base = pf::map_view_of_file(mapping, &view_bytes);
  if (base == nullptr) {
    pf::release_window(window);
    pf::message_box(pr::kTextCannotMap, pr::kCaption);
    pf::close_handle(mapping);
    return 0;
  }

  // The count belongs to the companion: a slot it names may lie past the view.
  const int32_t k = pr::take_slot(*pr::client_count(base));
  if (!pr::slot_fits(k, view_bytes)) {
    // Given back, or refusals would walk the count round to slot 0 again.
    pr::give_back_slot(*pr::client_count(base));
    pf::release_window(window);
    pf::message_box(pr::kTextNoRoom, pr::kCaption);
    pf::unmap_view_of_file(base);
    pf::close_handle(mapping);
    return 0;
  }
  int32_t* const slot = pr::slot_words(base, k);
  const int32_t num_broker = k + 1;

  *H = static_cast<int32_t>(static_cast<uint32_t>(mapping));
  *P = static_cast<int64_t>(reinterpret_cast<std::uintptr_t>(pr::status_word(base)));
  const int64_t result = static_cast<int64_t>(reinterpret_cast<std::uintptr_t>(slot));

  pr::write_word(*pr::status_word(base), pr::kAttachMarker);
  pr::write_word(slot[pr::kReadyWord], 0);
  for (std::size_t n = 0; n < pr::kParamCount; ++n) pr::write_word(slot[pr::kFirstParamWord + n], F[n]);

  const bool posted = pf::post_message(window, message, 0, num_broker);
  pf::release_window(window);
  // A refused post leaves T as it was, like a count that moved: the companion
  // never heard of this slot, so nothing is verified and there is nothing to wait for.
  if (!posted) return result;
  pf::sleep_ms(pr::kAttachPauseMs);

  if (pr::read_word(*pr::client_count(base)) == num_broker) *T = pr::kAttachVerified;
  return result;
}

int32_t Processing(int32_t* Fs, int32_t* L, int32_t* Ql, double* Ql2, int32_t* Tsig) {
  const int32_t ready = pr::read_word(L[pr::kReadyWord]);
  // Groups past the third have no room in the host arrays: leave them be.
  if (pr::copyable_group(pr::ready_group(ready))) return take_group(Fs, L, ready, Ql, Ql2, Tsig);
  return take_status(Fs, Ql, Tsig);
}

int32_t CVO(void* lpBase, uint64_t hFileMap) {
  // On integers: a host whose attach failed passes 0, and pointer arithmetic
  // below a null or tiny address is undefined. The platform call then fails quietly.
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(lpBase) - pr::kStatusWordOffset;
  pf::unmap_view_of_file(reinterpret_cast<void*>(base));
  pf::close_handle(static_cast<pf::Handle>(hFileMap));
  return 0;
}

int32_t FW(void* /*H*/, int32_t* P) {
  pf::message_box(pr::kTextNotFound, pr::kCaption);
  *P = pr::kNoticeShown;
  return 0;
}

} // extern "C"
