from __future__ import annotations

import ctypes
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path
from typing import List
from unittest import mock

import pytest

import quillarn
from conftest import INSTALLED, kit_env, press_box_while, stop
from quillarn import raw

PACKAGE_DIR = Path(__file__).resolve().parents[1]


@pytest.mark.parametrize("values, error, words", [
    ([], None, "one of the ten"),
    ([-2**31, 2**31 - 1, -1, 0, 1, 2, 3, 4, 5, 6], None, "all ten"),
    (list(range(11)), ValueError, "at most 10"),
    ([0, 2**31], ValueError, "parameter 2 (2147483648) does not fit in 32 bits"),
    ([-2**31 - 1], ValueError, "parameter 1 (-2147483649) does not fit in 32 bits"),
    ([1.0], TypeError, "parameter 1 must be an int, got float"),
    (["1"], TypeError, "parameter 1 must be an int, got str"),
    ([1, True], TypeError, "parameter 2 must be an int, got bool"),
])
def test_parameters_are_checked_not_truncated(values: List[object], error: type, words: str) -> None:
    if error is None:
        F = quillarn.parameters(values)  # type: ignore[arg-type]
        assert isinstance(F, quillarn.Pmasint) and len(F) == 11
        assert list(F) == list(values) + [0] * (11 - len(values))
    else:
        with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
            quillarn.parameters(values)  # type: ignore[arg-type]


def test_attach_refuses_bad_parameters_before_calling() -> None:
    class NoCalls:
        def __getattr__(self, name: str) -> object:
            raise AssertionError(f"{name} called")
    with pytest.raises(ValueError):
        quillarn.attach([2**31], library=NoCalls())  # type: ignore[arg-type]


def test_calls_are_declared_with_their_exact_widths(library: quillarn.Library) -> None:
    i32, i64, f64 = ctypes.c_int32, ctypes.c_int64, ctypes.c_double
    refs = lambda f: [(a.ctype, a.count) if isinstance(a, raw.Reference) else a for a in f.argtypes]
    assert refs(library.FZPO) == [(i32, 1), (i64, 1), (i32, 11), (i32, 1)] and library.FZPO.restype is i64
    assert refs(library.Processing) == [i64, i64, (i32, 37), (f64, 10), (i32, 1)]
    assert library.Processing.restype is i32
    assert library.CVO.argtypes == [i64, ctypes.c_uint64]
    assert refs(library.FW) == [ctypes.c_void_p, (i32, 1)]


class FakeSlot:
    """A slot and a status word in our own memory, polled through the real library."""

    def __init__(self, library: quillarn.Library, status: int) -> None:
        self.words = (ctypes.c_int32 * 40)()
        self.status = ctypes.c_int32(status)
        # Never released: CVO would unmap memory that is not a view.
        self.link = quillarn.Attachment(library, ctypes.addressof(self.words), ctypes.addressof(self.status),
                                        H=0, T=24)

    def publish(self, ready: int, info: tuple, values: tuple) -> None:
        g = ready >> 3
        self.words[1], self.words[2] = info
        for j, v in enumerate(values):
            self.words[14 + 6 * (g - 1) + j] = v
        self.words[0] = ready


@pytest.mark.parametrize("ready, status, values, group", [
    (8, 24, (-2**31, 2**31 - 1, 0, -1, -2**31, 2**31 - 1),
     quillarn.Group(1, (-2**31, 2**31 - 1, 0, -1), (-21474836.48, 21474836.47), (7, -8), 24, 5432, 1)),
    (23, -1, (1, 2, 3, 4, -1, -50), quillarn.Group(2, (1, 2, 3, 4), (-0.01, -0.5), (7, -8), -1, 1, 2**31 - 1)),
    (31, 0x7FFFFFFE, (9, 8, 7, 6, 0, 1),
     quillarn.Group(3, (9, 8, 7, 6), (0.0, 0.01), (7, -8), 2147483646, 0, 1073741823)),
])
def test_poll_decodes_a_group_once(library: quillarn.Library, ready: int, status: int, values: tuple,
                                   group: quillarn.Group) -> None:
    slot = FakeSlot(library, status)
    assert slot.link.poll() is None
    slot.publish(ready, (7, -8), values)
    assert slot.link.poll() == group
    assert slot.words[0] == 0
    assert slot.link.poll() is None  # the marker was ours to reset; nothing new arrived


@pytest.mark.parametrize("Ql, Ql2, Tsig", [
    ((ctypes.c_int32 * 5)(), quillarn.Tql2(), ctypes.c_int32()),      # short: the library writes 37
    (quillarn.Tql(), (ctypes.c_double * 2)(), ctypes.c_int32()),      # short: it writes 10
    (None, quillarn.Tql2(), ctypes.c_int32()),
    (quillarn.Tql(), None, ctypes.c_int32()),
    (quillarn.Tql(), quillarn.Tql2(), None),
    ((ctypes.c_int64 * 37)(), quillarn.Tql2(), ctypes.c_int32()),     # other element width
    ([0] * 37, quillarn.Tql2(), ctypes.c_int32()),
    (quillarn.Tql(), quillarn.Tql2(), ctypes.c_int64()),
    (ctypes.c_int32(), quillarn.Tql2(), ctypes.c_int32()),            # one value where 37 are written
    (ctypes.byref(ctypes.c_int32()), quillarn.Tql2(), ctypes.c_int32()),
    (quillarn.Tql(), ctypes.c_double(), ctypes.c_int32()),
    (ctypes.byref(quillarn.Tql(), 4), quillarn.Tql2(), ctypes.c_int32()),           # the offset leaves 36
    (ctypes.byref((ctypes.c_int32 * 38)(), 8), quillarn.Tql2(), ctypes.c_int32()),  # leaves 36 of 38
    (ctypes.byref((ctypes.c_int32 * 38)(), 2), quillarn.Tql2(), ctypes.c_int32()),  # not on an element
    (quillarn.Tql(), ctypes.byref(quillarn.Tql2(), 8), ctypes.c_int32()),
    (quillarn.Tql(), quillarn.Tql2(), ctypes.byref(ctypes.c_int32(), 4)),
    (quillarn.Tql(), quillarn.Tql2(), ctypes.byref(ctypes.c_int32(), 1 << 30)),
])
def test_processing_refuses_what_would_corrupt_memory(library: quillarn.Library, Ql: object, Ql2: object,
                                                      Tsig: object) -> None:
    slot = FakeSlot(library, 24)
    slot.publish(8, (7, -8), (1, 2, 3, 4, 5, 6))
    with pytest.raises(ctypes.ArgumentError):
        library.Processing(ctypes.addressof(slot.status), ctypes.addressof(slot.words), Ql, Ql2,
                           Tsig if not isinstance(Tsig, ctypes._SimpleCData) else ctypes.byref(Tsig))
    assert slot.words[0] == 8, "the call was made"


def test_processing_takes_arrays_as_declared_or_longer(library: quillarn.Library) -> None:
    slot = FakeSlot(library, 24)
    slot.publish(8, (7, -8), (1, 2, 3, 4, 5, 6))
    Ql, Ql2, Tsig = (ctypes.c_int32 * 40)(), quillarn.Tql2(), ctypes.c_int32()
    assert library.Processing(ctypes.addressof(slot.status), ctypes.addressof(slot.words), ctypes.byref(Ql), Ql2, Tsig) == 24
    assert (Ql[0], Ql[31], Ql[36], Tsig.value) == (1, 88, 5432, 1)
    assert slot.words[0] == 0


def test_processing_takes_an_offset_that_leaves_room(library: quillarn.Library) -> None:
    slot = FakeSlot(library, 24)
    slot.publish(8, (7, -8), (1, 2, 3, 4, 5, 6))
    Ql, Ql2, Tsig = (ctypes.c_int32 * 40)(), (ctypes.c_double * 11)(), ctypes.c_int32()
    assert library.Processing(ctypes.addressof(slot.status), ctypes.addressof(slot.words), ctypes.byref(Ql, 12),
                              ctypes.byref(Ql2, 8), ctypes.byref(Tsig, 0)) == 24
    assert (Ql[2], Ql[3], Ql[34], Ql[39], Ql2[0], Ql2[1], Tsig.value) == (0, 1, 88, 5432, 0.0, 0.05, 1)


def test_fzpo_refuses_short_parameters_before_anything_is_attached(library: quillarn.Library) -> None:
    H, P, T = ctypes.c_int32(0), ctypes.c_int64(0), ctypes.c_int32(-1)
    # Ten elements are refused too: Pmasint is 11 in every kit.
    for F in ((ctypes.c_int32 * 9)(), (ctypes.c_int32 * 10)(), None, [0] * 11, ctypes.c_int32(),
              ctypes.byref(quillarn.Pmasint(), 8)):
        with pytest.raises(ctypes.ArgumentError):
            library.FZPO(ctypes.byref(H), ctypes.byref(P), F, ctypes.byref(T))
    with pytest.raises(ctypes.ArgumentError, match=r"F must be a \(c_int \* 11\) array or longer"):
        library.FZPO(ctypes.byref(H), ctypes.byref(P), (ctypes.c_int32 * 10)(), ctypes.byref(T))
    for H_, P_, T_ in ((ctypes.byref(H, 4), ctypes.byref(P), ctypes.byref(T)),
                       (ctypes.byref(H), ctypes.byref(P, 8), ctypes.byref(T)),
                       (ctypes.byref(H), ctypes.byref(P), ctypes.byref(T, 1 << 30))):
        with pytest.raises(ctypes.ArgumentError, match="offset"):
            library.FZPO(H_, P_, quillarn.Pmasint(), T_)
    assert T.value == -1


def test_poll_leaves_a_group_it_has_no_room_for(library: quillarn.Library) -> None:
    slot = FakeSlot(library, 24)
    slot.words[0] = 32
    assert slot.link.poll() is None
    assert slot.words[0] == 32


def test_absent_companion_raises_and_fw_reports_55(library: quillarn.Library, runtime_dir: Path) -> None:
    with pytest.raises(quillarn.CompanionNotFound, match="4294901775") as e:
        quillarn.attach([1, 2, 3], library=library)
    assert e.value.T == 0
    assert press_box_while(lambda: quillarn.notify_absent(library), "Not found Quillarn") == quillarn.NOTICE_SHOWN


def test_zero_after_an_error_box_raises_naming_the_box(library: quillarn.Library,
                                                       monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(library, "FZPO", lambda H, P, F, T: 0)
    with pytest.raises(quillarn.AttachFailed, match="message box"):
        quillarn.attach([], library=library)


def test_not_found_is_the_unsigned_64_bit_value(library: quillarn.Library, monkeypatch: pytest.MonkeyPatch) -> None:
    # -65521 (the 32-bit reading) is a different value: it must not count as not found.
    monkeypatch.setattr(library, "FZPO", lambda H, P, F, T: -65521)
    link = quillarn.attach([], library=library)
    assert link.slot == -65521 and not link.verified  # T stayed -1: visible, not hidden


def test_against_the_emulator(library: quillarn.Library, companion: subprocess.Popen,
                              tmp_path: Path) -> None:
    with quillarn.attach([-2**31, 2**31 - 1, 3], library=library) as link:
        assert link.verified and link.T == quillarn.ATTACH_VERIFIED
        deadline = time.monotonic() + 20
        group = None
        while group is None and time.monotonic() < deadline:
            group = link.poll()
            time.sleep(0.001)
    assert group == quillarn.Group(2, (-2**31, 2, 3, 2**31 - 1), (-0.01, 123.45), (3, -4), 24, 5432, 1)
    with pytest.raises(quillarn.QuillarnError, match="after release"):
        link.poll()
    log = (tmp_path / "companion.log").read_text()
    assert "attach: client 1 (slot 0) parameters -2147483648 2147483647 3 0 0 0 0 0 0 0" in log


@pytest.mark.parametrize("bundled", [True, False])
def test_windows_finds_the_wheels_own_dll_first(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, bundled: bool) -> None:
    # Windows' loading, seen through its two seams: the DLL folders and ctypes.
    events: List[tuple] = []

    class Folder:
        def __init__(self, path: str) -> None:
            events.append(("add", path))

        def __enter__(self) -> "Folder":
            return self

        def __exit__(self, *exc: object) -> None:
            events.append(("remove",))

    def cdll(name: str, **kwargs: object) -> mock.MagicMock:
        events.append(("load", name, kwargs))
        return mock.MagicMock()

    package = tmp_path / "quillarn"
    package.mkdir()
    if bundled:
        (package / "Quillarn_1_0.dll").write_bytes(b"MZ")
    monkeypatch.setattr(raw, "__file__", str(package / "raw.py"))
    monkeypatch.setattr(raw, "LIBRARY_NAME", "Quillarn_1_0.dll")
    monkeypatch.setattr(raw.sys, "platform", "win32")
    monkeypatch.setattr(raw.os, "add_dll_directory", Folder, raising=False)
    monkeypatch.setattr(raw.ctypes, "CDLL", cdll)
    raw.Library()
    if bundled:
        assert events == [("add", str(package)), ("load", "Quillarn_1_0.dll", {}), ("remove",)]
    else:  # the system's search, as a C host's
        assert events == [("load", "Quillarn_1_0.dll", {"winmode": 0})]


def test_example_host_says_why_the_library_cannot_be_loaded(tmp_path: Path) -> None:
    if INSTALLED and sys.platform == "win32":
        pytest.skip("the installed win_amd64 wheel carries its DLL, so the example host always loads one")
    env = {k: v for k, v in kit_env().items() if k != "LD_LIBRARY_PATH"}
    run = subprocess.run([sys.executable, str(PACKAGE_DIR / "examples/host.py"), "1"], env=env,
                         capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 4
    assert run.stderr.startswith(f"quillarn-host-python: cannot load {raw.LIBRARY_NAME}: ")
    fix = ("put Quillarn_1_0.dll beside the program" if sys.platform == "win32"
           else "; looked on LD_LIBRARY_PATH, in the program's run path and in the system's library folders: "
                "set LD_LIBRARY_PATH to the folder that holds libQuillarn_1_0.so")
    assert run.stderr.endswith(fix + "\n"), run.stderr


def test_pip_installs_the_package(tmp_path: Path) -> None:
    if INSTALLED:
        pytest.skip("an installed wheel is under test; building another needs its backend offline")
    pip = subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True)
    if pip.returncode != 0:
        pytest.skip(f"{sys.executable} has no pip (python3-pip)")
    target = tmp_path / "site"
    # From a copy: setuptools builds in the source tree.
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    # No build isolation: setuptools comes from the system, nothing from the network.
    run = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
                          "--no-index", "--target", str(target), str(source)],
                         capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert (target / "quillarn" / "py.typed").exists()
    env = dict(os.environ, PYTHONPATH=str(target))
    show = subprocess.run([sys.executable, "-c", "import quillarn; print(quillarn.__file__, quillarn.NOT_FOUND)"],
                          capture_output=True, text=True, env=env, cwd=tmp_path)
    assert show.stdout.startswith(str(target)) and show.stdout.split()[1] == "4294901775", show.stderr


RELEASE_RACE = r"""
import random, sys, threading, time
import quillarn
sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter can
library = quillarn.Library(sys.argv[1])
rounds = int(sys.argv[2])
late = 0
for r in range(rounds):
    link = quillarn.attach([r], library=library)
    def poll_until_released() -> None:
        while True:
            try:
                link.poll()
            except quillarn.QuillarnError:
                return
    pollers = [threading.Thread(target=poll_until_released) for _ in range(4)]
    for p in pollers:
        p.start()
    time.sleep(random.random() / 5000)
    link.release()
    for p in pollers:
        p.join()
    try:
        link.poll()
    except quillarn.QuillarnError as e:
        late += "after release" in str(e)
print(f"{rounds} rounds, {late} late polls refused")
"""


def test_polls_and_release_from_two_threads_never_crash(library: quillarn.Library, runtime_dir: Path,
                                                        tmp_path: Path) -> None:
    """Threads poll while another releases: the release waits for the poll, never unmaps under it.

    Several processes at once, so the system preempts a poll mid-call now and then.
    """
    exe = os.environ.get("QUILLARN_COMPANION")
    if not exe:
        pytest.skip("QUILLARN_COMPANION (the built emulator) is not set; ctest sets it")
    rounds, processes = 200, 4
    log = open(tmp_path / "companion.log", "w+")
    proc = subprocess.Popen([exe, "--clients", str(rounds * processes), "--interval", "1000"], stdout=log,
                            stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 30
        while not (tmp_path / "companion.log").read_text().startswith("ready:"):
            assert proc.poll() is None and time.monotonic() < deadline, (tmp_path / "companion.log").read_text()
            time.sleep(0.05)
        script = tmp_path / "race.py"
        script.write_text(RELEASE_RACE)
        env = kit_env()
        runs = [subprocess.Popen([sys.executable, str(script), os.environ["QUILLARN_LIBRARY_FILE"], str(rounds)],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(processes)]
        for run in runs:
            out, err = run.communicate(timeout=300)
            assert run.returncode == 0, f"exit {run.returncode} (a negative one is the signal that ended it)\n{err}"
            assert out.strip() == f"{rounds} rounds, {rounds} late polls refused"
    finally:
        stop(proc, exe)
        log.close()
