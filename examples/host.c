/* A minimal host: loads the library by name, attaches with ten parameters,
 * prints each result group as it arrives, and releases.
 *
 *   quillarn-host [--groups N] [--timeout MS] [--no-notice] [--] [P1 ... P10]
 *
 * Exit status: 0 after N groups, 1 on timeout, 2 when the companion is absent,
 * 3 when the attach failed (the message box said why), 4 when the library
 * cannot be loaded, 64 on a usage error, 130 when interrupted (Ctrl-C), after
 * releasing.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillarn.h"

#define PROG "quillarn-host"
/* The build may name itself more exactly (a snapshot: 1.1.0-dev.N+gHASH). */
#ifndef QUILLARN_BUILD_VERSION
#define QUILLARN_BUILD_VERSION QUILLARN_VERSION_STRING
#endif
#define USAGE_ERROR 64
/* Every usage error ends so: one line, and where to look next. */
#define SEE_HELP " (see " PROG " --help)\n"

static const char usage[] =
    "usage: " PROG " [--groups N] [--timeout MS] [--no-notice] [--] [P1 ... P10]\n"
    "       " PROG " --help | --version\n"
    "\n"
    "Loads the Quillarn library by name, attaches with the parameters P1..P10 (whole numbers\n"
    "from -2147483648 to 2147483647; missing ones are 0), prints each group as it arrives and\n"
    "releases. A token like -5 is a parameter; -- ends the options.\n"
    "  --groups N    stop after N groups (default 6)\n"
    "  --timeout MS  give up after MS milliseconds (default 10000)\n"
    "  --no-notice   when the companion is not running, show no notice (FW's box waits\n"
    "                for a click): for scripts and CI. The boxes \"Error QL001\" to \"QL003\"\n"
    "                still wait for one: run quillarn-inspect --wait first and stop if it\n"
    "                fails (it checks the block's room too); on Windows a program whose\n"
    "                window station nobody sees (a service, a task run whether the user is\n"
    "                logged on or not) gets every box closed at once\n"
    "  --help, --version\n"
    "Values may also be given as --groups=N. N and MS are whole numbers from 0 to 2147483647.\n"
    "\n"
    "Exit codes: 0 after N groups; 1 timeout before N groups; 2 the companion is not running\n"
    "(the notice was shown, unless --no-notice); 3 the attach failed (a message box said why); 4 the library cannot\n"
    "be loaded; 64 usage error; 130 interrupted (Ctrl-C or Ctrl-Break), after releasing.\n";

typedef void (*AnyFunction)(void);

#if defined(_WIN32)
#include <windows.h>
#define LIBRARY_NAME "Quillarn_1_0.dll"
/* A name alone is looked for in this order (the system's default search). */
#define SEARCHED                                                                                             \
  "looked in the program's folder, the system folder, the 16-bit system folder, the Windows folder, the " \
  "current folder, then the folders on PATH: put " LIBRARY_NAME " beside the program"
static void *load_library(void) { return (void *)LoadLibraryW(L"Quillarn_1_0.dll"); }
/* Why the last load failed, in the system's words. */
static void load_error(char *out, size_t size) {
  const DWORD code = GetLastError();
  char text[256] = "";
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0, text,
                           (DWORD)sizeof text, NULL);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) text[--n] = '\0';
  snprintf(out, size, "%s (error %lu); " SEARCHED, n > 0 ? text : "unknown error", (unsigned long)code);
}
static AnyFunction find(void *lib, const char *name) { return (AnyFunction)GetProcAddress((HMODULE)lib, name); }
static uint64_t now_ms(void) { return GetTickCount64(); }
static void pause_ms(unsigned ms) { Sleep(ms); }
/* Ctrl-C ends the host as a signal does elsewhere, with 130, but only once it
 * has released: the console's own handler would end it at once, with an exit
 * code that reads as success under Wine. */
static volatile LONG interrupted = 0;
static BOOL WINAPI on_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  InterlockedExchange(&interrupted, 1);
  return TRUE;
}
static void catch_interrupt(void) { SetConsoleCtrlHandler(on_interrupt, TRUE); }
static int was_interrupted(void) { return InterlockedCompareExchange(&interrupted, 0, 0) != 0; }
#else
#include <dlfcn.h>
#include <signal.h>
#include <time.h>
#define LIBRARY_NAME "libQuillarn_1_0.so"
static void *load_library(void) { return dlopen(LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL); }
/* Why the last load failed, and where the loader looked: LD_LIBRARY_PATH, the
 * program's run path, then the system's library folders. */
static void load_error(char *out, size_t size) {
  const char *why = dlerror();
  const char *path = getenv("LD_LIBRARY_PATH");
  snprintf(out, size,
           "%s; looked on LD_LIBRARY_PATH (%s), in the program's run path and in the system's library folders: "
           "set LD_LIBRARY_PATH to the folder that holds " LIBRARY_NAME,
           why != NULL ? why : "unknown error", path != NULL && *path != '\0' ? path : "not set");
}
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

/* Ctrl-C ends the host with 130, as the signal would, but only once it has released. */
static volatile sig_atomic_t interrupted = 0;
static void on_interrupt(int signal_number) {
  (void)signal_number;
  interrupted = 1;
}
static void catch_interrupt(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, NULL);
}
static int was_interrupted(void) { return interrupted != 0; }
#endif

/* Text typed by the user, safe to echo: control and non-ASCII bytes as '?', cut to 40 characters. */
static void print_quoted(const char *text, size_t length) {
  size_t i = 0;
  fputc('\'', stderr);
  for (; i < length && i < 40; ++i) {
    const unsigned char c = (unsigned char)text[i];
    fputc(c < 0x20 || c >= 0x7F ? '?' : c, stderr);
  }
  fputs(i < length ? "...'" : "'", stderr);
}

/* A whole decimal number (optional '-', digits, nothing else) within [lo, hi]. */
static int parse_whole(const char *text, long long lo, long long hi, long long *out) {
  const char *p = text;
  const int negative = *p == '-';
  long long v = 0;
  if (negative) ++p;
  if (*p == '\0') return 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    if (v < 10000000000LL) v = v * 10 + (*p - '0'); /* past every range, without overflow */
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return 0;
  *out = v;
  return 1;
}

static int is_number(const char *text) {
  const char first = text[0] == '-' ? text[1] : text[0];
  return first >= '0' && first <= '9';
}

/* One line on standard error, then the usage-error code. */
static int bad_value(const char *flag, const char *value, const char *range) {
  fprintf(stderr, PROG ": %s: ", flag);
  print_quoted(value, strlen(value));
  fprintf(stderr, " is not a whole number from %s" SEE_HELP, range);
  return USAGE_ERROR;
}

/* Exit codes, as the usage text gives them. */
enum {
  EXIT_GROUPS = 0,   /* N groups received */
  EXIT_TIMEOUT = 1,  /* fewer than N groups before the timeout */
  EXIT_ABSENT = 2,   /* the companion is not running (the notice was shown) */
  EXIT_REFUSED = 3,  /* the attach failed (a message box said why) */
  EXIT_NO_LIBRARY = 4,
  EXIT_INTERRUPTED = 130, /* Ctrl-C, after releasing */
  EXIT_CARRY_ON = -1 /* not an exit: the command line asks for an attach */
};

struct Options {
  long long groups_wanted, timeout_ms;
  int no_notice;
  Pmasint F;
};

/* Help and version first: they load nothing and attach nothing. */
static int help_or_version(int argc, char **argv) {
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(usage, stdout);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf(PROG " %s\n", QUILLARN_BUILD_VERSION);
      return 0;
    }
  }
  return EXIT_CARRY_ON;
}

/* --groups and --timeout, then up to ten parameters; EXIT_CARRY_ON, or USAGE_ERROR. */
static int parse_options(int argc, char **argv, struct Options *o) {
  int nparams = 0, options_done = 0;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (!options_done && strcmp(a, "--") == 0) {
      options_done = 1;
      continue;
    }
    if (!options_done && a[0] == '-' && !is_number(a)) {
      const char *eq = strchr(a, '=');
      const size_t name_len = eq != NULL ? (size_t)(eq - a) : strlen(a);
      if (name_len == 11 && strncmp(a, "--no-notice", 11) == 0) {
        if (eq != NULL) {
          fputs(PROG ": --no-notice takes no value" SEE_HELP, stderr);
          return USAGE_ERROR;
        }
        o->no_notice = 1;
        continue;
      }
      long long *target = NULL;
      if (name_len == 8 && strncmp(a, "--groups", 8) == 0) target = &o->groups_wanted;
      if (name_len == 9 && strncmp(a, "--timeout", 9) == 0) target = &o->timeout_ms;
      if (target == NULL) {
        fputs(PROG ": unknown option ", stderr);
        print_quoted(a, name_len);
        fputs(SEE_HELP, stderr);
        return USAGE_ERROR;
      }
      char flag[16] = "";
      memcpy(flag, a, name_len);
      const char *value = eq != NULL ? eq + 1 : NULL;
      if (value == NULL) {
        if (i + 1 >= argc || strncmp(argv[i + 1], "--", 2) == 0) {
          fprintf(stderr, PROG ": %s needs a value" SEE_HELP, flag);
          return USAGE_ERROR;
        }
        value = argv[++i];
      }
      if (!parse_whole(value, 0, 2147483647LL, target)) return bad_value(flag, value, "0 to 2147483647");
      continue;
    }
    if (nparams == 10) {
      fputs(PROG ": more than 10 parameters" SEE_HELP, stderr);
      return USAGE_ERROR;
    }
    long long v = 0;
    char which[24];
    snprintf(which, sizeof which, "parameter %d", nparams + 1);
    if (!parse_whole(a, -2147483647LL - 1, 2147483647LL, &v)) return bad_value(which, a, "-2147483648 to 2147483647");
    o->F[nparams++] = (int32_t)v;
  }
  return EXIT_CARRY_ON;
}

/* What the two failures of an attach mean, and what to do next. */
#define START_IT ": start quillarn-companion, and wait for it with quillarn-inspect --wait"
#define WHY_REFUSED                                                                                          \
  "the message box named the cause (Error QL001: no block to open, QL002: the block cannot be mapped, " \
  "QL003: the block is full); quillarn-inspect --check says which, and what to do"

struct Library {
  QuillarnFZPO FZPO;
  QuillarnProcessing Processing;
  QuillarnCVO CVO;
  QuillarnFW FW;
};

/* The library by name and its four calls; false, having said why, if not. */
static int load(struct Library *l) {
  void *lib = load_library();
  if (lib == NULL) {
    char why[512];
    load_error(why, sizeof why);
    fprintf(stderr, PROG ": cannot load " LIBRARY_NAME ": %s\n", why);
    return 0;
  }
  l->FZPO = (QuillarnFZPO)find(lib, "FZPO");
  l->Processing = (QuillarnProcessing)find(lib, "Processing");
  l->CVO = (QuillarnCVO)find(lib, "CVO");
  l->FW = (QuillarnFW)find(lib, "FW");
  if (!l->FZPO || !l->Processing || !l->CVO || !l->FW) {
    fprintf(stderr, PROG ": " LIBRARY_NAME " lacks one of FZPO, Processing, CVO, FW\n");
    return 0;
  }
  return 1;
}

/* Polls until N groups came or the time is up, printing each group; how many came. */
static long long receive_groups(const struct Library *l, int64_t P, int64_t slot, const struct Options *o) {
  Tql Ql = {0};
  Tql2 Ql2 = {0};
  int32_t Tsig = 0;
  long long received = 0;
  const uint64_t deadline = now_ms() + (uint64_t)o->timeout_ms;
  while (received < o->groups_wanted && now_ms() < deadline && !was_interrupted()) {
    const int32_t status = l->Processing((int32_t *)(intptr_t)P, (int32_t *)(intptr_t)slot, Ql, Ql2, &Tsig);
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
  return received;
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IONBF, 0); /* each group shows as it arrives, even through a pipe */
  struct Options o = {6, 10000, 0, {0}};
  int exit_code = help_or_version(argc, argv);
  if (exit_code == EXIT_CARRY_ON) exit_code = parse_options(argc, argv, &o);
  if (exit_code != EXIT_CARRY_ON) return exit_code;

  struct Library l;
  if (!load(&l)) return EXIT_NO_LIBRARY;

  catch_interrupt();
  int32_t H = 0, T = -1;
  int64_t P = 0;
  const int64_t slot = l.FZPO(&H, &P, o.F, &T);
  if (slot == QUILLARN_NOT_FOUND) {
    if (o.no_notice) {
      printf("host: the companion is not running (T=%d); no notice (--no-notice)" START_IT "\n", (int)T);
      return EXIT_ABSENT;
    }
    int32_t shown = 0;
    l.FW(NULL, &shown);
    printf("host: the companion is not running (T=%d); FW shown, P=%d" START_IT "\n", (int)T, (int)shown);
    return EXIT_ABSENT;
  }
  if (slot == 0) {
    printf("host: attach failed: " WHY_REFUSED "\n");
    return EXIT_REFUSED;
  }
  printf("host: attached, T=%d%s\n", (int)T, T == QUILLARN_ATTACH_VERIFIED ? " (verified)" : " (not verified)");

  const long long received = receive_groups(&l, P, slot, &o);
  l.CVO((void *)(intptr_t)P, (uint64_t)(uint32_t)H);
  printf("host: %lld group(s) received, released%s\n", received, was_interrupted() ? " (interrupted)" : "");
  if (was_interrupted()) return EXIT_INTERRUPTED;
  return received >= o.groups_wanted ? EXIT_GROUPS : EXIT_TIMEOUT;
}
