//go:build !windows

package main

// The library linked by name; CGO_CFLAGS names the folder of quillarn.h and
// CGO_LDFLAGS the library's, with a run path to it.

// #cgo LDFLAGS: -lQuillarn_1_0
// #include <stdint.h>
// #include "quillarn.h"
// /* P and the slot travel as 64-bit numbers and go back as pointers, by value. */
// static int32_t poll(int64_t P, int64_t slot, int32_t *Ql, double *Ql2, int32_t *Tsig) {
//   return Processing((int32_t *)(intptr_t)P, (int32_t *)(intptr_t)slot, Ql, Ql2, Tsig);
// }
// static int32_t release(int64_t P, int32_t H) { return CVO((void *)(intptr_t)P, (uint64_t)(uint32_t)H); }
import "C"

func FZPO(H *int32, P *int64, F *Pmasint, T *int32) int64 {
	return int64(C.FZPO((*C.int32_t)(H), (*C.int64_t)(P), (*C.int32_t)(&F[0]), (*C.int32_t)(T)))
}

func Processing(P, slot int64, Ql *Tql, Ql2 *Tql2, Tsig *int32) int32 {
	return int32(C.poll(C.int64_t(P), C.int64_t(slot), (*C.int32_t)(&Ql[0]), (*C.double)(&Ql2[0]), (*C.int32_t)(Tsig)))
}

func CVO(P int64, H int32) { C.release(C.int64_t(P), C.int32_t(H)) }

func FW(shown *int32) { C.FW(nil, (*C.int32_t)(shown)) }
