"""Every kit's codes, version and array sizes against include/quillarn.h.

The header is the source: each QUILLARN_ code it defines must appear in every
binding with the same value and a type of the same width, so a code changed or
added in the header fails here until every binding follows.
    usage: check_constants.py HEADER BINDINGS_DIR
"""
import re
import sys
from pathlib import Path

header, bindings = Path(sys.argv[1]), Path(sys.argv[2])
text = header.read_text()

codes = {}
for name, value in re.findall(r"^#define QUILLARN_(\w+) +(.+?)(?:/\*.*)?$", text, re.M):
    if name.startswith("VERSION_") and name != "VERSION_STRING":
        continue
    value = value.strip()
    if value.startswith('"'):
        codes[name] = ("string", value.strip('"'))
        continue
    literal = re.findall(r"0[xX][0-9A-Fa-f]+|\d+", value)[-1]
    width = 64 if "int64_t" in value else 32
    codes[name] = (width, int(literal, 0))
sizes = {name: int(n) for _, name, n in re.findall(r"typedef (int32_t|double) (\w+)\[(\d+)\];", text)}
if len(codes) < 8 or len(sizes) != 3:
    sys.exit(f"{header}: found only {sorted(codes)} and {sorted(sizes)}; has its form changed?")

WIDTH = {"c_int32_t": 32, "c_int64_t": 64, "LongInt": 32, "Int32": 32, "Int64": 64, "int": 32, "long": 64,
         "c_int32": 32, "c_int64": 64, "c_double": "double", "Double": "double", "double": "double"}


def fortran(src):
    found = {}
    for kind, name, value in re.findall(r"integer\((\w+)\), parameter, public :: QUILLARN_(\w+) = (\d+)", src):
        found[name] = (WIDTH[kind], int(value))
    for name, value in re.findall(r"character\(len=\*\), parameter, public :: QUILLARN_(\w+) = '([^']*)'", src):
        found[name] = ("string", value)
    array = {n: int(v) for n, v in re.findall(r"integer, parameter, public :: QUILLARN_(\w+)_SIZE = (\d+)", src)}
    return found, {"Pmasint": array.get("PMASINT"), "Tql": array.get("TQL"), "Tql2": array.get("TQL2")}


def pascal(src):
    found = {}
    for name, kind, value in re.findall(r"^\s*QUILLARN_(\w+) = (\w+)\((\d+)\);", src, re.M):
        found[name] = (WIDTH[kind], int(value))
    for name, value in re.findall(r"^\s*QUILLARN_(\w+) = '([^']*)';", src, re.M):
        found[name] = ("string", value)
    array = {n: int(v) for n, v in re.findall(r"^\s*(\w+) = array\[1\.\.(\d+)\] of \w+;", src, re.M)}
    return found, array


def csharp(src):
    found = {}
    for kind, name, value in re.findall(r"public const (int|long) (\w+) = (\d+);", src):
        found[name] = (WIDTH[kind], int(value))
    for name, value in re.findall(r'public const string (\w+) = "([^"]*)";', src):
        found[name] = ("string", value)
    array = {n: int(v) for n, v in re.findall(r"public const int (\w+)Length = (\d+);", src)}
    return found, array


def python(directory):
    sys.path.insert(0, str(directory))
    import ctypes
    from quillarn import raw
    found = {}
    for name in codes:
        if hasattr(raw, name):
            v = getattr(raw, name)
            found[name] = ("string", v) if isinstance(v, str) else (64 if v > 2**31 - 1 else 32, v)
    array = {n: getattr(raw, n)._length_ for n in sizes if hasattr(raw, n)}
    # The widths the calls pass, from the declared types themselves.
    assert raw.Pmasint._type_ is ctypes.c_int32 and raw.Tql._type_ is ctypes.c_int32, "Pmasint/Tql not 32-bit"
    assert raw.Tql2._type_ is ctypes.c_double, "Tql2 not double"
    return found, array


kits = {
    "fortran": lambda: fortran((bindings / "fortran/quillarn.f90").read_text()),
    "pascal": lambda: pascal((bindings / "pascal/Quillarn.pas").read_text()),
    "python": lambda: python(bindings / "python"),
    "csharp": lambda: csharp((bindings / "csharp/Quillarn.cs").read_text()),
}
failures = 0
for kit in sys.argv[3:] or kits:
    found, array = kits[kit]()
    for name, (width, value) in codes.items():
        got = found.get(name)
        if got is None:
            print(f"FAIL {kit}: {name} missing (the header has {value})")
        elif got[1] != value:
            print(f"FAIL {kit}: {name} is {got[1]}, the header has {value}")
        elif kit != "python" and got[0] != width:
            print(f"FAIL {kit}: {name} is {got[0]}-bit, the header's is {width}-bit")
        else:
            print(f"ok   {kit}: {name} = {value}")
            continue
        failures += 1
    for name, n in sizes.items():
        if array.get(name) != n:
            print(f"FAIL {kit}: {name} has {array.get(name)} elements, the header's {n}")
            failures += 1
        else:
            print(f"ok   {kit}: {name} has {n} elements")
sys.exit(1 if failures else 0)
