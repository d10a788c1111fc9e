"""The four calls exactly as the library exports them, through ctypes.

Element n of a host array (numbered from 1) is index n-1 here. The library
trusts every address it is given, so each by-reference argument is declared
with what it must point at: an array shorter than the library writes, another
element type, a list or None is refused with ctypes.ArgumentError before the
call.
"""
from __future__ import annotations

import ctypes
import os
import sys
from typing import Optional

# BEGIN GENERATED from include/quillarn.h by bindings/generate_constants.py: do not edit
VERSION_STRING = "1.1.0"
ATTACH_VERIFIED = 24           # FZPO, through T
COMPANION_ABSENT = 0           # FZPO, through T
NOT_FOUND = 4294901775         # FZPO result, upper half zero
NOTICE_SHOWN = 55              # FW, through P
GROUP_RECEIVED = 88            # Processing, Tql element 31+g
STATUS_24 = 5432               # Processing, Tql element 37
# The value FZPO stores into the block's status word at every attach
ATTACH_MARKER = 2147483646
Pmasint = ctypes.c_int32 * 11  # attach parameters 1..10; element 11 is never read
Tql = ctypes.c_int32 * 37      # results, markers and the status flag
Tql2 = ctypes.c_double * 10    # decimal results
# END GENERATED

class Reference:
    """An argtypes entry for an argument passed by reference: a ctypes array
    of `ctype` with at least `count` elements (count 1: also a single `ctype`
    value), as it is or through ctypes.byref. A byref offset counts: it must
    fall on an element, and the elements from there on must still be `count`
    or more. Anything else, None included, is refused; ctypes reports that as
    ctypes.ArgumentError."""

    def __init__(self, ctype: type, count: int, name: str) -> None:
        self.ctype, self.count, self.name = ctype, count, name

    def _elements(self, obj: object) -> int:
        """How many `ctype` elements obj holds; 0 when it is not of them."""
        if isinstance(obj, ctypes.Array):
            return len(obj) if getattr(type(obj), "_type_", None) is self.ctype else 0
        return 1 if type(obj) is self.ctype else 0

    def from_param(self, obj: object) -> object:
        by_ref = type(obj).__name__ == "CArgObject"
        target = getattr(obj, "_obj", None) if by_ref else obj
        elements = self._elements(target)
        size = ctypes.sizeof(self.ctype)
        what = self.ctype.__name__ if self.count == 1 else f"({self.ctype.__name__} * {self.count}) array or longer"
        if elements < self.count:
            raise TypeError(f"{self.name} must be a {what} (passed by reference), not {type(target).__name__}")
        # Where the library will write: byref's own address, its offset included.
        offset = ctypes.cast(obj, ctypes.c_void_p).value - ctypes.addressof(target) if by_ref else 0  # type: ignore
        if offset % size != 0 or offset < 0 or elements - offset // size < self.count:
            raise TypeError(f"{self.name} must be a {what} (passed by reference): byref's offset {offset} leaves "
                            f"{max(elements * size - offset, 0)} bytes where the library touches {self.count * size}")
        return obj if by_ref else ctypes.byref(obj)  # type: ignore[arg-type]

    def __repr__(self) -> str:
        return f"Reference({self.ctype.__name__}, {self.count}, {self.name!r})"


LIBRARY_NAME = "Quillarn_1_0.dll" if sys.platform == "win32" else "libQuillarn_1_0.so"


class Library:
    """The loaded library with its four calls declared.

    FZPO(H, P, F, T): H, P, F and T by reference (ctypes.byref or the arrays);
        returns the slot address as a 64-bit integer, NOT_FOUND or 0.
    Processing(Fs, L, Ql, Ql2, Tsig): Fs (the status-word address, P) and L
        (the slot address) by value as 64-bit integers; Ql, Ql2, Tsig by
        reference. Returns the status word.
    CVO(lpBase, hFileMap): both by value as 64-bit integers (P, and H widened
        without sign). FW(H, P): H by value (ignored, 0 is fine), P by reference.
    """

    def __init__(self, path: Optional[str] = None) -> None:
        name = path if path is not None else LIBRARY_NAME
        here = os.path.dirname(os.path.abspath(__file__))
        if sys.platform == "win32" and path is None and os.path.isfile(os.path.join(here, name)):
            # The Windows wheel's own DLL, in the package: its folder joins the
            # safe search Python loads with, ahead of the system's.
            with os.add_dll_directory(here):
                self.dll = ctypes.CDLL(name)
        elif sys.platform == "win32" and path is None:
            # A bare name is searched the system's way (PATH), as a C host would.
            self.dll = ctypes.CDLL(name, winmode=0)
        else:
            self.dll = ctypes.CDLL(name)
        i32, i64, f64 = ctypes.c_int32, ctypes.c_int64, ctypes.c_double
        self.FZPO = self.dll.FZPO
        self.FZPO.argtypes = [Reference(i32, 1, "H"), Reference(i64, 1, "P"),
                              Reference(i32, len(Pmasint()), "F"), Reference(i32, 1, "T")]
        self.FZPO.restype = ctypes.c_int64
        self.Processing = self.dll.Processing
        self.Processing.argtypes = [ctypes.c_int64, ctypes.c_int64, Reference(i32, len(Tql()), "Ql"),
                                    Reference(f64, len(Tql2()), "Ql2"), Reference(i32, 1, "Tsig")]
        self.Processing.restype = ctypes.c_int32
        self.CVO = self.dll.CVO
        self.CVO.argtypes = [ctypes.c_int64, ctypes.c_uint64]
        self.CVO.restype = ctypes.c_int32
        self.FW = self.dll.FW
        self.FW.argtypes = [ctypes.c_void_p, Reference(i32, 1, "P")]
        self.FW.restype = ctypes.c_int32


def handle_value(H: int) -> int:
    """H as CVO wants it: the 32 bits widened without sign."""
    return H & 0xFFFFFFFF
