"""Writes the constants block of every binding from include/quillarn.h.

The header is the only place a code, the version or an array size is written:
each binding carries it between a BEGIN GENERATED and an END GENERATED line,
rewritten here. The files stay committed so that a kit works from the source
tree; the test kit_constants_generated runs this with --check and fails on any
difference, so a header changed without rerunning this cannot pass.
    usage: generate_constants.py [--check] HEADER BINDINGS_DIR
"""
import difflib
import re
import sys
from pathlib import Path

BEGIN = "BEGIN GENERATED from include/quillarn.h by bindings/generate_constants.py: do not edit"
END = "END GENERATED"


def read_header(text):
    """(codes, arrays): codes as (name, kind, value, comment) with kind 32, 64 or "string";
    arrays as (name, element type, length, comment)."""
    codes = []
    lines = text.splitlines()
    for i, line in enumerate(lines):
        m = re.match(r"#define QUILLARN_(\w+) +(.+?)\s*(?:/\*\s*(.*?)\s*\*/)?\s*$", line)
        if not m or (m[1].startswith("VERSION_") and m[1] != "VERSION_STRING"):
            continue
        name, value, comment = m[1], m[2], m[3] or ""
        if not comment and i > 0 and lines[i - 1].rstrip().endswith("*/"):
            # A code whose comment stands above it: its first sentence.
            j = i - 1
            while not lines[j].lstrip().startswith("/*"):
                j -= 1
            block = " ".join(l.strip(" /*") for l in lines[j:i])
            comment = block.split(". ")[0].rstrip(".")
        if value.startswith('"'):
            codes.append((name, "string", value.strip('"'), comment))
        else:
            literal = re.findall(r"0[xX][0-9A-Fa-f]+|\d+", value)[-1]
            codes.append((name, 64 if "int64_t" in value else 32, int(literal, 0), comment))
    arrays = [(name, t, int(n), comment.strip()) for t, name, n, comment in
              re.findall(r"^typedef (int32_t|double) (\w+)\[(\d+)\];\s*/\*(.*?)\*/", text, re.M)]
    if len(codes) < 8 or len(arrays) != 3:
        sys.exit(f"found only {[c[0] for c in codes]} and {[a[0] for a in arrays]}; has the header's form changed?")
    return codes, arrays


def aligned(rows, note, widest=96):
    """Each (code, comment) row with its comment in one column, or on a line of its
    own above the code where the two would run past the widest column."""
    short = [(code, comment) for code, comment in rows if len(code) + len(note(comment)) + 2 <= widest]
    width = max(len(code) for code, comment in short) + 2
    out = []
    for code, comment in rows:
        if not comment:
            out.append(code)
        elif len(code) + len(note(comment)) + 2 > widest or width + len(note(comment)) > widest:
            out += [note(comment), code]
        else:
            out.append(f"{code:<{width}}{note(comment)}")
    return out


def fortran(codes, arrays):
    kind = {32: "integer(c_int32_t)", 64: "integer(c_int64_t)"}
    rows = []
    for name, t, value, comment in codes:
        if t == "string":
            rows.append((f"character(len=*), parameter, public :: QUILLARN_{name} = '{value}'", comment))
        else:
            suffix = "_c_int64_t" if t == 64 else ""
            rows.append((f"{kind[t]}, parameter, public :: QUILLARN_{name} = {value}{suffix}", comment))
    for name, t, n, comment in arrays:
        rows.append((f"integer, parameter, public :: QUILLARN_{name.upper()}_SIZE = {n}", comment))
    return "  ", "! ", "", aligned(rows, lambda c: f"! {c}", widest=130)  # free form: 132 columns


def pascal(codes, arrays):
    rows = []
    for name, t, value, comment in codes:
        v = f"'{value}'" if t == "string" else f"Int{t}({value})"
        rows.append((f"QUILLARN_{name} = {v};", comment))
    types = [(f"{name} = array[1..{n}] of {'Int32' if t == 'int32_t' else 'Double'};", comment)
             for name, t, n, comment in arrays]
    # A const section, then the arrays' type section.
    body = ["  " + l for l in aligned(rows, lambda c: "{ " + c + " }")] + ["", "type"] + \
        ["  " + l for l in aligned(types, lambda c: "{ " + c + " }")]
    return "", "{ ", " }", body


def python(codes, arrays):
    rows = []
    for name, t, value, comment in codes:
        rows.append((f'{name} = "{value}"' if t == "string" else f"{name} = {value}", comment))
    for name, t, n, comment in arrays:
        rows.append((f"{name} = ctypes.c_{'int32' if t == 'int32_t' else 'double'} * {n}", comment))
    return "", "# ", "", aligned(rows, lambda c: f"# {c}")


def csharp(codes, arrays):
    ctype = {32: "int", 64: "long", "string": "string"}
    rows = []
    for name, t, value, comment in codes:
        v = f'"{value}"' if t == "string" else str(value)
        rows.append((f"public const {ctype[t]} {name} = {v};", comment))
    for name, t, n, comment in arrays:
        rows.append((f"public const int {name}Length = {n};", comment))
    return "        ", "// ", "", aligned(rows, lambda c: f"// {c}")


def vba(codes, arrays):
    vtype = {32: "Long", 64: "LongLong", "string": "String"}
    rows = []
    for name, t, value, comment in codes:
        v = f'"{value}"' if t == "string" else f"{value}{'^' if t == 64 else ''}"
        rows.append((f"Public Const QUILLARN_{name} As {vtype[t]} = {v}", comment))
    out = []
    for line in aligned(rows, lambda c: f"' {c}"):
        # 32-bit VBA has no LongLong and no ^: there the project must still
        # compile, so that QuillarnLoad can say 64-bit Office is needed.
        m = re.match(r"Public Const (\w+) As LongLong = (\d+)\^", line)
        if m:
            out += ["#If Win64 Then", line, "#Else",
                    f"Public Const {m[1]} As Currency = {m[2]}  ' 32-bit Office: never passed to the DLL", "#End If"]
        else:
            out.append(line)
    return "", "' ", "", out


KITS = {
    "fortran/quillarn.f90": fortran,
    "pascal/Quillarn.pas": pascal,
    "python/quillarn/raw.py": python,
    "csharp/Quillarn.cs": csharp,
    "vba/Quillarn.bas": vba,
}


def regenerate(source, block):
    indent, opening, closing, body = block
    begin, end = f"{opening}{BEGIN}{closing}", f"{opening}{END}{closing}"
    lines = source.split("\n")
    starts = [i for i, l in enumerate(lines) if l.strip() == begin]
    ends = [i for i, l in enumerate(lines) if l.strip() == end]
    if len(starts) != 1 or len(ends) != 1 or ends[0] < starts[0]:
        raise ValueError(f"wants exactly one '{begin}' line and one '{end}' line after it")
    new = [indent + begin] + [(indent + l).rstrip() for l in body] + [indent + end]
    return "\n".join(lines[:starts[0]] + new + lines[ends[0] + 1:])


def main(argv):
    check = argv[:1] == ["--check"]
    if check:
        argv = argv[1:]
    if len(argv) != 2:
        sys.exit(__doc__.split("usage: ")[1].strip())
    header, bindings = Path(argv[0]), Path(argv[1])
    codes, arrays = read_header(header.read_text())
    stale = 0
    for file, kit in KITS.items():
        path = bindings / file
        old = path.read_text()
        try:
            new = regenerate(old, kit(codes, arrays))
        except ValueError as e:
            print(f"FAIL {file}: {e}")
            stale += 1
            continue
        if new == old:
            print(f"ok   {file}")
        elif check:
            print(f"FAIL {file} differs from what {header.name} gives (run bindings/generate_constants.py):")
            sys.stdout.writelines(difflib.unified_diff(old.splitlines(True), new.splitlines(True), file, file + " (generated)"))
            stale += 1
        else:
            # VBA modules keep the CRLF line ends the editor's import needs.
            path.write_text(new, newline="\r\n" if path.suffix == ".bas" else None)
            print(f"wrote {file}")
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
