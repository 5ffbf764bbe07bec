# SPDX-License-Identifier: Apache-2.0
"""The time forms of zklog's --since and --until, for `python -m zklog`.

A record's time is packed local wall time (6 bits year since 2000, 4 month,
5 day, 5 hour, 6 minute, 6 second). parse_when() takes every form the tool
does, read by the record library (the module's native side):
"YYYY-MM-DD[ HH:MM[:SS]]" (also with T), "0x" and a packed value, ISO 8601
with a zone (turned into this machine's local time), now, today, yesterday,
"yesterday 10:00", "10:00" (today), -N[smhdw] and "N hours ago".
end_of_span() makes an --until day or minute run to its last second.
"""

from __future__ import annotations

import ctypes
import datetime as _dt
import time as _time
from typing import Optional, Tuple

from ._native import lib, take

__all__ = ["pack", "unpack", "time_text", "parse_when", "end_of_span", "TIME_FORMS"]

#: The precisions of parse_when, in the record library's order.
DAY, MINUTE, SECOND, RAW = "day", "minute", "second", "raw"
_PRECISIONS = (DAY, MINUTE, SECOND, RAW)
TIME_FORMS = lib.zkr_time_forms().decode()


def pack(year: int, month: int, day: int, hour: int = 0, minute: int = 0, second: int = 0) -> int:
    """The packed time of a valid calendar time in 2000-2063; 0 else."""
    fields = (year, month, day, hour, minute, second)
    if not all(-2**31 <= f < 2**31 for f in fields):
        return 0
    from . import library  # libZKLog's calendar
    return library().ZKLogTimeMake(*fields)


def unpack(t: int) -> Optional[_dt.datetime]:
    """The datetime of a packed time; None for 0 or one that is no valid time."""
    fields = (2000 + (t >> 26), (t >> 22) & 0xF, (t >> 17) & 0x1F, (t >> 12) & 0x1F, (t >> 6) & 0x3F, t & 0x3F)
    return _dt.datetime(*fields) if t and pack(*fields) == t else None


def time_text(t: int) -> str:
    """"YYYY-MM-DD HH:MM:SS", or "0x%08X" for a packed value that is no valid time."""
    return take(lib.zkr_time_text(t & 0xFFFFFFFF)) or ""


def parse_when(text: str, now: Optional[float] = None) -> Tuple[int, str]:
    """(packed time, precision) of a time form; precision is "day",
    "minute", "second" or "raw". ValueError (TIME_FORMS) when it is none."""
    now = _time.time() if now is None else now
    t, precision = ctypes.c_uint32(0), ctypes.c_int(0)
    if lib.zkr_parse_when(text.encode("utf-8", errors="surrogatepass"), int(now), ctypes.byref(t),
                          ctypes.byref(precision)) != 0:
        raise ValueError(TIME_FORMS)
    return t.value, _PRECISIONS[precision.value]


def end_of_span(t: int, precision: str) -> int:
    """The last second of the day or minute a time of that precision names."""
    return lib.zkr_end_of_span(t, _PRECISIONS.index(precision))
