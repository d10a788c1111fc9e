// The same from C++: the header declares C linkage and compiles as C++.
#include <cstdint>
#include <cstdio>

#include <quillarn.h>

int main() {
  Pmasint F{};
  std::int32_t H = -1, T = -1;
  std::int64_t P = -1;
  const std::int64_t r = FZPO(&H, &P, F, &T);
  QuillarnProcessing poll = &Processing; // the pointer types match the exports
  std::printf("FZPO=%lld T=%d\n", static_cast<long long>(r), static_cast<int>(T));
  return r == QUILLARN_NOT_FOUND && T == QUILLARN_COMPANION_ABSENT && poll != nullptr ? 0 : 1;
}
