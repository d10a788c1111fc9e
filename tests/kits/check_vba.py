"""The VBA kit's Declare lines and arrays against include/quillarn.h.

No VBA runs here, so this is what keeps the kit true: each of the header's
functions has one `Declare PtrSafe Function` with the same name as Alias, the
same arguments in the same order, each ByRef or ByVal and Long, LongLong,
LongPtr or Double as the C type asks; every `(1 To N) As T` array one of the
header's. Every module has CRLF line ends and its name in its first line (the
editor's import needs both); the DLL is loaded by its full path, never by
widening the process's DLL search; the Excel example reads its sheet once,
releases on any error and on Ctrl+Break, and survives a cancelled close. (The codes are written by bindings/generate_constants.py.)
The Declares are read as 64-bit Office compiles them; as 32-bit Office does
(the other branch of each #If Win64), no 64-bit-only type (LongLong, CLngLng,
the ^ suffix) may remain, and every call must still be declared, so the
project compiles there and QuillarnLoad can say 64-bit Office is needed. Then
it breaks the kit on purpose (a ByVal made ByRef, a width changed, two
arguments swapped, a LongLong taken out of its #If Win64) and fails unless
every such change is caught.
    usage: check_vba.py HEADER VBA_KIT_DIR
"""
import re
import sys
from pathlib import Path

header, kit = Path(sys.argv[1]), Path(sys.argv[2])
text = header.read_text()

# ---- What the header says ----------------------------------------------------

functions = {}
for ret, name, params in re.findall(r"^QUILLARN_API (\w+) (\w+)\(([^;]*)\);", text, re.M):
    args = []
    for p in " ".join(params.split()).split(","):
        m = re.fullmatch(r"\s*(?:const )?(\w+) *(\*?) *(\w+)\s*", p)
        if m is None:
            sys.exit(f"{header}: cannot read the parameter '{p}' of {name}")
        args.append((m[1], m[2] == "*", m[3]))
    functions[name] = (ret, args)
if sorted(functions) != ["CVO", "FW", "FZPO", "Processing"]:
    sys.exit(f"{header}: found the functions {sorted(functions)}; has its form changed?")

arrays = {(int(n), {"int32_t": "Long", "double": "Double"}[t]): name
          for t, name, n in re.findall(r"typedef (int32_t|double) (\w+)\[(\d+)\];", text)}
if len(arrays) != 3:
    sys.exit(f"{header}: found only the arrays {sorted(arrays.values())}; has its form changed?")

# Addresses FZPO handed out go back by value: the status word's (P) and the slot's.
ADDRESSES = {("Processing", "Fs"), ("Processing", "L")}
BY_REFERENCE = {"int32_t": "Long", "int64_t": "LongLong", "double": "Double"}
BY_VALUE = {"int32_t": "Long", "int64_t": "LongLong", "uint64_t": "LongLong", "double": "Double"}


def wanted(function, ctype, pointer, name):
    if pointer and (ctype == "void" or (function, name) in ADDRESSES):
        return ("ByVal", "LongPtr")
    return ("ByRef", BY_REFERENCE[ctype]) if pointer else ("ByVal", BY_VALUE[ctype])


# ---- What the kit says -------------------------------------------------------

DECLARE = re.compile(r'^Public Declare PtrSafe Function (\w+) Lib "([^"]+)" Alias "(\w+)" \((.*)\) As (\w+)\s*$', re.M)


DECLARATION = re.compile(r"^[ \t]*(?:Dim|Private|Public|Static|ReDim(?: Preserve)?)[ \t]+(.*)$", re.M)

DIRECTIVE = re.compile(r"[ \t]*#(If|ElseIf|Else|End If)\b(.*)")


def view(src, win64):
    """The module as 64-bit (win64) or 32-bit Office compiles it: the branch of
    each #If Win64 / #If Not Win64 the other one takes left out, with the
    directives themselves. Branches on anything else are kept, as both."""
    out, stack = [], []  # stack: (this branch taken, an #If on Win64)
    for line in src.split("\n"):
        m = DIRECTIVE.fullmatch(line.rstrip("\r"))
        if m is None:
            if all(taken for taken, _ in stack):
                out.append(line)
            continue
        cond = m[2].strip()
        if m[1] == "If":
            on = re.fullmatch(r"(Not )?Win64 Then", cond)
            stack.append(((on[1] is None) == win64 if on else True, bool(on)))
        elif m[1] == "Else" and stack:
            taken, on = stack.pop()
            stack.append((not taken if on else True, on))
        elif m[1] == "End If" and stack:
            stack.pop()
    return "\n".join(out)


SIXTY_FOUR_ONLY = re.compile(r"\b(LongLong|CLngLng)\b|[0-9A-Fa-f]\^(?!\s*[\w(])")


def problems(files):
    """Everything in the kit that disagrees with the header, one line each."""
    out = []
    main = view(files["Quillarn.bas"], win64=True)
    declares = {}
    for m in DECLARE.finditer(main):
        if m[1] in declares:
            out.append(f"{m[1]}: declared twice for 64-bit Office")
        declares[m[1]] = m
    for name, (ret, args) in functions.items():
        m = declares.get(name)
        if m is None:
            out.append(f"{name}: no Declare PtrSafe Function line")
            continue
        if m[2] != "Quillarn_1_0.dll" or m[3] != name:
            out.append(f'{name}: Lib "{m[2]}" Alias "{m[3]}", want Lib "Quillarn_1_0.dll" Alias "{name}"')
        if m[5] != BY_VALUE[ret]:
            out.append(f"{name}: returns As {m[5]}, the header's {ret} is As {BY_VALUE[ret]}")
        got = [a.strip() for a in m[4].split(",")]
        if len(got) != len(args):
            out.append(f"{name}: {len(got)} arguments, the header has {len(args)}")
            continue
        for i, (g, (ctype, pointer, pname)) in enumerate(zip(got, args), 1):
            passing, vtype = wanted(name, ctype, pointer, pname)
            want = f"{passing} {pname} As {vtype}"
            if g != want:
                out.append(f"{name} argument {i}: '{g}', want '{want}' (the header's {ctype}{' *' if pointer else ''} {pname})")
    extra = sorted(set(declares) - set(functions))
    if extra:
        out.append(f"Declares the header does not have: {extra}")
    seen = set()
    for file, src in files.items():
        # Any other form of bounds (Ql(36), Ql(0 To 36)) is a different array:
        # the library writes element 37 wherever the first one is.
        for line in DECLARATION.findall(src):
            for name, bounds, t in re.findall(r"(\w+)\(([^()]*)\) As (\w+)", line):
                if t in ("Long", "Double") and not re.fullmatch(r"1 To \d+", bounds.strip()):
                    out.append(f"{file}: {name}({bounds}) As {t}: the kit's arrays are declared (1 To N)")
        for name, n, t in re.findall(r"(\w+)\(1 To (\d+)\) As (\w+)", src):
            if (int(n), t) not in arrays:
                out.append(f"{file}: {name}(1 To {n}) As {t} is none of the header's arrays "
                           f"({', '.join(f'{v}: (1 To {k[0]}) As {k[1]}' for k, v in arrays.items())})")
            seen.add((int(n), t))
    for k, v in arrays.items():
        if k not in seen:
            out.append(f"no array for {v} (1 To {k[0]}) As {k[1]} in the kit")
    out += office32_problems(files)
    return out


def office32_problems(files):
    """What keeps 32-bit Office from compiling the project."""
    out = []
    for file, src in files.items():
        for n, line in enumerate(code_lines(view(src, win64=False)), 1):
            m = SIXTY_FOUR_ONLY.search(line)
            if m:
                out.append(f"{file}: {m[0]!r} outside #If Win64, a compile error in 32-bit Office: {line.strip()}")
    declared = {m[1] for m in DECLARE.finditer(view(files["Quillarn.bas"], win64=False))}
    for name in sorted(set(functions) - declared):
        out.append(f"{name}: not declared for 32-bit Office, where calling modules then do not compile")
    return out


files = {p.name: p.read_text() for p in sorted(kit.glob("*.bas"))}
if "Quillarn.bas" not in files:
    sys.exit(f"{kit}: no Quillarn.bas")


def file_problems(path):
    """What keeps the editor's File > Import from reading the module: it wants
    CRLF line ends, and the module's name in its first line."""
    out = []
    data = path.read_bytes()
    lines = data.split(b"\n")
    bare = [i for i, line in enumerate(lines[:-1], 1) if not line.endswith(b"\r")]
    if bare:
        out.append(f"{path.name}: {len(bare)} line(s) end in LF alone (first: line {bare[0]}); the VBA editor "
                   "imports CRLF only (.gitattributes: *.bas text eol=crlf)")
    if lines[-1]:
        out.append(f"{path.name}: the last line has no line end")
    if b"\r" in data.replace(b"\r\n", b""):
        out.append(f"{path.name}: a CR stands alone")
    first = lines[0].rstrip(b"\r")
    if first != f'Attribute VB_Name = "{path.stem}"'.encode():
        out.append(f"{path.name}: the first line is {first[:60]!r}, want 'Attribute VB_Name = \"{path.stem}\"'")
    return out


def code_lines(src):
    """Each line without its comment (a ' outside a string starts one)."""
    out = []
    for line in src.splitlines():
        in_string = False
        for i, c in enumerate(line):
            if c == '"':
                in_string = not in_string
            elif c == "'" and not in_string:
                line = line[:i]
                break
        out.append(line.rstrip())
    return out


def procedure(src, header):
    """The code lines of the procedure whose first line matches header, or None."""
    lines = code_lines(src)
    for i, line in enumerate(lines):
        if re.fullmatch(header, line.strip()):
            body = []
            for rest in lines[i + 1:]:
                if re.fullmatch(r"\s*End (Sub|Function)", rest):
                    return body
                body.append(rest.strip())
    return None


def usage_problems(files):
    """How the kit loads the DLL and how the example holds on to its attach."""
    out = []
    for name, src in files.items():
        for call in ("SetDllDirectory", "AddDllDirectory", "SetDefaultDllDirectories"):
            if call in "\n".join(code_lines(src)):
                out.append(f"{name}: {call} changes where the whole Office process loads every DLL from; "
                           "load the DLL by its full path instead (QuillarnLoad)")
    load = procedure(files["Quillarn.bas"], r"Public Function QuillarnLoad\(ByVal Folder As String\) As String")
    if load is None:
        out.append("Quillarn.bas: no Public Function QuillarnLoad(ByVal Folder As String) As String")
    else:
        body = "\n".join(load)
        if not re.search(r'FullPath = Folder & "\\" & DllName\n(.*\n)*.*LoadLibraryW\(StrPtr\(FullPath\)\)', body):
            out.append("QuillarnLoad: does not call LoadLibraryW with the DLL's full path in Folder")
        if 'InStr(Folder, "://")' not in body:
            out.append("QuillarnLoad: a web address (a workbook on OneDrive or SharePoint) is not detected")
        if "#If Not Win64 Then" not in body:
            out.append("QuillarnLoad: a 32-bit Office (error 48) is not explained")
        # Loaded once: each LoadLibraryW adds a reference nothing ever frees.
        first = next((i for i, line in enumerate(load) if "LoadLibraryW(" in line), len(load))
        if "If GetModuleHandleW(StrPtr(DllName)) <> 0 Then Exit Function" not in load[:first]:
            out.append("QuillarnLoad: loads the DLL again at every call (no already-loaded check before LoadLibraryW)")
    for name, src in files.items():
        lines = code_lines(src)
        attach = next((i for i, line in enumerate(lines) if "FZPO(" in line and "Declare" not in line), None)
        if name != "Quillarn.bas" and attach is not None and \
                not any("QuillarnLoad(ThisWorkbook.Path)" in line for line in lines[:attach]):
            out.append(f"{name}: attaches before loading the DLL with QuillarnLoad")
    excel = files.get("QuillarnExcel.bas")
    if excel is None:
        return out + ["no QuillarnExcel.bas"]
    start = procedure(excel, r"Public Sub QuillarnStart\(\)") or []
    attach = next((i for i, line in enumerate(start) if "FZPO(" in line), len(start))
    before = start[:attach]
    if "Application.EnableCancelKey = xlErrorHandler" not in before:
        out.append("QuillarnStart: Ctrl+Break is not turned into an error before the attach (EnableCancelKey)")
    handler = next((line.split()[-1] for line in before if line.startswith("On Error GoTo ")), None)
    if handler is None or f"{handler}:" not in start:
        out.append("QuillarnStart: no On Error handler set before the attach")
    else:
        after = start[start.index(f"{handler}:") + 1:]
        resumed = next((line.split()[-1] for line in after if line.startswith("Resume ")), None)
        tail = start[start.index(f"{resumed}:"):] if resumed and f"{resumed}:" in start else after
        if not any(line in ("QuillarnStop", "QuillarnRelease") for line in tail):
            out.append(f"QuillarnStart: the handler {handler} does not release")
    sheets = [line for line in code_lines(excel) if "ActiveSheet" in line]
    if len(sheets) != 1 or not re.fullmatch(r"\s*Set \w+ = ActiveSheet", sheets[0]) or sheets[0].strip() not in before:
        out.append(f"QuillarnExcel.bas: ActiveSheet is read other than once, before the attach, into a variable: {sheets}")
    stop = procedure(excel, r"Public Sub QuillarnStop\(\)") or []
    # Released once: a second CVO of the same view unmaps whatever is there now.
    guard = stop.index("If Attached Then") if "If Attached Then" in stop else None
    cvo = [i for i, line in enumerate(stop) if line.startswith("CVO ")]
    if guard is None or len(cvo) != 1 or "Attached = False" not in stop[guard + 1:cvo[0]]:
        out.append("QuillarnStop: may release again at a second call (CVO not guarded by Attached, "
                   "cleared before the release)")
    close = procedure(excel, r"Public Function QuillarnBeforeClose\(ByVal Book As Workbook\) As Boolean")
    if close is None:
        out.append("QuillarnExcel.bas: no Public Function QuillarnBeforeClose(ByVal Book As Workbook) As Boolean")
    else:
        cancel = close.index("Case vbCancel") if "Case vbCancel" in close else None
        if cancel is None or close[cancel + 1] != "Exit Function" or "QuillarnStop" not in close[cancel:]:
            out.append("QuillarnBeforeClose: a cancelled save does not keep the workbook attached")
    return out


failures = ([p for path in sorted(kit.glob("*.bas")) for p in file_problems(path)] + problems(files) +
            usage_problems(files))
for f in failures:
    print(f"FAIL {f}")
if not failures:
    print(f"ok   {len(functions)} Declares and {len(arrays)} arrays match {header.name}")

# ---- The check must catch a kit broken on purpose ----------------------------


def mutants(src):
    """(what, broken source) for every single change a wrong declaration could be."""
    win64 = view(src, win64=True)
    for m in DECLARE.finditer(src):
        if m[0] not in win64:  # 32-bit Office's line: never called there
            continue
        line, start = m[0], m.start()
        for word, other in (("ByVal", "ByRef"), ("ByRef", "ByVal"), ("As LongLong", "As Long"), ("As Long,", "As LongLong,"),
                            ("As Double", "As Single"), ("As LongPtr", "As Long")):
            for at in [i.start() for i in re.finditer(re.escape(word), line)]:
                changed = line[:at] + other + line[at + len(word):]
                yield f"{m[1]}: {word} -> {other} at column {at}", src[:start] + changed + src[start + len(line):]
        args = m[4].split(", ")
        for i in range(len(args) - 1):
            swapped = args[:i] + [args[i + 1], args[i]] + args[i + 2:]
            yield f"{m[1]}: arguments {i + 1} and {i + 2} swapped", src.replace(m[4], ", ".join(swapped), 1)


def array_mutants(files):
    """(what, broken files) for every kit array declared one element short, either way."""
    for file, src in files.items():
        for m in re.finditer(r"(?m)^([ \t]*(?:Dim|Private)[ \t]+\w+)\(1 To (\d+)\)", src):
            n = int(m[2])
            for bounds in (f"{n - 1}", f"1 To {n - 1}"):
                broken = src[:m.start()] + f"{m[1]}({bounds})" + src[m.end():]
                yield f"{file}: {m[0].strip()} -> ({bounds})", {**files, file: broken}


def unguarded(files):
    """(what, broken files) for every #If Win64 block replaced by its 64-bit branch alone."""
    for file, src in files.items():
        lines = src.split("\n")
        for i, line in enumerate(lines):
            if line.strip() != "#If Win64 Then":
                continue
            depth, end, other = 0, None, None
            for j in range(i + 1, len(lines)):
                d = DIRECTIVE.fullmatch(lines[j].rstrip("\r"))
                if d and d[1] == "If":
                    depth += 1
                elif d and d[1] == "End If":
                    if depth == 0:
                        end = j
                        break
                    depth -= 1
                elif d and d[1] == "Else" and depth == 0:
                    other = j
            if end is None:
                continue
            kept = lines[i + 1:other if other is not None else end]
            if not any(SIXTY_FOUR_ONLY.search(k) for k in code_lines("\n".join(kept))):
                continue
            yield f"{file}: the #If Win64 at line {i + 1} taken away", \
                {**files, file: "\n".join(lines[:i] + kept + lines[end + 1:])}


def dropped(files):
    """(what, broken files) for each line whose loss would load or release twice."""
    for file, line in (("Quillarn.bas", "    If GetModuleHandleW(StrPtr(DllName)) <> 0 Then Exit Function\n"),
                       ("QuillarnExcel.bas", "        Attached = False\n")):
        if line in files[file]:
            yield f"{file}: {line.strip()!r} removed", {**files, file: files[file].replace(line, "", 1)}


uncaught = 0
tried = 0
for what, broken_files in [*unguarded(files), *dropped(files)]:
    tried += 1
    if not problems(broken_files) + usage_problems(broken_files):
        print(f"FAIL not caught: {what}")
        uncaught += 1
for what, broken_files in array_mutants(files):
    tried += 1
    if not problems(broken_files):
        print(f"FAIL not caught: {what}")
        uncaught += 1
for what, broken in mutants(files["Quillarn.bas"]):
    tried += 1
    if not problems({**files, "Quillarn.bas": broken}):
        print(f"FAIL not caught: {what}")
        uncaught += 1
if tried < 20:
    print(f"FAIL only {tried} broken kits tried; has the Declare form changed?")
    uncaught += 1
elif not uncaught:
    print(f"ok   all {tried} kits broken on purpose are caught (every ByVal made ByRef among them)")
sys.exit(1 if failures or uncaught else 0)
