"""Freed memory handed back to the system.

The C library keeps the pages that a large request (a bulk body, the documents
parsed from it) freed, so after indexing the process would stay at its peak
size. On glibc `release` returns them (malloc_trim); elsewhere it does nothing.
"""

import ctypes


def _trim_function():
    try:
        trim = ctypes.CDLL("libc.so.6").malloc_trim
    except (OSError, AttributeError):
        return None
    trim.argtypes = [ctypes.c_size_t]
    trim.restype = ctypes.c_int
    return trim


_TRIM = _trim_function()


def release():
    """Returns the free pages of every heap of the process to the system (a few ms at 1 GB)."""
    if _TRIM is not None:
        _TRIM(0)
