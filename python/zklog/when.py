# SPDX-License-Identifier: Apache-2.0
"""The time forms of zklog's --since and --until, for `python -m zklog`.

A record's time is packed local wall time (6 bits year since 2000, 4 month,
5 day, 5 hour, 6 minute, 6 second). parse_when() takes every form the tool
does: "YYYY-MM-DD[ HH:MM[:SS]]" (also with T), "0x" and a packed value,
ISO 8601 with a zone (turned into this machine's local time), now, today,
yesterday, "yesterday 10:00", "10:00" (today), -N[smhdw] and "N hours ago".
end_of_span() makes an --until day or minute run to its last second.
"""

from __future__ import annotations

import datetime as _dt
import re
import time as _time
from typing import Optional, Tuple

__all__ = ["pack", "unpack", "time_text", "parse_when", "end_of_span", "TIME_FORMS"]

DAY, MINUTE, SECOND, RAW = "day", "minute", "second", "raw"
TIME_FORMS = ('give "YYYY-MM-DD", "YYYY-MM-DD HH:MM", "YYYY-MM-DD HH:MM:SS", ISO 8601 with a zone '
              '(2026-03-01T08:00:00+02:00), now, today, yesterday, "yesterday 10:00", "10:00" (today), '
              '-N[smhd] (e.g. -2h) or "N hours ago"')

_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 7 * 86400, "second": 1, "seconds": 1, "sec": 1, "secs": 1,
          "minute": 60, "minutes": 60, "min": 60, "mins": 60, "hour": 3600, "hours": 3600, "day": 86400,
          "days": 86400, "week": 7 * 86400, "weeks": 7 * 86400}
_DATE = re.compile(r"(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?\Z")
_CLOCK = re.compile(r"(\d{2}):(\d{2})(?::(\d{2}))?\Z")
_ZONE = re.compile(r"(?:Z|([+-])(\d{2}):?(\d{2})?)\Z")


def pack(year: int, month: int, day: int, hour: int = 0, minute: int = 0, second: int = 0) -> int:
    """The packed time of a valid calendar time in 2000-2063; 0 else."""
    try:
        _dt.datetime(year, month, day, hour, minute, second)
    except ValueError:
        return 0
    if not 2000 <= year <= 2063:
        return 0
    return (year - 2000) << 26 | month << 22 | day << 17 | hour << 12 | minute << 6 | second


def unpack(t: int) -> Optional[_dt.datetime]:
    """The datetime of a packed time; None for 0 or one that is no valid time."""
    if t == 0:
        return None
    fields = (2000 + (t >> 26), (t >> 22) & 0xF, (t >> 17) & 0x1F, (t >> 12) & 0x1F, (t >> 6) & 0x3F, t & 0x3F)
    return _dt.datetime(*fields) if pack(*fields) == t else None


def time_text(t: int) -> str:
    """"YYYY-MM-DD HH:MM:SS", or "0x%08X" for a packed value that is no valid time."""
    d = unpack(t)
    return d.strftime("%Y-%m-%d %H:%M:%S") if d else f"0x{t:08X}"


def _local(seconds: float) -> int:
    d = _dt.datetime.fromtimestamp(seconds)
    return pack(d.year, d.month, d.day, d.hour, d.minute, d.second)


def _absolute(text: str) -> Optional[Tuple[int, str]]:
    if text[:2] in ("0x", "0X"):
        digits = text[2:]
        if not 1 <= len(digits) <= 8 or any(c not in "0123456789abcdefABCDEF" for c in digits):
            return None
        return int(digits, 16), RAW
    m = _DATE.match(text)
    if not m:
        return None
    y, mo, d = int(m[1]), int(m[2]), int(m[3])
    h, mi, s = int(m[4] or 0), int(m[5] or 0), int(m[6] or 0)
    precision = DAY if m[4] is None else MINUTE if m[6] is None else SECOND
    if h > 23 or mi > 59 or s > 59:
        return None
    t = pack(y, mo, d, h, mi, s)
    return (t, precision) if t else None


def _ago(text: str) -> Optional[int]:
    m = re.match(r"-(\d+)([a-z])\Z", text) or re.match(r"(\d+) ([a-z]{2,}) ago\Z", text)
    if not m or m[2] not in _UNITS:
        return None
    n, unit = int(m[1]), _UNITS[m[2]]
    return None if n > 100 * 366 * 86400 // unit else n * unit


def parse_when(text: str, now: Optional[float] = None) -> Tuple[int, str]:
    """(packed time, precision) of a time form; precision is "day",
    "minute", "second" or "raw". ValueError (TIME_FORMS) when it is none."""
    now = _time.time() if now is None else now
    got = _absolute(text)
    if got:
        return got
    t, precision = 0, SECOND
    if len(text) >= 16 and text[10] in "T ":
        zone = min((i for i in (text.find(c, 16) for c in "Z+-") if i >= 0), default=-1)
        wall = _absolute(text[:zone]) if zone >= 0 else None
        z = _ZONE.match(text[zone:]) if zone >= 0 else None
        if wall and wall[1] in (MINUTE, SECOND) and z and int(z[2] or 0) <= 23 and int(z[3] or 0) <= 59:
            minutes = 0 if text[zone] == "Z" else (int(z[2]) * 60 + int(z[3] or 0)) * (-1 if z[1] == "-" else 1)
            d = unpack(wall[0])
            utc = d.replace(tzinfo=_dt.timezone.utc).timestamp() - minutes * 60 if d else None
            t, precision = (_local(utc) if utc is not None else 0), wall[1]
    elif text == "now":
        t = _local(now)
    elif _ago(text) is not None:
        t = _local(now - _ago(text))
    else:
        day, clock = text, ""
        if " " in text:
            day, clock = text.split(" ", 1)
        elif ":" in text:
            day, clock = "today", text
        m = _CLOCK.match(clock) if clock else None
        if day in ("today", "yesterday") and (m or not clock):
            d = _dt.datetime.fromtimestamp(now - (86400 if day == "yesterday" else 0))
            h, mi, s = (int(m[1]), int(m[2]), int(m[3] or 0)) if m else (0, 0, 0)
            precision = DAY if not m else MINUTE if m[3] is None else SECOND
            if h <= 23 and mi <= 59 and s <= 59:
                t = pack(d.year, d.month, d.day, h, mi, s)
    if not t:
        raise ValueError(TIME_FORMS)
    return t, precision


def end_of_span(t: int, precision: str) -> int:
    """The last second of the day or minute a time of that precision names."""
    if precision == DAY:
        return t | 23 << 12 | 59 << 6 | 59
    if precision == MINUTE:
        return t | 59
    return t
