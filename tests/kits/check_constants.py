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


def declared(src, ints, strings, arrays):
    """Codes (with the width of their type), strings and array lengths, by the kit's own patterns."""
    found = {m["name"]: (WIDTH[m["kind"]], int(m["value"])) for m in re.finditer(ints, src, re.M)}
    found.update({m["name"]: ("string", m["value"]) for m in re.finditer(strings, src, re.M)})
    array = {ARRAY.get(m["name"], m["name"]): int(m["n"]) for m in re.finditer(arrays, src, re.M)}
    return found, array


ARRAY = {"PMASINT": "Pmasint", "TQL": "Tql", "TQL2": "Tql2"}  # Fortran's size constants
PATTERNS = {
    "fortran": ("fortran/quillarn.f90",
                r"integer\((?P<kind>\w+)\), parameter, public :: QUILLARN_(?P<name>\w+) = (?P<value>\d+)",
                r"character\(len=\*\), parameter, public :: QUILLARN_(?P<name>\w+) = '(?P<value>[^']*)'",
                r"integer, parameter, public :: QUILLARN_(?P<name>\w+)_SIZE = (?P<n>\d+)"),
    "pascal": ("pascal/Quillarn.pas",
               r"^\s*QUILLARN_(?P<name>\w+) = (?P<kind>\w+)\((?P<value>\d+)\);",
               r"^\s*QUILLARN_(?P<name>\w+) = '(?P<value>[^']*)';",
               r"^\s*(?P<name>\w+) = array\[1\.\.(?P<n>\d+)\] of \w+;"),
    "csharp": ("csharp/Quillarn.cs",
               r"public const (?P<kind>int|long) (?P<name>\w+) = (?P<value>\d+);",
               r'public const string (?P<name>\w+) = "(?P<value>[^"]*)";',
               r"public const int (?P<name>\w+)Length = (?P<n>\d+);"),
}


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


kits = {kit: (lambda f=f, p=p: declared((bindings / f).read_text(), *p)) for kit, (f, *p) in PATTERNS.items()}
kits["python"] = lambda: python(bindings / "python")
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
