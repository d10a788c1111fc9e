// Test entry. Run with --child-attach P1..P10 it is instead a plain host process
// that attaches once, reports what it got on standard output and releases.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "harness.h"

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
  std::printf("offset=%lld T=%d\n", static_cast<long long>(slot - (p - 4)), t);
  std::fflush(stdout);
  lib.CVO(reinterpret_cast<void*>(p), static_cast<uint32_t>(h));
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  quillarn::test::self_path() = argv[0];
  if (argc > 1 && std::strcmp(argv[1], "--child-attach") == 0) return child_attach(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
