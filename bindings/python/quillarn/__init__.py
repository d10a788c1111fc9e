"""Quillarn for Python hosts.

Two layers: :mod:`quillarn.raw` mirrors the four calls one to one; this module
wraps them so that no failure goes unnoticed::

    import quillarn
    try:
        with quillarn.attach([1, 2, 3]) as link:   # releases on leaving
            while (group := link.poll()) is None:
                pass                               # the host's own work
            print(group.number, group.integers, group.decimals)
    except quillarn.CompanionNotFound:
        quillarn.notify_absent()                   # shows "Not found Quillarn"
"""
from __future__ import annotations

import ctypes
import threading
from dataclasses import dataclass
from typing import Iterable, Optional, Tuple

from . import raw
from .raw import (ATTACH_MARKER, ATTACH_VERIFIED, COMPANION_ABSENT, GROUP_RECEIVED, NOT_FOUND, NOTICE_SHOWN,
                  STATUS_24, VERSION_STRING, Library, Pmasint, Tql, Tql2)

__all__ = [
    "ATTACH_MARKER", "ATTACH_VERIFIED", "COMPANION_ABSENT", "GROUP_RECEIVED", "NOT_FOUND", "NOTICE_SHOWN",
    "STATUS_24", "VERSION_STRING", "Library", "Pmasint", "Tql", "Tql2", "QuillarnError", "CompanionNotFound",
    "AttachFailed", "Group", "Attachment", "attach", "notify_absent", "parameters", "load",
]

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1


class QuillarnError(Exception):
    """Base of the errors this package raises."""


class CompanionNotFound(QuillarnError):
    """FZPO found no companion window (result 4294901775, T=0). Nothing was attached."""

    def __init__(self, T: int) -> None:
        super().__init__(f"the companion is not running: FZPO returned {NOT_FOUND} (T={T}); "
                         "notify_absent() shows the user the notice")
        self.T = T


class AttachFailed(QuillarnError):
    """FZPO returned 0: the block could not be opened, mapped or had no room."""

    def __init__(self) -> None:
        super().__init__("attach failed: FZPO returned 0 after showing a message box "
                         "(\"Error QL001\": block cannot be opened, \"Error QL002\": cannot be mapped, "
                         "\"Error QL003\": no room for the slot)")


@dataclass(frozen=True)
class Group:
    """One result group as Processing copied it, and the status word decoded with it."""
    number: int                              # 1..3
    integers: Tuple[int, int, int, int]
    decimals: Tuple[float, float]
    info: Tuple[int, int]                    # Tql elements 35 and 36
    status: int                              # Processing's result, the status word
    flag: int                                # Tql element 37 (5432 for status 24)
    Tsig: int


_library: Optional[Library] = None


def load(path: Optional[str] = None) -> Library:
    """Loads the library once (by its system name unless a path is given) and keeps it."""
    global _library
    if _library is None or path is not None:
        _library = Library(path)
    return _library


def parameters(values: Iterable[int]) -> Pmasint:
    """Up to ten whole numbers that fit in 32 bits, as a Pmasint; missing ones are 0.

    Refuses (TypeError, ValueError) rather than truncating anything.
    """
    values = list(values)
    if len(values) > 10:
        raise ValueError(f"at most 10 attach parameters, got {len(values)}")
    F = Pmasint()
    for n, v in enumerate(values, start=1):
        if isinstance(v, bool) or not isinstance(v, int):
            raise TypeError(f"parameter {n} must be an int, got {type(v).__name__}")
        if not INT32_MIN <= v <= INT32_MAX:
            raise ValueError(f"parameter {n} ({v}) does not fit in 32 bits "
                             f"({INT32_MIN}..{INT32_MAX})")
        F[n - 1] = v
    return F


class Attachment:
    """An attached slot. Use as a context manager, or call release() once.

    Safe to share between threads: polls and the release take turns, so a
    release never unmaps the view while a poll reads it.
    """

    def __init__(self, library: Library, slot: int, status_address: int, H: int, T: int) -> None:
        self.library = library
        self.slot = slot
        self.status_address = status_address
        self.H = H
        self.T = T
        self.Ql = Tql()
        self.Ql2 = Tql2()
        self._Tsig = ctypes.c_int32(0)
        self._released = False
        # ctypes drops the GIL for each call: without this, release() could
        # unmap the view while Processing still reads it.
        self._lock = threading.Lock()

    @property
    def verified(self) -> bool:
        """T was 24: the attach still stood 5 ms after the companion was told."""
        return self.T == ATTACH_VERIFIED

    def poll(self) -> Optional[Group]:
        """One Processing call: the group it copied, or None when none was ready."""
        with self._lock:
            if self._released:
                raise QuillarnError("poll after release")
            status = self.library.Processing(self.status_address, self.slot, self.Ql, self.Ql2,
                                             ctypes.byref(self._Tsig))
            for g in (1, 2, 3):
                if self.Ql[30 + g] != GROUP_RECEIVED:  # element 31+g
                    continue
                self.Ql[30 + g] = 0  # ours to reset: the library only ever sets it
                n = 10 * (g - 1)
                d = 3 * (g - 1)
                return Group(g, (self.Ql[n], self.Ql[n + 1], self.Ql[n + 2], self.Ql[n + 3]),
                             (self.Ql2[d], self.Ql2[d + 1]), (self.Ql[34], self.Ql[35]), status, self.Ql[36],
                             self._Tsig.value)
            return None

    def release(self) -> None:
        """CVO: unmaps the view and closes the handle. The slot stays taken."""
        with self._lock:
            if not self._released:
                self._released = True
                self.library.CVO(self.status_address, raw.handle_value(self.H))

    def __enter__(self) -> "Attachment":
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()


def attach(params: Iterable[int] = (), library: Optional[Library] = None) -> Attachment:
    """FZPO with up to ten parameters. Raises CompanionNotFound or AttachFailed.

    An unverified attach (T is not 24) is returned: check .verified.
    """
    F = parameters(params)
    lib = library if library is not None else load()
    H = ctypes.c_int32(0)
    P = ctypes.c_int64(0)
    T = ctypes.c_int32(-1)
    slot = lib.FZPO(ctypes.byref(H), ctypes.byref(P), F, ctypes.byref(T))
    if slot == NOT_FOUND:
        raise CompanionNotFound(T.value)
    if slot == 0:
        raise AttachFailed()
    return Attachment(lib, slot, P.value, H.value, T.value)


def notify_absent(library: Optional[Library] = None) -> int:
    """FW: shows "Not found Quillarn" and returns what it stored in P (55)."""
    lib = library if library is not None else load()
    shown = ctypes.c_int32(0)
    lib.FW(None, ctypes.byref(shown))
    return shown.value
