/* Quillarn: attach a host process to the companion application.
 *
 * Call order: FZPO once, Processing as often as you like, CVO once.
 * FW stands apart: it tells the user that the companion is not running.
 * Every address you pass must be valid; the library checks none of them.
 */
#ifndef QUILLARN_H
#define QUILLARN_H

#include <stdint.h>

/* The release this header belongs to; the build checks it against the project's version. */
#define QUILLARN_VERSION_MAJOR 1
#define QUILLARN_VERSION_MINOR 1
#define QUILLARN_VERSION_PATCH 0
#define QUILLARN_VERSION_STRING "1.1.0"

#if defined(_WIN32)
#  if defined(QUILLARN_BUILDING)
#    define QUILLARN_API /* the .def file names the exports */
#  else
#    define QUILLARN_API __declspec(dllimport)
#  endif
#elif defined(QUILLARN_BUILDING)
#  define QUILLARN_API __attribute__((visibility("default")))
#else
#  define QUILLARN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Host arrays; element n (from 1) is index n-1. */
typedef int32_t Pmasint[11]; /* attach parameters 1..10; element 11 is never read */
typedef int32_t Tql[37];     /* results, markers and the status flag */
typedef double Tql2[10];     /* decimal results */

/* The elements Processing writes, numbered from 1; it leaves every other one as it was.
 *   Tql(1..4)     integers of group 1
 *   Tql(11..14)   integers of group 2
 *   Tql(21..24)   integers of group 3
 *   Tql2(1..2)    decimals of group 1
 *   Tql2(4..5)    decimals of group 2
 *   Tql2(7..8)    decimals of group 3
 *   Tql(32..34)   88 when group 1, 2, 3 came; the host resets them to 0
 *   Tql(35..36)   the slot's info words, with every group
 *   Tql(37)       the status flag, at every call
 */

/* Codes handed back to the host. */
#define QUILLARN_ATTACH_VERIFIED 24                      /* FZPO, through T */
#define QUILLARN_COMPANION_ABSENT 0                      /* FZPO, through T */
#define QUILLARN_NOT_FOUND ((int64_t)UINT64_C(0xFFFF000F)) /* FZPO result, upper half zero */
#define QUILLARN_NOTICE_SHOWN 55                         /* FW, through P */
#define QUILLARN_GROUP_RECEIVED 88                       /* Processing, Tql element 31+g */
#define QUILLARN_STATUS_24 5432                          /* Processing, Tql element 37 */

/* The value FZPO stores into the block's status word at every attach. Until the
 * companion overwrites it, Processing on that word returns 2147483646 and
 * reports Tql element 37 = 0 and Tsig = 1073741823. */
#define QUILLARN_ATTACH_MARKER 0x7FFFFFFE

/* Attach. H receives the low 32 bits of the mapping handle, P the address of the
 * block's status word, T 24 (verified) or 0 (companion absent). Returns the slot
 * address, QUILLARN_NOT_FOUND when the companion is absent, or 0 after an error
 * box ("Error QL001": block cannot be opened, "Error QL002": cannot be mapped,
 * "Error QL003": the block has no room for the slot). */
QUILLARN_API int64_t FZPO(int32_t *H, int64_t *P, const int32_t *F, int32_t *T);

/* Poll. Copies a ready result group from the slot L into Ql/Ql2, then decodes the
 * status word Fs (read, never changed; must be writable) into Ql element 37 and
 * Tsig. Returns the status word. Never blocks, allocates or makes a system call. */
QUILLARN_API int32_t Processing(int32_t *Fs, int32_t *L, int32_t *Ql, double *Ql2,
                                int32_t *Tsig);

/* Release: unmaps the view (lpBase is the value FZPO stored through P) and closes
 * the mapping handle. The slot stays taken. Returns 0. */
QUILLARN_API int32_t CVO(void *lpBase, uint64_t hFileMap);

/* Absence notice: shows "Not found Quillarn", then stores 55 through P. H is
 * ignored and may be null. Returns 0. */
QUILLARN_API int32_t FW(void *H, int32_t *P);

/* Pointer types for hosts that load the library at run time. */
typedef int64_t (*QuillarnFZPO)(int32_t *, int64_t *, const int32_t *, int32_t *);
typedef int32_t (*QuillarnProcessing)(int32_t *, int32_t *, int32_t *, double *, int32_t *);
typedef int32_t (*QuillarnCVO)(void *, uint64_t);
typedef int32_t (*QuillarnFW)(void *, int32_t *);

#ifdef __cplusplus
}
#endif

#endif
