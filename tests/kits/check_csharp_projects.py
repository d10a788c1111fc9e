"""The C# kit's two projects: the binding a library with no Main, the example
host a program of its own that references it, so adding the binding to an
application brings no second Main. No .NET SDK runs here: each project's files,
reference and copied DLL are checked against the kit and the installed layout.
    usage: check_csharp_projects.py CSHARP_KIT_DIR
"""
import posixpath
import re
import sys
import xml.etree.ElementTree as ET
from pathlib import Path, PureWindowsPath

kit = Path(sys.argv[1])
MAIN = re.compile(r"\bstatic\s+(?:async\s+)?(?:void|int|Task|Task<int>)\s+Main\s*\(")
failures = []


def project(path):
    root = ET.parse(path).getroot()
    props = {e.tag: (e.text or "").strip() for g in root.iter("PropertyGroup") for e in g}
    items = {tag: [PureWindowsPath(e.get("Include")).as_posix() for e in root.iter(tag)]
             for tag in ("Compile", "ProjectReference", "None")}
    return props, items


def mains(folder, files):
    return sum(len(MAIN.findall((folder / f).read_text())) for f in files)


lib_props, lib_items = project(kit / "Quillarn.csproj")
if lib_props.get("OutputType", "Library") != "Library":
    failures.append(f"Quillarn.csproj: OutputType {lib_props['OutputType']}, want a library")
if lib_items["Compile"] != ["Quillarn.cs"] or lib_props.get("EnableDefaultCompileItems") != "false":
    failures.append(f"Quillarn.csproj compiles {lib_items['Compile']} (default items "
                    f"{lib_props.get('EnableDefaultCompileItems', 'on')}), want Quillarn.cs alone: "
                    "the example's Host.cs lies below it")
if mains(kit, ["Quillarn.cs"]):
    failures.append("Quillarn.cs has a Main: an application that adds the binding would have two")

example = kit / "example"
ex_props, ex_items = project(example / "QuillarnHost.csproj")
if ex_props.get("OutputType") != "Exe":
    failures.append("QuillarnHost.csproj: not a program (OutputType Exe)")
missing = [f for f in ex_items["Compile"] if not (example / f).is_file()]
if missing or mains(example, ex_items["Compile"]) != 1:
    failures.append(f"QuillarnHost.csproj compiles {ex_items['Compile']} (missing {missing}), want one Main")
if "Quillarn.cs" in [posixpath.basename(f) for f in ex_items["Compile"]]:
    failures.append("QuillarnHost.csproj compiles Quillarn.cs itself instead of referencing the binding")
if [posixpath.normpath(posixpath.join("example", r)) for r in ex_items["ProjectReference"]] != ["Quillarn.csproj"]:
    failures.append(f"QuillarnHost.csproj references {ex_items['ProjectReference']}, want ..\\Quillarn.csproj")
# Installed, the kit is share/quillarn/csharp/: the DLL it copies is the package's bin\Quillarn_1_0.dll.
copied = [posixpath.normpath(posixpath.join("share/quillarn/csharp/example", n)) for n in ex_items["None"]]
if copied != ["bin/Quillarn_1_0.dll"]:
    failures.append(f"QuillarnHost.csproj copies {copied} from the package, want bin/Quillarn_1_0.dll")
for name, props in (("Quillarn.csproj", lib_props), ("QuillarnHost.csproj", ex_props)):
    if props.get("PlatformTarget") != "x64":
        failures.append(f"{name}: PlatformTarget {props.get('PlatformTarget')}, want x64 (a 64-bit DLL)")

for f in failures:
    print(f"FAIL {f}")
if not failures:
    print("ok   the binding is a library without Main; the example host references it and copies the package's DLL")
sys.exit(1 if failures else 0)
