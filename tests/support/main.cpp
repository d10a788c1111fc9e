// Test entry. It can also play one side of an exchange as a separate process:
//   --child-attach P1..P10   a host: attaches once, reports what it got, releases;
//   --child-companion SLOTS  a companion: creates the window and the block, waits
//                            for one attach and reports what the host handed over.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "harness.h"
#include "platform/companion.h"
#include "protocol/layout.h"
#include "protocol/slot.h"

namespace {

int child_attach(int argc, char** argv) {
  Pmasint f{};
  for (int i = 0; i < 10 && i + 2 < argc; ++i) f[i] = std::atoi(argv[i + 2]);
  int32_t h = -1, t = 7;
  int64_t p = -1;
  const auto& lib = quillarn::test::library();
  const int64_t slot = lib.FZPO(&h, &p, f, &t);
  if (slot == QUILLARN_NOT_FOUND) {
    std::printf("absent T=%d\n", t);
    return 3;
  }
  if (slot == 0) return 4;
  // The offset from the view's base, which is the status-word address less 4.
  std::printf("offset=%lld T=%d\n", static_cast<long long>(slot - (p - 4)), t);
  std::fflush(stdout);
  lib.CVO(reinterpret_cast<void*>(p), static_cast<uint32_t>(h));
  return 0;
}

int child_companion(int argc, char** argv) {
  namespace pr = quillarn::protocol;
  const int slots = argc > 2 ? std::atoi(argv[2]) : 4;
  quillarn::platform::CompanionBlock block(pr::kRendezvousName, pr::block_bytes(static_cast<std::size_t>(slots)));
  quillarn::platform::CompanionWindow window(pr::kRendezvousName);
  if (!block.ok() || !window.ok()) return 2;
  quillarn::platform::Message m;
  if (!window.receive(m, 30000)) return 5;
  std::int32_t* slot = pr::slot_words(block.base(), m.lparam - 1);
  std::printf("message=%s wparam=%llu lparam=%lld params=", m.id >= 0xC000 ? "registered" : "other",
              static_cast<unsigned long long>(m.wparam), static_cast<long long>(m.lparam));
  for (int n = 3; n <= 12; ++n) std::printf("%d%s", pr::read_word(slot[n]), n < 12 ? "," : "\n");
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  quillarn::test::init_process();
  quillarn::test::self_path() = argv[0];
  if (argc > 1 && std::strcmp(argv[1], "--child-attach") == 0) return child_attach(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--child-companion") == 0) return child_companion(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
