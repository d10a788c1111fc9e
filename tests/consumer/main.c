/* Linked against the import library: with no companion, the attach reports it;
 * the header is the package's release. */
#include <stdio.h>
#include <string.h>

#include <quillarn.h>

int main(void) {
  if (strcmp(QUILLARN_VERSION_STRING, QUILLARN_PACKAGE_VERSION) != 0) {
    printf("header is %s, package is %s\n", QUILLARN_VERSION_STRING, QUILLARN_PACKAGE_VERSION);
    return 1;
  }
  Pmasint F = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0};
  int32_t H = -1, T = -1;
  int64_t P = -1;
  const int64_t r = FZPO(&H, &P, F, &T);
  printf("FZPO=%lld T=%d\n", (long long)r, (int)T);
  return r == QUILLARN_NOT_FOUND && T == QUILLARN_COMPANION_ABSENT && H == -1 && P == -1 ? 0 : 1;
}
