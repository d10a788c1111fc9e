/* A minimal host: loads the library by name, attaches with ten parameters,
 * prints each result group as it arrives, and releases.
 *
 *   host [--groups N] [--timeout MS] [P1 ... P10]
 *
 * Exit status: 0 after N groups, 1 on timeout, 2 when the companion is absent,
 * 3 when the attach failed (the message box said why), 4 when the library
 * cannot be loaded.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillarn.h"

typedef void (*AnyFunction)(void);

#if defined(_WIN32)
#include <windows.h>
static void *load_library(void) { return (void *)LoadLibraryW(L"Quillarn_1_0.dll"); }
static AnyFunction find(void *lib, const char *name) { return (AnyFunction)GetProcAddress((HMODULE)lib, name); }
static uint64_t now_ms(void) { return GetTickCount64(); }
static void pause_ms(unsigned ms) { Sleep(ms); }
#else
#include <dlfcn.h>
#include <time.h>
static void *load_library(void) { return dlopen("libQuillarn_1_0.so", RTLD_NOW | RTLD_LOCAL); }
static AnyFunction find(void *lib, const char *name) {
  void *p = dlsym(lib, name);
  AnyFunction f; /* dlsym hands functions back as object pointers */
  memcpy(&f, &p, sizeof f);
  return f;
}
static uint64_t now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
}
static void pause_ms(unsigned ms) {
  struct timespec t = {0, (long)ms * 1000000L};
  nanosleep(&t, NULL);
}
#endif

int main(int argc, char **argv) {
  long groups_wanted = 6, timeout_ms = 10000;
  setvbuf(stdout, NULL, _IONBF, 0); /* each group shows as it arrives, even through a pipe */
  Pmasint F = {0};
  int nparams = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--groups") == 0 && i + 1 < argc) {
      groups_wanted = strtol(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      timeout_ms = strtol(argv[++i], NULL, 10);
    } else if (nparams < 10) {
      F[nparams++] = (int32_t)strtol(argv[i], NULL, 10);
    } else {
      fprintf(stderr, "usage: host [--groups N] [--timeout MS] [P1 ... P10]\n");
      return 4;
    }
  }

  void *lib = load_library();
  if (lib == NULL) {
    fprintf(stderr, "host: cannot load the Quillarn library\n");
    return 4;
  }
  const QuillarnFZPO FZPO = (QuillarnFZPO)find(lib, "FZPO");
  const QuillarnProcessing Processing = (QuillarnProcessing)find(lib, "Processing");
  const QuillarnCVO CVO = (QuillarnCVO)find(lib, "CVO");
  const QuillarnFW FW = (QuillarnFW)find(lib, "FW");
  if (!FZPO || !Processing || !CVO || !FW) {
    fprintf(stderr, "host: the library lacks one of FZPO, Processing, CVO, FW\n");
    return 4;
  }

  int32_t H = 0, T = -1;
  int64_t P = 0;
  const int64_t slot = FZPO(&H, &P, F, &T);
  if (slot == QUILLARN_NOT_FOUND) {
    int32_t shown = 0;
    FW(NULL, &shown);
    printf("host: the companion is not running (T=%d); FW shown, P=%d\n", (int)T, (int)shown);
    return 2;
  }
  if (slot == 0) {
    printf("host: attach failed; the message box said why\n");
    return 3;
  }
  printf("host: attached, T=%d%s\n", (int)T, T == QUILLARN_ATTACH_VERIFIED ? " (verified)" : " (not verified)");

  Tql Ql = {0};
  Tql2 Ql2 = {0};
  int32_t Tsig = 0;
  long received = 0;
  const uint64_t deadline = now_ms() + (uint64_t)timeout_ms;
  while (received < groups_wanted && now_ms() < deadline) {
    const int32_t status = Processing((int32_t *)(intptr_t)P, (int32_t *)(intptr_t)slot, Ql, Ql2, &Tsig);
    for (int g = 1; g <= 3; ++g) {
      int32_t *marker = &Ql[30 + g]; /* element 31+g */
      if (*marker != QUILLARN_GROUP_RECEIVED) continue;
      *marker = 0; /* ours to reset: the library only ever sets it */
      const int32_t *n = &Ql[10 * (g - 1)];
      const double *d = &Ql2[3 * (g - 1)];
      printf("host: group %d: integers %d %d %d %d decimals %.2f %.2f info %d %d status %d (Ql(37)=%d Tsig=%d)\n", g,
             (int)n[0], (int)n[1], (int)n[2], (int)n[3], d[0], d[1], (int)Ql[34], (int)Ql[35], (int)status,
             (int)Ql[36], (int)Tsig);
      ++received;
    }
    pause_ms(1); /* a real host does its own work here */
  }

  CVO((void *)(intptr_t)P, (uint64_t)(uint32_t)H);
  printf("host: %ld group(s) received, released\n", received);
  return received >= groups_wanted ? 0 : 1;
}
