#!/usr/bin/python3
"""Reads back from the release archives the properties a distribution checks:
the Windows binaries' PE flags, debug entry, version resource, manifest and
signature; the Linux binaries' hardening and symbol versions; and every
archive member's mode and timestamp. Each failing property is named.
    usage: release_properties.py DIST [--cert FILE]"""
import argparse
import datetime
import os
import re
import stat
import subprocess
import sys
import tarfile
import tempfile
import zipfile

import pefile

failures = []


def expect(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def archive_names(dist):
    names = [line.split()[1] for line in open(os.path.join(dist, "SHA256SUMS"))]
    pick = lambda suffix: next(n for n in names if n.endswith(suffix))
    return names, pick("-win64.zip"), pick("-linux-x86_64.tar.gz")


def epoch_of(dist):
    """SOURCE_DATE_EPOCH, as BUILDINFO in the Linux archive states it."""
    _, _, linux = archive_names(dist)
    with tarfile.open(os.path.join(dist, linux)) as tar:
        member = next((m for m in tar.getmembers() if m.name.endswith("/share/doc/Quillarn/BUILDINFO")), None)
        expect(member is not None, f"{linux}: a BUILDINFO")
        if member is None:  # the release folder's own time stands in
            return tar.getmembers()[0].mtime
        text = tar.extractfile(member).read().decode()
    return int(re.search(r"^SOURCE_DATE_EPOCH: (\d+)$", text, re.M).group(1))


def check_members(dist, epoch):
    """Every member: the commit's timestamp, 755 for folders and programs, 644 for the rest."""
    names, _, _ = archive_names(dist)
    for name in names:
        path = os.path.join(dist, name)
        bad = []
        if name.endswith((".zip", ".nupkg")):
            want = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).timetuple()[:6]
            with zipfile.ZipFile(path) as z:
                for info in z.infolist():
                    mode = info.external_attr >> 16
                    time = tuple(info.date_time)
                    # DOS times have two-second steps.
                    if time[:5] != want[:5] or abs(time[5] - want[5]) > 1:
                        bad.append(f"{info.filename} at {time}")
                    if stat.S_IMODE(mode) not in (0o755, 0o644) and not stat.S_ISLNK(mode):
                        bad.append(f"{info.filename} mode {oct(mode)}")
        else:
            with tarfile.open(path) as tar:
                for m in tar.getmembers():
                    if m.mtime != epoch:
                        bad.append(f"{m.name} at {m.mtime}")
                    if not m.issym() and m.mode not in (0o755, 0o644):
                        bad.append(f"{m.name} mode {oct(m.mode)}")
                    if (m.uid, m.gid, m.uname, m.gname) != (0, 0, "", ""):
                        bad.append(f"{m.name} owned by {m.uid}:{m.gid} {m.uname}:{m.gname}")
        expect(not bad, f"{name}: every member at the commit's time, mode 755 or 644" + (f" ({bad[:5]})" if bad else ""))


def pe_strings(pe):
    table = {}
    for info in getattr(pe, "FileInfo", []) or []:
        for entry in info:
            for st in getattr(entry, "StringTable", []):
                table.update({k.decode(): v.decode() for k, v in st.entries.items()})
    return table


def pe_manifest(pe):
    for kind in getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None).entries if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") else []:
        if kind.id == 24:
            for name in kind.directory.entries:
                for lang in name.directory.entries:
                    data = lang.data.struct
                    return pe.get_data(data.OffsetToData, data.Size).decode("utf-8", "replace")
    return ""


def check_windows(root, cert):
    pes = sorted(os.path.relpath(os.path.join(top, f), root) for top, _, files in os.walk(root)
                 for f in files if f.lower().endswith((".exe", ".dll")))
    expect(any(p.endswith("Quillarn_1_0.dll") for p in pes), "Windows archive: the DLL is there")
    for rel in pes:
        path = os.path.join(root, rel)
        pe = pefile.PE(path)
        flags = pe.OPTIONAL_HEADER.DllCharacteristics
        expect(flags & 0x160 == 0x160, f"{rel}: high-entropy ASLR, dynamic base, DEP (DllCharacteristics {flags:#x})")
        expect(not pe.FILE_HEADER.Characteristics & 0x1 and pe.OPTIONAL_HEADER.DATA_DIRECTORY[5].Size > 0,
               f"{rel}: relocations kept")
        # Free Pascal's own linker writes no debug directory; its program has no debug file either.
        if "pascal" not in rel:
            codeview = [d for d in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []) if d.struct.Type == 2]
            expect(bool(codeview), f"{rel}: a CodeView debug entry")
        strings = pe_strings(pe)
        for key in ("CompanyName", "LegalCopyright", "FileVersion", "ProductName", "OriginalFilename"):
            expect(bool(strings.get(key)), f"{rel}: version resource has {key} ({strings.get(key)!r})")
        if rel.lower().endswith(".exe"):
            expect(strings.get("OriginalFilename", "").lower() == os.path.basename(rel).lower(),
                   f"{rel}: OriginalFilename is its own name")
            expect('level="asInvoker"' in pe_manifest(pe), f"{rel}: a manifest asking for asInvoker")
        if cert:
            signed = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4].Size > 0
            verified = signed and subprocess.run(
                ["osslsigncode", "verify", "-CAfile", cert, "-time", str(int(datetime.datetime.now().timestamp())),
                 "-in", path], capture_output=True).returncode == 0
            expect(verified, f"{rel}: Authenticode signature verified")
        pe.close()


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


def check_linux(root):
    lib = next(os.path.join(top, f) for top, _, files in os.walk(root) for f in files
               if re.fullmatch(r"libQuillarn_1_0\.so\.\d+\.\d+\.\d+.*", f) and not os.path.islink(os.path.join(top, f)))
    # The tools and the hosts GCC builds; the Pascal host's compiler has no such options.
    programs = [os.path.join(root, "bin", f) for f in sorted(os.listdir(os.path.join(root, "bin")))
                if "pascal" not in f and open(os.path.join(root, "bin", f), "rb").read(4) == b"\x7fELF"]
    for path in [lib] + programs:
        rel = os.path.relpath(path, root)
        dynamic = run("readelf", "-dW", path)
        expect(re.search(r"\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b", dynamic) is not None, f"{rel}: bound at start (BIND_NOW)")
        expect("GNU_RELRO" in run("readelf", "-lW", path), f"{rel}: read-only relocations (GNU_RELRO)")
        symbols = run("readelf", "--dyn-syms", "-W", path)
        expect("__stack_chk_fail" in symbols, f"{rel}: stack protector (__stack_chk_fail)")
        # libc's checked calls are C's, and show only where a call needs one: the library's
        # calls all have sizes the compiler proves, so only the C and C++ programs show them.
        if path != lib and "fortran" not in rel:
            expect(re.search(r"\b__\w+_chk\b", symbols) is not None, f"{rel}: fortified libc calls (__*_chk)")
    symbols = run("readelf", "--dyn-syms", "-W", lib)
    exported = sorted(set(re.findall(r"\bGLOBAL\s+DEFAULT\s+\d+\s+(\S+)", symbols)))
    expect(exported == ["CVO@@QUILLARN_1.0", "FW@@QUILLARN_1.0", "FZPO@@QUILLARN_1.0", "Processing@@QUILLARN_1.0"],
           f"{os.path.relpath(lib, root)}: exports the four entry points at version QUILLARN_1.0 ({exported})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dist")
    parser.add_argument("--cert", help="the certificate the Windows binaries were signed with")
    args = parser.parse_args()
    _, windows, linux = archive_names(args.dist)
    check_members(args.dist, epoch_of(args.dist))
    with tempfile.TemporaryDirectory() as work:
        with zipfile.ZipFile(os.path.join(args.dist, windows)) as z:
            z.extractall(os.path.join(work, "win"))
        with tarfile.open(os.path.join(args.dist, linux)) as tar:
            tar.extractall(os.path.join(work, "linux"))
        check_windows(os.path.join(work, "win", windows[:-4]), args.cert)
        check_linux(os.path.join(work, "linux", linux[:-7]))
    if failures:
        print(f"{len(failures)} properties do not hold")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
