#!/usr/bin/env python3
"""The Windows cases against the unpacked release ZIP, one code path on Windows
and, through Wine, on Linux.

The proof programs run beside the released DLL and tools (each must pass) and
beside each wrong DLL (its proof must fail the case that exists to catch it);
the package's DLL must carry no wrong build's switch; the ZIP's Fortran and
Pascal hosts run against the ZIP's emulator; then, on Windows only, the
toolchains users build with: a C host built with cl and link.exe against
Quillarn_1_0.lib, dumpbin and lib against the .def, the C# kit for win-x64 and
"prefer 32-bit", and the Python kit's tests with the win_amd64 wheel installed
into a fresh environment. Off Windows those are reported as needing Windows,
with the reason. Every case has a time limit; every output is kept in the
artifacts folder with a JUnit XML report (junit.xml) and a plain summary
(summary.txt).

  runner.py (--release DIR | --package ZIP|DIR) --proofs DIR [--wrong DIR]
            --artifacts DIR [--wine COMMAND] [--timeout SECONDS] [--skip PROGRAM]...

Exit codes: 0 every case passed (or needs Windows here), 1 a case failed,
2 usage error or no package found.
"""
from __future__ import annotations

import argparse
import hashlib
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
import zipfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence

PROGRAM = "runner.py"
ON_WINDOWS = os.name == "nt"
DLL = "Quillarn_1_0.dll"
WRONG_MARK = b"QUILLARN_WRONG="
SOURCE = Path(__file__).resolve().parents[2]

# Each wrong DLL, the proof program that must catch it and the case that must
# fail against it (its start). Under Wine each of these shows its fault.
WRONG = {
    "no_pause": ("windows_timing", "both paths pause the full 5 ms"),
    "no_task_modal": ("windows_boxes", "worker thread: every top-level window of the calling thread disabled"),
    "no_session0_check": ("windows_session0", "session seam:"),
    "post_refusal_ignored": ("windows_elevation", "refused post"),
}

# What quillarn-inspect --check must say in each situation a proof kept its text
# for: (file, what it must say, the test, whether Wine can produce the situation).
CHECK_TEXTS = [
    ("check-medium-filter.txt", "no step fails", lambda t: bool(t) and not re.search(r"^FAIL", t, re.M), False),
    ("check-low.txt", "the block refuses it: elevated or another user",
     lambda t: "runs elevated or as another user (Error QL001)" in t, False),
    ("check-read-write.txt", "the block admits reading and writing but not full access",
     lambda t: "admits reading and writing but not the full access hosts ask for" in t, True),
]

NEEDS_WINDOWS = {
    "msvc": "cl, link.exe, dumpbin and lib come with Visual Studio, which runs only on Windows",
    "dotnet": "the .NET SDK's win-x64 build and a 32-bit CLR run only on Windows",
    "python": "a Windows CPython loads the win_amd64 wheel's DLL; Linux's CPython cannot",
}


@dataclass
class Case:
    suite: str
    name: str
    status: str  # pass, fail, skip
    seconds: float = 0.0
    detail: str = ""
    output: str = ""


@dataclass
class Run:
    code: Optional[int]  # None when it did not start or was killed at its limit
    out: str
    timed_out: bool = False
    error: str = ""


@dataclass
class Runner:
    artifacts: Path
    wine: List[str]
    timeout: float
    cases: List[Case] = field(default_factory=list)

    def record(self, suite: str, name: str, ok: bool, detail: str = "", seconds: float = 0.0, output: str = "") -> bool:
        status = "pass" if ok else "fail"
        self.cases.append(Case(suite, name, status, seconds, "" if ok else detail, output))
        print(f"{suite}: {name}: {status}" + ("" if ok else f" ({one_line(detail)})"), flush=True)
        return ok

    def needs_windows(self, suite: str, name: str, why: str) -> None:
        self.cases.append(Case(suite, name, "skip", detail=f"needs Windows: {why}"))
        print(f"{suite}: {name}: needs Windows ({why})", flush=True)

    def command(self, exe: Path, args: Sequence[str]) -> List[str]:
        return [str(exe), *args] if ON_WINDOWS or exe.suffix.lower() != ".exe" else [*self.wine, str(exe), *args]

    def run(self, argv: Sequence[str], log: str, cwd: Optional[Path] = None, env: Optional[Dict[str, str]] = None,
            timeout: Optional[float] = None) -> Run:
        """Runs argv to its end or its time limit; its own exit code, never an earlier one's."""
        limit = timeout if timeout is not None else self.timeout
        try:
            proc = subprocess.Popen(list(argv), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    cwd=cwd, env=env, **group_options())
        except OSError as e:
            run = Run(None, "", error=f"did not start: {e}")
        else:
            try:
                out, _ = proc.communicate(timeout=limit)
                run = Run(proc.returncode, decode(out))
            except subprocess.TimeoutExpired:
                end_group(proc)
                out, _ = proc.communicate()
                run = Run(None, decode(out), timed_out=True, error=f"still running after {limit:g} s, ended")
        (self.artifacts / log).write_text(run.out + (f"\n[{run.error}]\n" if run.error else ""), encoding="utf-8")
        return run

    def start(self, argv: Sequence[str], log: str) -> subprocess.Popen:
        return subprocess.Popen(list(argv), stdout=open(self.artifacts / log, "wb"), stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, **group_options())


def one_line(text: str) -> str:
    text = " ".join(text.split())
    return text if len(text) <= 300 else text[:297] + "..."


def decode(data: Optional[bytes]) -> str:
    return (data or b"").decode("utf-8", "replace").replace("\r\n", "\n")


def group_options() -> dict:
    # Its own process group, so the whole tree ends at the limit (Wine's servers included).
    if ON_WINDOWS:
        return {"creationflags": subprocess.CREATE_NEW_PROCESS_GROUP}
    return {"start_new_session": True}


def end_group(proc: subprocess.Popen) -> None:
    if ON_WINDOWS:
        subprocess.run(["taskkill", "/T", "/F", "/PID", str(proc.pid)], capture_output=True)
    else:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()


# ---- the package ------------------------------------------------------------


def die(message: str) -> None:
    """No package to run against: a usage error (2), not a failed case."""
    print(message, file=sys.stderr)
    sys.exit(2)


def sha256(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def release_zip(release: Path) -> Path:
    """The release folder's win64 ZIP, after every file SHA256SUMS names matches."""
    sums = release / "SHA256SUMS"
    if not sums.is_file():
        die(f"{PROGRAM}: no SHA256SUMS in {release}")
    for line in sums.read_text().splitlines():
        if not line.strip():
            continue
        digest, name = line.split(maxsplit=1)
        name = name.lstrip("*")
        if sha256(release / name) != digest.lower():
            die(f"{PROGRAM}: checksum differs: {release / name}")
    zips = [p for p in release.glob("Quillarn-*-win64.zip")]
    if len(zips) != 1:
        die(f"{PROGRAM}: {release} holds {len(zips)} Quillarn-*-win64.zip, not one")
    return zips[0]


def package_root(unpacked: Path) -> Path:
    """The folder whose bin holds the DLL, wherever the archive put its top folder."""
    found = sorted({p.parent.parent for p in unpacked.rglob(DLL) if p.parent.name == "bin"})
    if len(found) != 1:
        die(f"{PROGRAM}: {unpacked} holds {len(found)} folders with bin/{DLL}, not one")
    return found[0]


def unpack(package: Path, artifacts: Path) -> Path:
    if package.is_dir():
        return package_root(package)
    into = artifacts / "package"
    if into.exists():
        shutil.rmtree(into)
    with zipfile.ZipFile(package) as z:
        for member in z.namelist():  # nothing outside the folder it is unpacked into
            target = (into / member).resolve()
            if into.resolve() not in target.parents and target != into.resolve():
                die(f"{PROGRAM}: {package} names a file outside its folder: {member}")
        z.extractall(into)
    return package_root(into)


def run_folder(runner: Runner, name: str, bin_dir: Path, proofs: Path, dll: Optional[Path]) -> Path:
    """A fresh copy of the package's bin with the proof programs, and dll in place of the library when given."""
    folder = runner.artifacts / "runs" / name
    if folder.exists():
        shutil.rmtree(folder)
    shutil.copytree(bin_dir, folder)
    for exe in proofs.glob("windows_*.exe"):
        shutil.copy2(exe, folder)
    if dll is not None:
        shutil.copy2(dll, folder / DLL)
    return folder


# ---- the cases --------------------------------------------------------------

CASE_LINE = re.compile(r"^(?P<name>[^#].*?): (?P<verdict>pass|fail|not enforced under Wine)\b")


def case_lines(out: str) -> Dict[str, str]:
    lines: Dict[str, str] = {}
    for line in out.splitlines():
        m = CASE_LINE.match(line)
        if m:
            lines[m.group("name")] = m.group("verdict")
    return lines


def proofs_against_real(runner: Runner, bin_dir: Path, proofs: Path, skip: Sequence[str]) -> Dict[str, Path]:
    folder = run_folder(runner, "real", bin_dir, proofs, None)
    env = dict(os.environ, QUILLARN_ARTIFACTS=str(runner.artifacts / "real"))
    (runner.artifacts / "real").mkdir(exist_ok=True)
    programs = sorted(folder.glob("windows_*.exe"))
    if not programs:
        runner.record("proofs", "proof programs found", False, f"no windows_*.exe in {proofs}")
    for exe in programs:
        if exe.stem in skip:
            runner.cases.append(Case("proofs", f"{exe.stem} against the released DLL", "skip",
                                     detail="left out by --skip"))
            print(f"proofs: {exe.stem} against the released DLL: left out by --skip", flush=True)
            continue
        start = time.monotonic()
        run = runner.run(runner.command(exe, []), f"{exe.stem}.txt", cwd=folder, env=env)
        summary = f"{exe.stem}: " in run.out and re.search(rf"^{exe.stem}: \d+ passed, 0 failed", run.out, re.M)
        failed = [n for n, v in case_lines(run.out).items() if v == "fail"]
        runner.record("proofs", f"{exe.stem} against the released DLL", run.code == 0 and bool(summary),
                      run.error or f"exit {run.code}, failed: {', '.join(failed) or 'none named'}",
                      time.monotonic() - start, run.out)
    return {exe.stem: exe for exe in programs}


def proofs_against_wrong(runner: Runner, bin_dir: Path, proofs: Path, wrong: Optional[Path]) -> None:
    for name, (program, must_fail) in WRONG.items():
        label = f"{program} against the wrong DLL {name}"
        dll = wrong / name / DLL if wrong is not None else None
        if dll is None or not dll.is_file():
            runner.record("wrong", label, False, f"no wrong DLL {dll}")
            continue
        folder = run_folder(runner, f"wrong-{name}", bin_dir, proofs, dll)
        out_dir = runner.artifacts / f"wrong-{name}"
        out_dir.mkdir(exist_ok=True)
        env = dict(os.environ, QUILLARN_ARTIFACTS=str(out_dir))
        start = time.monotonic()
        run = runner.run(runner.command(folder / f"{program}.exe", []), f"{program}-{name}.txt", cwd=folder, env=env)
        verdicts = case_lines(run.out)
        caught = [n for n, v in verdicts.items() if n.startswith(must_fail) and v == "fail"]
        runner.record("wrong", label + f": \"{must_fail}...\" fails", run.code == 1 and bool(caught),
                      run.error or f"exit {run.code}, the case {must_fail!r} read "
                      f"{[v for n, v in verdicts.items() if n.startswith(must_fail)] or 'nothing'}",
                      time.monotonic() - start, run.out)


def no_switch_shipped(runner: Runner, bin_dir: Path, wrong: Optional[Path]) -> None:
    shipped = (bin_dir / DLL).read_bytes()
    runner.record("package", f"the shipped {DLL} carries no wrong build's switch", WRONG_MARK not in shipped,
                  f"{bin_dir / DLL} holds {WRONG_MARK.decode()}")
    # The same test refuses each wrong DLL, so it is known to see a switch.
    for name in WRONG:
        dll = wrong / name / DLL if wrong is not None else None
        seen = dll is not None and dll.is_file() and WRONG_MARK + name.encode() in dll.read_bytes()
        runner.record("package", f"the wrong DLL {name} is told apart by its switch", seen, f"{dll} carries no mark")


def check_texts(runner: Runner) -> None:
    for file, must_say, holds, wine_can in CHECK_TEXTS:
        path = runner.artifacts / "real" / file
        if not ON_WINDOWS and not wine_can:
            runner.needs_windows("check", f"{file}: {must_say}",
                                 "Wine has no integrity levels, so this host runs at the companion's own level")
            continue
        text = path.read_text(encoding="utf-8", errors="replace") if path.is_file() else ""
        runner.record("check", f"{file}: {must_say}", holds(text),
                      f"{path}: " + (one_line(text) if text else "not written"))


def with_companion(runner: Runner, bin_dir: Path, log: str, body: Callable[[], None]) -> None:
    companion = runner.start(runner.command(bin_dir / "quillarn-companion.exe", ["--clients", "8", "--interval", "20"]),
                             log)
    try:
        runner.run(runner.command(bin_dir / "quillarn-inspect.exe", ["--wait", "10000"]), log + ".wait.txt",
                   timeout=30)
        body()
    finally:
        runner.run(runner.command(bin_dir / "quillarn-companion.exe", ["--stop"]), log + ".stop.txt", timeout=30)
        try:
            companion.wait(timeout=15)
        except subprocess.TimeoutExpired:
            end_group(companion)


def shipped_hosts(runner: Runner, bin_dir: Path) -> None:
    for lang in ("fortran", "pascal"):
        exe = bin_dir / f"quillarn-host-{lang}.exe"
        if not exe.is_file():
            runner.record("hosts", f"{lang} host from the ZIP", False, f"{exe} is not in the package")
            continue
        seen: List[Run] = []
        with_companion(runner, bin_dir, f"{lang}-companion.log", lambda: seen.append(runner.run(
            runner.command(exe, ["--groups", "3", *[str(n) for n in range(1, 11)]]), f"{lang}-run.txt",
            cwd=bin_dir, timeout=60)))
        run = seen[0]
        runner.record("hosts", f"{lang} host from the ZIP against its emulator: exit 0, three groups",
                      run.code == 0 and "3 group(s) received" in run.out, run.error or run.out, output=run.out)


# ---- Windows only: the toolchains users build with ------------------------------


def msvc(runner: Runner, root: Path, bin_dir: Path) -> None:
    vswhere = Path(os.environ.get("ProgramFiles(x86)", r"C:\Program Files (x86)")) / \
        "Microsoft Visual Studio/Installer/vswhere.exe"
    found = subprocess.run([str(vswhere), "-latest", "-products", "*", "-requires",
                            "Microsoft.VisualStudio.Component.VC.Tools.x86.x64", "-property", "installationPath"],
                           capture_output=True, text=True)
    vcvars = Path(found.stdout.strip()) / r"VC\Auxiliary\Build\vcvars64.bat"
    dump = subprocess.run(f'call "{vcvars}" >nul && set', shell=True, capture_output=True, text=True)
    env = dict(os.environ)
    for line in dump.stdout.splitlines():
        key, sep, value = line.partition("=")
        if sep:
            env[key] = value
    if not runner.record("msvc", "Visual Studio's x64 tools found", dump.returncode == 0 and "LIB" in env,
                         f"{vcvars}: {dump.stderr}"):
        return
    lib, definition = root / "lib" / "Quillarn_1_0.lib", root / "lib" / "Quillarn_1_0.def"
    app = runner.artifacts / "msvc-app"
    app.mkdir(exist_ok=True)
    cl = runner.run(["cl.exe", "/nologo", "/O2", "/W4", "/GS-", f"/I{root / 'include'}", f"/Fo{app / 'host.obj'}",
                     f"/Fe{app / 'host_msvc.exe'}", str(SOURCE / "tests/msvc/host_msvc.c"), "/link", "/entry:start",
                     "/subsystem:console", str(lib), "kernel32.lib"], "msvc-build.txt", env=env)
    if not runner.record("msvc", "cl and link.exe build the C host against Quillarn_1_0.lib", cl.code == 0, cl.out):
        return
    shutil.copy2(bin_dir / DLL, app)
    r = runner.run([str(app / "host_msvc.exe")], "msvc-absent.txt", timeout=60)
    runner.record("msvc", "MSVC host, no companion: exit 2, not found, T=0",
                  r.code == 2 and "T=0, FZPO=4294901775" in r.out, r.error or r.out)
    seen: List[Run] = []
    with_companion(runner, bin_dir, "msvc-companion.log",
                   lambda: seen.append(runner.run([str(app / "host_msvc.exe")], "msvc-attach.txt", timeout=60)))
    runner.record("msvc", "MSVC host against the emulator: three groups, released",
                  seen[0].code == 0 and "3 group(s) received, released" in seen[0].out, seen[0].out)
    wanted = sorted(m.group(1) for m in re.finditer(r"^\s+([A-Za-z_]+)", definition.read_text(), re.M))
    r = runner.run(["dumpbin.exe", "/nologo", "/exports", str(bin_dir / DLL)], "dumpbin-exports-dll.txt", env=env)
    names = sorted(m.group(1) for m in re.finditer(r"^\s+\d+\s+[0-9A-F]+\s+[0-9A-F]{8}\s+(\S+)", r.out, re.M))
    runner.record("msvc", "dumpbin /exports of the DLL: exactly the .def's names", names == wanted,
                  f"dll {names}, def {wanted}")
    r = runner.run(["dumpbin.exe", "/nologo", "/exports", str(lib)], "dumpbin-exports-lib.txt", env=env)
    implib = sorted({m.group(1) for m in re.finditer(r"^\s{2,}(\S+)\s*$", r.out, re.M)
                     if m.group(1) not in ("Exports", "ordinal", "name", "Summary")
                     and not re.match(r"^__|^\.|Quillarn_1_0", m.group(1))})
    runner.record("msvc", "dumpbin /exports of Quillarn_1_0.lib: exactly the .def's names", implib == wanted,
                  f"lib {implib}, def {wanted}")
    r = runner.run(["lib.exe", "/nologo", "/list", str(lib)], "lib-list.txt", env=env)
    members = sorted({line.strip() for line in r.out.splitlines() if line.strip()})
    runner.record("msvc", "lib /list: every member names Quillarn_1_0.dll", r.code == 0 and members == [DLL],
                  ",".join(members))


def dotnet(runner: Runner, root: Path, bin_dir: Path) -> None:
    kit = root / "share/quillarn/csharp"
    out64, out32 = runner.artifacts / "csharp-x64", runner.artifacts / "csharp-32"
    r = runner.run(["dotnet", "build", str(kit / "example/QuillarnHost.csproj"), "-c", "Release", "-r", "win-x64",
                    "--no-self-contained", "-o", str(out64), "--nologo"], "csharp-build.txt")
    if runner.record("dotnet", "dotnet builds the kit's example project for win-x64", r.code == 0, r.out):
        seen: List[Run] = []
        with_companion(runner, bin_dir, "csharp-companion.log", lambda: seen.append(runner.run(
            [str(out64 / "quillarn-host-csharp.exe"), "--groups", "3", *[str(n) for n in range(1, 11)]],
            "csharp-run.txt", timeout=60)))
        runner.record("dotnet", "C# kit host (x64) against the emulator: exit 0, three groups",
                      seen[0].code == 0 and "3 group(s) received" in seen[0].out, seen[0].out)
    r = runner.run(["dotnet", "build", str(SOURCE / "tests/windows/csharp/KitHost.csproj"), "-c", "Release",
                    f"-p:KitDir={kit}", "-o", str(out32), "--nologo"], "csharp32-build.txt")
    if runner.record("dotnet", "dotnet builds the \"prefer 32-bit\" host", r.code == 0, r.out):
        shutil.copy2(bin_dir / DLL, out32)
        r32 = runner.run([str(out32 / "quillarn-host-csharp.exe"), "1"], "csharp32-run.txt", timeout=60)
        runner.record("dotnet", "\"prefer 32-bit\" C# host: BadImageFormatException",
                      r32.code not in (0, None) and "BadImageFormatException" in r32.out, r32.out)


def python_kit(runner: Runner, root: Path, bin_dir: Path) -> None:
    bits = 64 if sys.maxsize > 2**32 else 32
    if not runner.record("python", "CPython is 64-bit", bits == 64, f"{bits}-bit"):
        return
    wheels = sorted((root / "share/quillarn/python").glob("*-win_amd64.whl"))
    if not runner.record("python", "the package holds one win_amd64 wheel", len(wheels) == 1,
                         f"{[w.name for w in wheels]}"):
        return
    venv = runner.artifacts / "python-venv"
    if venv.exists():
        shutil.rmtree(venv)
    r = runner.run([sys.executable, "-m", "venv", str(venv)], "python-venv.txt")
    python = venv / "Scripts" / "python.exe"
    r = runner.run([str(python), "-m", "pip", "install", "--quiet", "pytest==8.3.4", str(wheels[0])],
                   "python-install.txt") if r.code == 0 else r
    if not runner.record("python", "the win_amd64 wheel installs into a fresh environment", r.code == 0, r.out):
        return
    # Imported from the environment, with the DLL the wheel carries, not from the source tree.
    where = runner.run([str(python), "-c", "import quillarn; print(quillarn.__file__)"], "python-where.txt",
                       cwd=runner.artifacts)
    runner.record("python", "quillarn is imported from the fresh environment",
                  where.code == 0 and str(venv.resolve()).lower() in where.out.lower(), where.out)
    # Run from the artifacts folder: `python -m` puts the working folder first on the path.
    env = dict(os.environ, QUILLARN_LIBRARY_FILE=str(bin_dir / DLL),
               QUILLARN_COMPANION=str(bin_dir / "quillarn-companion.exe"), QUILLARN_KIT_INSTALLED="1")
    r = runner.run([str(python), "-m", "pytest", "-q", "-p", "no:cacheprovider", str(SOURCE / "bindings/python/tests")],
                   "python-tests.txt", cwd=runner.artifacts, env=env, timeout=900)
    runner.record("python", "the Python kit's tests pass against the installed wheel", r.code == 0,
                  r.error or "\n".join(r.out.splitlines()[-3:]))


# ---- the report -------------------------------------------------------------


def write_reports(runner: Runner) -> int:
    failed = [c for c in runner.cases if c.status == "fail"]
    suites: Dict[str, List[Case]] = {}
    for c in runner.cases:
        suites.setdefault(c.suite, []).append(c)
    top = ET.Element("testsuites", name="quillarn-windows", tests=str(len(runner.cases)), failures=str(len(failed)))
    for name, cases in suites.items():
        suite = ET.SubElement(top, "testsuite", name=name, tests=str(len(cases)),
                              failures=str(sum(c.status == "fail" for c in cases)),
                              skipped=str(sum(c.status == "skip" for c in cases)),
                              time=f"{sum(c.seconds for c in cases):.3f}")
        for c in cases:
            tc = ET.SubElement(suite, "testcase", classname=f"windows.{name}", name=c.name, time=f"{c.seconds:.3f}")
            if c.status == "fail":
                ET.SubElement(tc, "failure", message=one_line(c.detail)).text = c.detail
            elif c.status == "skip":
                ET.SubElement(tc, "skipped", message=c.detail)
            if c.output:
                ET.SubElement(tc, "system-out").text = re.sub(r"[^\t\n\x20-\ud7ff\ue000-\ufffd]", "?", c.output)
    ET.ElementTree(top).write(runner.artifacts / "junit.xml", encoding="utf-8", xml_declaration=True)
    counts = {s: sum(c.status == s for c in runner.cases) for s in ("pass", "fail", "skip")}
    lines = [f"{c.status:4}  {c.suite}: {c.name}" + (f" ({one_line(c.detail)})" if c.detail else "")
             for c in runner.cases]
    lines.append(f"runner: {counts['pass']} passed, {counts['fail']} failed, {counts['skip']} need Windows")
    (runner.artifacts / "summary.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")
    print(lines[-1])
    return 1 if failed else 0


def parse(argv: Sequence[str]) -> argparse.Namespace:
    class Parser(argparse.ArgumentParser):
        def error(self, message: str) -> None:  # one line, pointing at --help
            print(f"{PROGRAM}: {message} (see {PROGRAM} --help)", file=sys.stderr)
            sys.exit(2)

    p = Parser(prog=PROGRAM, description=__doc__.split("\n\n")[0],
               epilog="Exit codes: 0 every case passed (or needs Windows here), 1 a case failed, "
                      "2 usage error or no package found.")
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--release", type=Path, help="the folder scripts/release wrote: SHA256SUMS checked, "
                       "its Quillarn-*-win64.zip unpacked")
    where.add_argument("--package", type=Path, help="the win64 ZIP, or a folder it was unpacked into")
    p.add_argument("--proofs", type=Path, required=True, help="the folder holding the windows_*.exe proof programs")
    p.add_argument("--wrong", type=Path, help="the folder holding one folder per wrong DLL (NAME/Quillarn_1_0.dll)")
    p.add_argument("--artifacts", type=Path, required=True, help="where every output and the reports are written")
    p.add_argument("--wine", default="wine", help="off Windows: the command that runs a Windows program "
                   "(default: wine)")
    p.add_argument("--timeout", type=float, default=300, help="each proof program's time limit in seconds "
                   "(default: 300)")
    p.add_argument("--skip", action="append", default=[], metavar="PROGRAM",
                   help="leave out this proof program against the released DLL (reported as skipped); repeatable")
    p.add_argument("--version", action="version", version=f"{PROGRAM} 1")
    return p.parse_args(argv)


def main(argv: Sequence[str]) -> int:
    args = parse(argv)
    artifacts = args.artifacts.resolve()
    artifacts.mkdir(parents=True, exist_ok=True)
    wine = shlex.split(args.wine)
    if wine and os.sep in wine[0]:  # the proofs run from folders of their own
        wine[0] = str(Path(wine[0]).resolve())
    runner = Runner(artifacts, wine, args.timeout)
    package = release_zip(args.release.resolve()) if args.release else args.package.resolve()
    root = unpack(package, artifacts)
    bin_dir = root / "bin"
    print(f"{PROGRAM}: package {root}, {'Windows' if ON_WINDOWS else 'through ' + args.wine}", flush=True)
    proofs = args.proofs.resolve()
    wrong = args.wrong.resolve() if args.wrong else None
    no_switch_shipped(runner, bin_dir, wrong)
    proofs_against_real(runner, bin_dir, proofs, args.skip)
    proofs_against_wrong(runner, bin_dir, proofs, wrong)
    check_texts(runner)
    shipped_hosts(runner, bin_dir)
    for suite, step in (("msvc", msvc), ("dotnet", dotnet), ("python", python_kit)):
        if ON_WINDOWS:
            step(runner, root, bin_dir)
        else:
            runner.needs_windows(suite, f"the {suite} steps", NEEDS_WINDOWS[suite])
    return write_reports(runner)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
