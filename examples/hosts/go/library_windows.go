package main

import (
	"fmt"
	"os"
	"syscall"
	"unsafe"
)

// Loaded by name at the first call, looked for as LoadLibrary looks: the
// program's folder, the system folders, the current folder, then PATH.
var (
	dll        = syscall.NewLazyDLL("Quillarn_1_0.dll")
	fzpo       = dll.NewProc("FZPO")
	processing = dll.NewProc("Processing")
	cvo        = dll.NewProc("CVO")
	fw         = dll.NewProc("FW")
)

// call returns the whole 64-bit register; a 32-bit result is its low half.
func call(p *syscall.LazyProc, args ...uintptr) uintptr {
	if err := p.Find(); err != nil {
		fmt.Fprintf(os.Stderr, "quillarn-host-go: cannot load Quillarn_1_0.dll: %v; looked in the program's folder, "+
			"the system folder, the 16-bit system folder, the Windows folder, the current folder, then the folders "+
			"on PATH: put Quillarn_1_0.dll beside the program\n", err)
		os.Exit(4)
	}
	r, _, _ := p.Call(args...)
	return r
}

func FZPO(H *int32, P *int64, F *Pmasint, T *int32) int64 {
	return int64(call(fzpo, uintptr(unsafe.Pointer(H)), uintptr(unsafe.Pointer(P)), uintptr(unsafe.Pointer(&F[0])),
		uintptr(unsafe.Pointer(T))))
}

// int32 keeps the low 32 bits and sign-extends them: status -3 stays -3, not 4294967293.
func Processing(P, slot int64, Ql *Tql, Ql2 *Tql2, Tsig *int32) int32 {
	return int32(call(processing, uintptr(P), uintptr(slot), uintptr(unsafe.Pointer(&Ql[0])),
		uintptr(unsafe.Pointer(&Ql2[0])), uintptr(unsafe.Pointer(Tsig))))
}

func CVO(P int64, H int32) { call(cvo, uintptr(P), uintptr(uint32(H))) }

func FW(shown *int32) { call(fw, 0, uintptr(unsafe.Pointer(shown))) }
