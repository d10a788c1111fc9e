// A host in Go with no kit, declared from the reference: attaches with up to
// ten parameters, prints each group as it arrives and releases, with the C
// host's lines and exit codes.
//
//	quillarn-host-go [--groups N] [--timeout MS] [--no-notice] [P1 ... P10]
package main

import (
	"fmt"
	"os"
	"strconv"
	"strings"
	"time"
)

const (
	attachVerified = 24
	notFound       = 4294901775 // FZPO's result: upper 32 bits zero
	groupReceived  = 88
)

// The arrays as the library writes them: 32-bit integers and doubles.
type (
	Pmasint [11]int32
	Tql     [37]int32
	Tql2    [10]float64
)

// What the two failures of an attach mean, and what to do next.
const (
	startIt    = ": start quillarn-companion, and wait for it with quillarn-inspect --wait"
	whyRefused = "the message box named the cause (Error QL001: no block to open, QL002: the block cannot be mapped, " +
		"QL003: the block is full); quillarn-inspect --check says which, and what to do"
)

func usage(why string) {
	fmt.Fprintf(os.Stderr, "quillarn-host-go: %s (usage: quillarn-host-go [--groups N] [--timeout MS] [--no-notice] [P1 ... P10])\n", why)
	os.Exit(64)
}

func main() {
	groups, timeout, noNotice := int64(6), int64(10000), false
	var F Pmasint
	n := 0
	args := os.Args[1:]
	for i := 0; i < len(args); i++ {
		a := args[i]
		switch {
		case a == "--no-notice":
			noNotice = true
		case a == "--groups" || a == "--timeout":
			if i+1 == len(args) {
				usage(a + " needs a value")
			}
			i++
			v, err := strconv.ParseInt(args[i], 10, 32)
			if err != nil || v < 0 {
				usage(a + ": '" + args[i] + "' is not a whole number from 0 to 2147483647")
			}
			if a == "--groups" {
				groups = v
			} else {
				timeout = v
			}
		case strings.HasPrefix(a, "--"):
			usage("unknown option '" + a + "'")
		default:
			v, err := strconv.ParseInt(a, 10, 32)
			if err != nil || n == 10 {
				usage("parameter " + strconv.Itoa(n+1) + ": '" + a + "' is not a 32-bit whole number, or more than 10")
			}
			F[n] = int32(v)
			n++
		}
	}

	var H, T int32 = 0, -1
	var P int64
	slot := FZPO(&H, &P, &F, &T)
	if slot == notFound {
		if noNotice {
			fmt.Printf("host: the companion is not running (T=%d); no notice (--no-notice)%s\n", T, startIt)
			os.Exit(2)
		}
		var shown int32
		FW(&shown)
		fmt.Printf("host: the companion is not running (T=%d); FW shown, P=%d%s\n", T, shown, startIt)
		os.Exit(2)
	}
	if slot == 0 {
		fmt.Println("host: attach failed: " + whyRefused)
		os.Exit(3)
	}
	verified := " (not verified)"
	if T == attachVerified {
		verified = " (verified)"
	}
	fmt.Printf("host: attached, T=%d%s\n", T, verified)

	var Ql Tql
	var Ql2 Tql2
	var Tsig int32
	received := int64(0)
	deadline := time.Now().Add(time.Duration(timeout) * time.Millisecond)
	for received < groups && time.Now().Before(deadline) {
		status := Processing(P, slot, &Ql, &Ql2, &Tsig)
		for g := 1; g <= 3; g++ {
			if Ql[30+g] != groupReceived { // element 31+g
				continue
			}
			Ql[30+g] = 0 // ours to reset: the library only sets it
			i, d := Ql[10*(g-1):], Ql2[3*(g-1):]
			fmt.Printf("host: group %d: integers %d %d %d %d decimals %.2f %.2f info %d %d status %d (Ql(37)=%d Tsig=%d)\n",
				g, i[0], i[1], i[2], i[3], d[0], d[1], Ql[34], Ql[35], status, Ql[36], Tsig)
			received++
		}
		time.Sleep(time.Millisecond) // a real host does its own work here
	}
	CVO(P, H)
	fmt.Printf("host: %d group(s) received, released\n", received)
	if received < groups {
		os.Exit(1)
	}
}
