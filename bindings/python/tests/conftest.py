"""Fixtures: the built library and emulator, named by the build (ctest sets the variables)."""
from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path
from typing import Iterator, Optional

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[1]
# QUILLARN_KIT_INSTALLED: test the package installed in this interpreter's
# environment (a wheel), never the source tree beside these tests.
INSTALLED = bool(os.environ.get("QUILLARN_KIT_INSTALLED"))
if not INSTALLED:
    sys.path.insert(0, str(SOURCE_DIR))

import quillarn  # noqa: E402

if INSTALLED and SOURCE_DIR in Path(quillarn.__file__).resolve().parents:
    raise pytest.UsageError(f"QUILLARN_KIT_INSTALLED is set but quillarn comes from the source tree: {quillarn.__file__}")


def kit_env(**extra: str) -> dict:
    """The environment a child Python gets: the package these tests import, and extra."""
    env = dict(os.environ, **extra)
    if not INSTALLED:
        env["PYTHONPATH"] = str(SOURCE_DIR)
    return env


def stop(proc: subprocess.Popen, exe: str) -> None:
    """Stops the emulator as its user would: SIGINT here, --stop on Windows (where no SIGINT can be sent)."""
    if sys.platform == "win32":
        subprocess.run([exe, "--stop"], capture_output=True, timeout=30)
    else:
        proc.send_signal(2)
    proc.wait(timeout=30)


def press_box_while(call, text: str):
    """Calls call() while a watcher waits for this process's box captioned Quillarn, checks its text and
    presses OK; on Windows only (the stand-in shows no box). Returns call's result."""
    if sys.platform != "win32":
        return call()
    import ctypes
    import threading
    from ctypes import wintypes

    user32 = ctypes.WinDLL("user32", use_last_error=True)
    user32.FindWindowExW.restype = wintypes.HWND
    user32.FindWindowExW.argtypes = [wintypes.HWND, wintypes.HWND, wintypes.LPCWSTR, wintypes.LPCWSTR]
    user32.GetDlgItem.restype = wintypes.HWND
    user32.GetDlgItem.argtypes = [wintypes.HWND, ctypes.c_int]
    user32.GetWindowThreadProcessId.argtypes = [wintypes.HWND, ctypes.POINTER(wintypes.DWORD)]
    user32.GetWindowTextW.argtypes = [wintypes.HWND, wintypes.LPWSTR, ctypes.c_int]
    user32.PostMessageW.argtypes = [wintypes.HWND, wintypes.UINT, wintypes.WPARAM, wintypes.LPARAM]
    seen: list = []
    done = threading.Event()

    def watch() -> None:
        deadline = time.monotonic() + 10
        while not done.is_set() and time.monotonic() < deadline:
            box = user32.FindWindowExW(None, None, "#32770", "Quillarn")
            while box:
                pid = wintypes.DWORD()
                user32.GetWindowThreadProcessId(box, ctypes.byref(pid))
                if pid.value == os.getpid():
                    buf = ctypes.create_unicode_buffer(256)
                    user32.GetWindowTextW(user32.GetDlgItem(box, 0xFFFF), buf, 256)  # the box's static text
                    seen.append(buf.value)
                    user32.PostMessageW(box, 0x0111, 1, 0)  # WM_COMMAND IDOK
                    return
                box = user32.FindWindowExW(None, box, "#32770", "Quillarn")
            time.sleep(0.02)
        if not done.is_set():  # no box came: nothing else will end the call
            print("no box captioned Quillarn within 10 s; the call is still blocked", file=sys.stderr, flush=True)
            os._exit(1)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        result = call()
    finally:
        done.set()
        watcher.join()
    assert seen == [text], f"box text {seen}, wanted {text!r}"
    return result


@pytest.fixture
def runtime_dir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A private runtime directory: the POSIX stand-in's session namespace, empty."""
    d = tmp_path / "run"
    d.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(d))
    return d


@pytest.fixture
def library() -> quillarn.Library:
    path = os.environ.get("QUILLARN_LIBRARY_FILE")
    if not path:
        pytest.skip("QUILLARN_LIBRARY_FILE (the built library) is not set; ctest sets it")
    return quillarn.Library(path)


@pytest.fixture
def scenario(tmp_path: Path) -> Path:
    """The emulator's answers: one group 2 with extreme values, to every client."""
    path = tmp_path / "scenario.txt"
    path.write_text("client *\n  status 24\n  info 3 -4\n  group 2 -2147483648 2 3 2147483647 -1 12345\n  stop\n")
    return path


@pytest.fixture
def companion(runtime_dir: Path, scenario: Path, tmp_path: Path) -> Iterator[subprocess.Popen]:
    """The emulator in the private runtime directory, answering with the scenario."""
    exe = os.environ.get("QUILLARN_COMPANION")
    if not exe:
        pytest.skip("QUILLARN_COMPANION (the built emulator) is not set; ctest sets it")
    log = open(tmp_path / "companion.log", "w+")
    proc = subprocess.Popen([exe, "--scenario", str(scenario)], stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    ready: Optional[bool] = None
    while ready is None:
        log.seek(0)
        if any(line.startswith("ready:") for line in log):
            ready = True
        elif proc.poll() is not None or time.monotonic() > deadline:
            ready = False
        else:
            time.sleep(0.05)
    if not ready:
        proc.kill()
        log.seek(0)
        pytest.fail("companion did not get ready:\n" + log.read())
    yield proc
    stop(proc, exe)
    log.close()
