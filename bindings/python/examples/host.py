#!/usr/bin/env python3
"""The example host in Python: same command line, output and exit codes as quillarn-host."""
from __future__ import annotations

import os
import sys
import time
from typing import List, NoReturn, Optional

import quillarn

PROG = "quillarn-host-python"
# What the two failures of an attach mean and what to do next, and where a
# library named alone is looked for (the system's order): as the C host says.
START_IT = ": start quillarn-companion, and wait for it with quillarn-inspect --wait"
WHY_REFUSED = ("the message box named the cause (Error QL001: no block to open, QL002: the block cannot be mapped, "
               "QL003: the block is full); quillarn-inspect --check says which, and what to do")
SEARCHED = ("looked in the program's folder, the system folder, the 16-bit system folder, the Windows folder, the "
            "current folder, then the folders on PATH: put Quillarn_1_0.dll beside the program"
            if sys.platform == "win32" else
            "looked on LD_LIBRARY_PATH, in the program's run path and in the system's library folders: "
            "set LD_LIBRARY_PATH to the folder that holds libQuillarn_1_0.so")
USAGE = f"""usage: {PROG} [--groups N] [--timeout MS] [--no-notice] [--] [P1 ... P10]
Attaches to the companion with up to ten parameters (missing ones are 0),
prints each result group as it arrives, then releases.
  --groups N    stop after N groups, 0..2147483647 (default 6)
  --timeout MS  stop after MS milliseconds, 0..2147483647 (default 10000)
  --no-notice   companion absent: show no notice (FW waits for a click)
                Error QL00x boxes still wait: run quillarn-inspect --wait first
  --help, -h    show this text;  --version  show the version
  --            end of flags; --flag=value works too; -5 is a parameter
Exit codes: 0 N groups received, 1 timeout, 2 companion absent (FW shown unless --no-notice),
3 attach failed (a message box said why), 4 library not loaded, 64 usage error."""


def usage_error(message: str) -> NoReturn:
    print(f"{PROG}: {message} (see {PROG} --help)", file=sys.stderr)
    sys.exit(64)


def quoted(text: str) -> str:
    """'text' with control and non-ASCII bytes as '?', cut to 40 bytes (the bytes that were typed)."""
    raw_bytes = os.fsencode(text)
    shown = "".join("?" if b < 0x20 or b >= 0x7F else chr(b) for b in raw_bytes[:40])
    return "'" + shown + ("..." if len(raw_bytes) > 40 else "") + "'"


def whole_number(text: str, low: int, high: int) -> Optional[int]:
    digits = text[1:] if low < 0 and text.startswith("-") else text
    if not digits or not all("0" <= c <= "9" for c in digits):  # str.isdigit takes other scripts' digits too
        return None
    value = int(text)
    return value if low <= value <= high else None


def is_flag(arg: str) -> bool:
    """Starts with '-' and no digit after it ('-5' is a parameter)."""
    return arg.startswith("-") and not (len(arg) >= 2 and "0" <= arg[1] <= "9")


def main(argv: List[str]) -> int:
    groups_wanted, timeout_ms, no_notice = 6, 10000, False
    # Help and version first: they load nothing and attach nothing.
    for arg in argv[:argv.index("--")] if "--" in argv else argv:
        if arg in ("--help", "-h"):
            print(USAGE)
            return 0
        if arg == "--version":
            print(f"{PROG} {quillarn.VERSION_STRING}")
            return 0
    params: List[int] = []
    flags_done = False
    i = 0
    while i < len(argv):
        arg = argv[i]
        if not flags_done and arg == "--":
            flags_done = True
        elif not flags_done and is_flag(arg):
            name, eq, value = arg.partition("=")
            if name == "--no-notice":
                if eq:
                    usage_error("--no-notice takes no value")
                no_notice = True
                i += 1
                continue
            if name not in ("--groups", "--timeout"):
                usage_error(f"unknown option {quoted(name)}")
            if not eq:
                if i + 1 >= len(argv) or argv[i + 1].startswith("--"):
                    usage_error(f"{name} needs a value")
                i += 1
                value = argv[i]
            v = whole_number(value, 0, 2**31 - 1)
            if v is None:
                usage_error(f"{name}: {quoted(value)} is not a whole number from 0 to 2147483647")
            if name == "--groups":
                groups_wanted = v
            else:
                timeout_ms = v
        else:
            if len(params) == 10:
                usage_error("more than 10 parameters")
            v = whole_number(arg, -2**31, 2**31 - 1)
            if v is None:
                usage_error(f"parameter {len(params) + 1}: {quoted(arg)} is not a whole number "
                            "from -2147483648 to 2147483647")
            params.append(v)
        i += 1

    try:
        quillarn.load()
    except OSError as e:
        print(f"{PROG}: cannot load {quillarn.raw.LIBRARY_NAME}: {e}; {SEARCHED}", file=sys.stderr)
        return 4
    try:
        link = quillarn.attach(params)
    except quillarn.CompanionNotFound as e:
        if no_notice:
            print(f"host: the companion is not running (T={e.T}); no notice (--no-notice){START_IT}", flush=True)
            return 2
        shown = quillarn.notify_absent()
        print(f"host: the companion is not running (T={e.T}); FW shown, P={shown}{START_IT}", flush=True)
        return 2
    except quillarn.AttachFailed:
        print(f"host: attach failed: {WHY_REFUSED}", flush=True)
        return 3
    print(f"host: attached, T={link.T}" + (" (verified)" if link.verified else " (not verified)"), flush=True)

    received = 0
    with link:
        deadline = time.monotonic() + timeout_ms / 1000.0
        while received < groups_wanted and time.monotonic() < deadline:
            g = link.poll()
            if g is not None:
                print(f"host: group {g.number}: integers {g.integers[0]} {g.integers[1]} {g.integers[2]} "
                      f"{g.integers[3]} decimals {g.decimals[0]:.2f} {g.decimals[1]:.2f} "
                      f"info {g.info[0]} {g.info[1]} status {g.status} (Ql(37)={g.flag} Tsig={g.Tsig})", flush=True)
                received += 1
            time.sleep(0.001)  # a real host does its own work here
    print(f"host: {received} group(s) received, released", flush=True)
    return 0 if received >= groups_wanted else 1


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        # Ctrl-C ends the host as it ends the others: no traceback, exit 130
        # (the attachment was released on the way out of its with block).
        sys.exit(130)
