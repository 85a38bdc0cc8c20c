"""ctypes declarations of <talvex/talvex_c.h>.

ctypes comes with Python itself: the package builds nothing at install time
and needs no compiler, no binding generator and nothing from outside the
distribution's packages. The C interface is small and takes plain values,
which is what ctypes handles well; the price, a few microseconds a call, is
paid once per event, not per byte.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from typing import Optional

SONAME = "libtalvex_c.so.0.1"

OK = 0
E_ARGUMENT = 1
E_NO_LINE = 2
E_PORT = 3
E_REFUSED = 4
E_ABORTED = 5
E_STOPPED = 6
E_BUSY = 7
E_INTERNAL = 8

EVENT_HAS_ERROR = 1
EVENT_DO_INIT = 2
EVENT_START_FILE = 3
EVENT_ONE_BLOCK_DONE = 4
EVENT_FINISH_FILE = 5
EVENT_FINISH_TRANSFER = 6
EVENT_ABORT_TRANSFER = 7


class Line(ctypes.Structure):
    _fields_ = [
        ("baud", ctypes.c_int32),
        ("data_bits", ctypes.c_int),
        ("parity", ctypes.c_int),
        ("stop_bits", ctypes.c_int),
        ("flow", ctypes.c_int),
    ]


class Event(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int),
        ("text", ctypes.c_char_p),
        ("reason", ctypes.c_char_p),
        ("file", ctypes.c_char_p),
        ("bytes_done", ctypes.c_int64),
        ("bytes_expected", ctypes.c_int64),
    ]


class FileResult(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("stored", ctypes.c_char_p),
        ("bytes", ctypes.c_int64),
        ("size", ctypes.c_int64),
        ("seconds", ctypes.c_double),
        ("complete", ctypes.c_int),
    ]


EVENT_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(Event))

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None


def _candidates() -> list[str]:
    named = os.environ.get("TALVEX_LIBRARY")
    if named:
        return [named]
    found = ctypes.util.find_library("talvex_c")
    names = [SONAME]
    if found and found != SONAME:
        names.append(found)
    return names


def _declare(lib: ctypes.CDLL) -> None:
    handle = ctypes.c_void_p
    sig = {
        "talvex_version": (ctypes.c_char_p, []),
        "talvex_status_text": (ctypes.c_char_p, [ctypes.c_int]),
        "talvex_new": (handle, []),
        "talvex_free": (None, [handle]),
        "talvex_line_init": (None, [ctypes.POINTER(Line)]),
        "talvex_open_port": (ctypes.c_int, [handle, ctypes.c_char_p, ctypes.POINTER(Line)]),
        "talvex_use_fds": (ctypes.c_int, [handle, ctypes.c_int, ctypes.c_int, ctypes.c_char_p]),
        "talvex_close": (ctypes.c_int, [handle]),
        "talvex_set_protocol": (ctypes.c_int, [handle, ctypes.c_int]),
        "talvex_set_collision": (ctypes.c_int, [handle, ctypes.c_int]),
        "talvex_set_keep_partial": (ctypes.c_int, [handle, ctypes.c_int]),
        "talvex_set_callback": (ctypes.c_int, [handle, EVENT_FN, ctypes.c_void_p]),
        "talvex_send": (
            ctypes.c_int,
            [handle, ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t],
        ),
        "talvex_receive": (ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_char_p]),
        "talvex_stop": (ctypes.c_int, [handle]),
        "talvex_file_count": (ctypes.c_size_t, [handle]),
        "talvex_file_result_at": (ctypes.c_int, [handle, ctypes.c_size_t, ctypes.POINTER(FileResult)]),
        "talvex_message": (ctypes.c_char_p, [handle]),
        "talvex_os_reason": (ctypes.c_char_p, [handle]),
        "talvex_cable_new": (handle, [ctypes.c_int32]),
        "talvex_cable_end": (ctypes.c_char_p, [handle, ctypes.c_int]),
        "talvex_cable_free": (None, [handle]),
    }
    for name, (restype, argtypes) in sig.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


def lib() -> ctypes.CDLL:
    """The C library, loaded on first use, so that importing the package
    works even where the library is not installed yet."""
    global _lib
    with _lock:
        if _lib is None:
            errors = []
            for name in _candidates():
                try:
                    loaded = ctypes.CDLL(name)
                except OSError as error:
                    errors.append(str(error))
                    continue
                _declare(loaded)
                _lib = loaded
                break
            else:
                raise OSError(
                    "Talvex's C library was not found ("
                    + "; ".join(errors)
                    + "): install Talvex (cmake --install) or set TALVEX_LIBRARY to the path of "
                    + SONAME
                )
        return _lib
