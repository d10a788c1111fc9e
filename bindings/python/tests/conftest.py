"""Fixtures: the built library and emulator, named by the build (ctest sets the variables)."""
from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path
from typing import Iterator, Optional

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import quillarn  # noqa: E402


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
    proc.send_signal(2)
    proc.wait(timeout=30)
    log.close()
