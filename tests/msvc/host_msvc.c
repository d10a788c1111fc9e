/* A host as an MSVC or Intel Fortran user builds it: linked for the MSVC ABI
 * against Quillarn_1_0.lib, the import library, alone. It takes no C runtime
 * (none of Microsoft's is at hand where this is built), only five kernel32
 * calls, and prints what quillarn-host prints for parameters 1..10 and three
 * groups. Exit codes as quillarn-host: 0 three groups, 1 timeout, 2 companion
 * absent (no FW box: nobody closes it in a test), 3 attach failed. */
#include "quillarn.h"

typedef void *HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void *data, unsigned long bytes,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) unsigned long long __stdcall GetTickCount64(void);
__declspec(dllimport) void __stdcall Sleep(unsigned long ms);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

int _fltused = 1; /* what the MSVC compilers expect from a C runtime when doubles are used */

static char line[256];
static int used;

static void put(const char *s) {
  while (*s != '\0' && used < (int)sizeof line - 1) line[used++] = *s++;
}
static void put_int(long long v) {
  char digits[24];
  int n = 0;
  unsigned long long u = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
  do digits[n++] = (char)('0' + u % 10); while ((u /= 10) != 0);
  if (v < 0) put("-");
  while (n > 0) {
    char c[2] = {digits[--n], '\0'};
    put(c);
  }
}
/* Hundredths exactly, as "%.2f" prints them. */
static void put_decimal(double d) {
  const long long h = (long long)(d * 100.0 + (d < 0 ? -0.5 : 0.5));
  const long long a = h < 0 ? -h : h;
  if (h < 0) put("-");
  put_int(a / 100);
  put(".");
  put_int(a % 100 / 10);
  put_int(a % 10);
}
static void flush(void) {
  unsigned long written = 0;
  put("\n");
  WriteFile(GetStdHandle((unsigned long)-11), line, (unsigned long)used, &written, 0);
  used = 0;
}

void start(void) {
  Pmasint F;
  Tql Ql;
  Tql2 Ql2;
  int32_t H = 0, T = -1, Tsig = 0;
  int64_t P = 0;
  int i, g, received = 0;
  for (i = 0; i < 11; ++i) F[i] = i < 10 ? i + 1 : 0;
  for (i = 0; i < 37; ++i) Ql[i] = 0;
  for (i = 0; i < 10; ++i) Ql2[i] = 0;

  const int64_t slot = FZPO(&H, &P, F, &T);
  if (slot == QUILLARN_NOT_FOUND) {
    put("host: the companion is not running (T=");
    put_int(T);
    put(", FZPO=");
    put_int(slot);
    put(")");
    flush();
    ExitProcess(2);
  }
  if (slot == 0) {
    put("host: attach failed; the message box said why");
    flush();
    ExitProcess(3);
  }
  put("host: attached, T=");
  put_int(T);
  put(T == QUILLARN_ATTACH_VERIFIED ? " (verified)" : " (not verified)");
  flush();

  const unsigned long long deadline = GetTickCount64() + 10000;
  while (received < 3 && GetTickCount64() < deadline) {
    const int32_t status = Processing((int32_t *)(intptr_t)P, (int32_t *)(intptr_t)slot, Ql, Ql2, &Tsig);
    for (g = 1; g <= 3; ++g) {
      if (Ql[30 + g] != QUILLARN_GROUP_RECEIVED) continue;
      Ql[30 + g] = 0;
      put("host: group ");
      put_int(g);
      put(": integers");
      for (i = 0; i < 4; ++i) {
        put(" ");
        put_int(Ql[10 * (g - 1) + i]);
      }
      put(" decimals ");
      put_decimal(Ql2[3 * (g - 1)]);
      put(" ");
      put_decimal(Ql2[3 * (g - 1) + 1]);
      put(" info ");
      put_int(Ql[34]);
      put(" ");
      put_int(Ql[35]);
      put(" status ");
      put_int(status);
      put(" (Ql(37)=");
      put_int(Ql[36]);
      put(" Tsig=");
      put_int(Tsig);
      put(")");
      flush();
      ++received;
    }
    Sleep(1);
  }
  CVO((void *)(intptr_t)P, (uint64_t)(uint32_t)H);
  put("host: ");
  put_int(received);
  put(" group(s) received, released");
  flush();
  ExitProcess(received >= 3 ? 0 : 1);
}
