"""The Pascal unit names its widths: Int32 and Int64 (UInt32, UInt64), never the
integer types whose width depends on the compiler, its mode or the target
(LongInt is 64 bits on some of Delphi's 64-bit targets, Integer 16 bits in
Free Pascal's fpc mode). Comments may name them.
    usage: check_pascal_widths.py FILE...
"""
import re
import sys

VAGUE = r"(?i)\b(LongInt|LongWord|Integer|Cardinal|NativeInt|NativeUInt|SmallInt|ShortInt|Word)\b"
bad = 0
for name in sys.argv[1:]:
    code = re.sub(r"\{[^}]*\}|\(\*.*?\*\)|//[^\n]*|'[^'\n]*'", " ", open(name).read(), flags=re.S)
    for line_no, line in enumerate(code.splitlines(), 1):
        for word in re.findall(VAGUE, line):
            print(f"FAIL {name}:{line_no}: {word}")
            bad = 1
if not bad:
    print(f"ok   {len(sys.argv) - 1} files use fixed widths only")
sys.exit(bad)
