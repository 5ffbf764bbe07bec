# SPDX-License-Identifier: Apache-2.0
"""zklog: ZKLog's operation log from Python, over the library's C interface
(zklog_c.h) with ctypes, and over the record library that zklog uses (its
native side, _zkrecord: catalogs, filters, time forms; zklog._native).

    import zklog
    with zklog.Log("/srv/log", create=True) as log:     # writes; makes the log if missing
        log.write(type=3, user="operator1", devicename="Gate camera")
        log.flush()
    with zklog.Log("/srv/log") as log:                  # reads only (the default)
        for record in log.search(since="2026-03-01 10:00", types=[3]):
            print(record.time, record.user, record.as_dict())
        print(log.status())                             # what the read-only open found wrong
    with zklog.Log("/srv/log") as log:                  # names and labels from the event catalog
        for r in log.search(types="Sessions", user="~müller", exclude_types="logout"):
            print(r.time, r.event, r.info_label, r.user)

A Log opened for reading (the default) goes through the library's read-only
open: it never creates, writes, mends or locks anything, reads a log that a
running host holds, and a directory without a log raises ZKLogError -24.
writable=True writes to an existing log; create=True also makes one.

The library is the one named by the environment variable ZKLOG_LIBRARY (a
path to libZKLog.so.1 or ZKLog.dll), else the installed one found by the
system's loader; the record library is _zkrecord beside this file (or the
one ZKLOG_RECORD_LIBRARY names), and `import zklog` fails with an ImportError
saying how to get it when it is missing. A process holds one log at a time
(the library keeps one).
Every failure raises ZKLogError, which carries the code and its text.

Records carry the names and labels of the log's event catalog
(docs/CATALOG.md; zklog.catalog reads it), found as every reader finds it:
Log(..., catalog=PATH), else $ZKLOG_CATALOG, else zklog-catalog.json in the
log's directory, else the system-wide file (/etc/zklog/catalog.json, on
Windows %ProgramData%\\ZKLog\\catalog.json). A catalog that cannot be read
gives a warning (zklog.CatalogWarning, naming the file and what is wrong)
and records show numbers. search() filters as `zklog query` does
(zklog.filters); `python -m zklog` takes the tool's query options.
"""

from __future__ import annotations


import ctypes
import datetime as _dt
import os
import threading
from dataclasses import dataclass, field, asdict
from typing import Any, Dict, Iterator, List, Optional, Set, Tuple, Union

from ._native import ITEM_MAGIC, _LogItem, zklog_library_names
from .catalog import Catalog, CatalogError, CatalogWarning, load_catalog, open_catalog, parse_catalog
from .filters import Filter, TextSpec, TypeSpec, fold

__all__ = ["Log", "Search", "Record", "ZKLogError", "library", "version", "Catalog", "CatalogError",
           "CatalogWarning", "Filter", "load_catalog", "parse_catalog", "fold"]

#: A time as search() and write() take it: a datetime, a date, a text
#: "YYYY-MM-DD[ HH:MM[:SS]]", a packed int, or None (no bound; now for write).
TimeSpec = Union[None, _dt.datetime, _dt.date, str, int]

EOF_CODE = -3


class _ReadStatus(ctypes.Structure):
    """ZKLogReadStatus (zklog_c.h)."""
    _fields_ = [
        ("result", ctypes.c_int32),
        ("flags", ctypes.c_uint32),
        ("curclus", ctypes.c_uint32),
        ("clusters", ctypes.c_uint32),
        ("counted", ctypes.c_uint64),
        ("cut", ctypes.c_uint64),
        ("unreadable", ctypes.c_uint64),
        ("disagreeing", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("datasize", ctypes.c_uint64),
        ("problem", ctypes.c_char * 256),
    ]


assert ctypes.sizeof(_ReadStatus) == 312

# ZKLOG_RS_* bits of a status's flags, by name.
STATUS_FLAGS = {0x01: "live", 0x02: "cut", 0x04: "unreadable", 0x08: "disagree", 0x10: "torn", 0x20: "bad head",
                0x40: "count too high"}


def _status_dict(st: _ReadStatus) -> Dict[str, Any]:
    return dict(result=st.result, flags=st.flags,
                problems=[name for bit, name in STATUS_FLAGS.items() if st.flags & bit and bit != 0x01],
                live=bool(st.flags & 0x01), current_cluster=st.curclus, clusters=st.clusters,
                counted=st.counted, cut=st.cut, unreadable=st.unreadable, disagreeing=st.disagreeing,
                data_size=st.datasize, problem=bytes(st.problem).decode("utf-8", errors="replace"))

_TEXT_FIELDS = ("user", "devicename", "groupname", "chnname")
_INT_FIELDS = ("type", "info", "devicetype", "chntype", "detail")
_BYTE_FIELDS = ("reserved0", "reserved1")


class ZKLogError(Exception):
    """A ZKLog call failed: `code` is its result (a small negative number),
    `text` the library's phrase for it."""

    def __init__(self, code: int, call: str) -> None:
        self.code = code
        self.call = call
        self.text = _text_of(code)
        super().__init__(f"{call}: {code} ({self.text})")


def _load() -> ctypes.CDLL:
    errors = []
    for name in zklog_library_names():
        try:
            lib = ctypes.CDLL(name)
            break
        except OSError as e:
            errors.append(f"{name}: {e}")
    else:
        raise OSError("ZKLog library not found (set ZKLOG_LIBRARY): " + "; ".join(errors))
    i32, u32, p = ctypes.c_int32, ctypes.c_uint32, ctypes.c_void_p
    sig = {
        "ZKLogInitialize": (i32, [ctypes.c_char_p]),
        "ZKLogInitializeUtf8": (i32, [ctypes.c_char_p]),
        "ZKLogInvalidate": (i32, []),
        "ZKLogWrite": (i32, [p, ctypes.POINTER(_LogItem), u32]),
        "ZKLogFlush": (i32, [p]),
        "ZKLogClear": (i32, [p]),
        "ZKLogOpen": (i32, [ctypes.POINTER(p), p]),
        "ZKLogClose": (i32, [p]),
        "ZKLogSetupRange": (i32, [p, u32, u32, u32]),
        "ZKLogReadItems": (i32, [p, ctypes.POINTER(_LogItem), u32, ctypes.POINTER(u32)]),
        "ZKLogResultString": (ctypes.c_char_p, [i32]),
        "ZKLogTimeNow": (u32, []),
        "ZKLogTimeMake": (u32, [ctypes.c_int] * 6),
        "ZKLogTimeFromText": (i32, [ctypes.c_char_p, ctypes.POINTER(u32)]),
        "ZKLogTimeToText": (i32, [u32, ctypes.c_char_p, u32]),
        "ZKLogVersion": (ctypes.c_char_p, []),
        "ZKLogVersionNumber": (i32, []),
        "ZKLogOpenReadOnly": (i32, [ctypes.c_char_p, ctypes.POINTER(p), ctypes.POINTER(_ReadStatus)]),
        "ZKLogGetReadStatus": (i32, [p, ctypes.POINTER(_ReadStatus)]),
    }
    for name, (res, args) in sig.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = res, args
    return lib


_lib = None


def library() -> ctypes.CDLL:
    """The loaded ZKLog library (loaded on first use)."""
    global _lib
    if _lib is None:
        _lib = _load()
    return _lib


def version() -> str:
    """The loaded library's version text ("1.0.0")."""
    return library().ZKLogVersion().decode()


def _text_of(code: int) -> str:
    try:
        return library().ZKLogResultString(code).decode()
    except OSError:
        return "unknown result"


def _check(call: str, code: int) -> int:
    if code != 0:
        raise ZKLogError(code, call)
    return code


# --- Times ------------------------------------------------------------------
def _rxtime(value: TimeSpec, name: str) -> int:
    """A packed time from a datetime, a text ("YYYY-MM-DD[ HH:MM[:SS]]") or
    an int (already packed); None gives 0, no bound."""
    if value is None:
        return 0
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    if isinstance(value, _dt.datetime):
        t = library().ZKLogTimeMake(value.year, value.month, value.day, value.hour, value.minute, value.second)
        if t == 0:
            raise ValueError(f"{name}: {value} is outside 2000-2063")
        return t
    if isinstance(value, _dt.date):
        return _rxtime(_dt.datetime(value.year, value.month, value.day), name)
    if isinstance(value, str):
        out = ctypes.c_uint32(0)
        if library().ZKLogTimeFromText(value.encode(), ctypes.byref(out)) != 0:
            raise ValueError(f"{name}: {value!r} is not YYYY-MM-DD[ HH:MM[:SS]] in 2000-2063")
        return out.value
    raise TypeError(f"{name}: a datetime, a text or None, not {type(value).__name__}")


def _datetime(t: int) -> Optional[_dt.datetime]:
    """The datetime of a packed time; None for 0 or one whose fields are out of range."""
    if t == 0:
        return None
    try:
        return _dt.datetime(2000 + (t >> 26), (t >> 22) & 0xF, (t >> 17) & 0x1F,
                            (t >> 12) & 0x1F, (t >> 6) & 0x3F, t & 0x3F)
    except ValueError:
        return None


# --- Records ----------------------------------------------------------------
@dataclass
class Record:
    """One log record. `time` is a naive local datetime (None when empty or
    no valid time); `rawtime` the packed value as stored. Text fields are
    the stored bytes up to the first zero, as UTF-8.

    From the catalog (None where it says nothing, or without one): `event`
    the type's name, `group` its group, `severity` its syslog severity
    (0-7), and the labels of the four code fields. They are shown, never
    stored."""
    time: Optional[_dt.datetime]
    rawtime: int
    type: int
    info: int
    user: str
    devicetype: int
    devicename: str
    groupname: str
    chntype: int
    chnname: str
    detail: int
    reserved0: bytes = field(default=bytes(4), repr=False)
    reserved1: bytes = field(default=bytes(256), repr=False)
    event: Optional[str] = None
    group: Optional[str] = None
    severity: Optional[int] = None
    info_label: Optional[str] = None
    detail_label: Optional[str] = None
    devicetype_label: Optional[str] = None
    chntype_label: Optional[str] = None

    def as_dict(self) -> Dict[str, Any]:
        """Every field by name (a plain dict)."""
        return asdict(self)

    @classmethod
    def _from_item(cls, item: _LogItem, catalog: Optional[Catalog] = None) -> "Record":
        def text(name: str) -> str:
            raw = bytes(getattr(item, name))  # ctypes stops at the first zero byte
            return raw.decode("utf-8", errors="replace")
        names: Dict[str, Any] = {}
        if catalog is not None:
            t = catalog.find(item.type)
            if t is not None:
                names.update(event=t.name, group=t.group or None, severity=t.severity)
            for f in ("info", "detail", "devicetype", "chntype"):
                names[f + "_label"] = catalog.label(f, item.type, getattr(item, f))
        return cls(time=_datetime(item.time), rawtime=item.time,
                   type=item.type, info=item.info, user=text("user"), devicetype=item.devicetype,
                   devicename=text("devicename"), groupname=text("groupname"), chntype=item.chntype,
                   chnname=text("chnname"), detail=item.detail,
                   reserved0=bytes(item.reserved0), reserved1=bytes(item.reserved1), **names)


def _item(fields: Dict[str, Any]) -> _LogItem:
    item = _LogItem()
    item.magic = ITEM_MAGIC
    unknown = set(fields) - set(_TEXT_FIELDS + _INT_FIELDS + _BYTE_FIELDS + ("time",))
    if unknown:
        raise TypeError("unknown record fields: " + ", ".join(sorted(unknown)))
    t = fields.get("time")
    t = library().ZKLogTimeNow() if t is None else _rxtime(t, "time")
    if not 0 <= t <= 0xFFFFFFFF:
        raise ValueError(f"time: {t} is not a packed time (0 to 2**32-1)")
    item.time = t
    for name in _INT_FIELDS:
        value = int(fields.get(name, 0))
        if not -2**31 <= value < 2**31:
            raise ValueError(f"{name}: {value} is not a 32-bit number (-2**31 to 2**31-1)")
        setattr(item, name, value)
    for name in _TEXT_FIELDS:
        raw = str(fields.get(name, "")).encode("utf-8")
        width = getattr(_LogItem, name).size
        if b"\0" in raw:
            raise ValueError(f"{name}: holds a NUL character (at byte {raw.index(0)}); the field ends at its first NUL")
        if len(raw) > width:
            raise ValueError(f"{name}: {len(raw)} bytes do not fit its {width}")
        setattr(item, name, raw)
    for name in _BYTE_FIELDS:
        if name in fields:
            raw = bytes(fields[name])
            size = getattr(_LogItem, name).size
            if len(raw) != size:
                raise ValueError(f"{name}: {size} bytes, not {len(raw)}")
            ctypes.memmove(ctypes.addressof(item) + getattr(_LogItem, name).offset, raw, size)
    return item


# --- The log ------------------------------------------------------------------
_open_directory = None

# Serialises close() against every other call into the library: a thread
# that closes the log waits for a write or read in progress, and a call that
# starts after close() finds the log closed (-19) instead of a freed system.
_calls = threading.RLock()


def _open_read_only(directory: str) -> Tuple[Optional[ctypes.c_void_p], _ReadStatus]:
    """(handle, status) of a read-only open; (None, status) when it failed."""
    handle = ctypes.c_void_p()
    st = _ReadStatus()
    code = library().ZKLogOpenReadOnly(os.fspath(directory).encode(), ctypes.byref(handle), ctypes.byref(st))
    if code != 0:
        st.result = code
        return None, st
    return handle, st


class Log:
    """The log in `directory`, until close().

    By default for reading only, through the library's read-only open: no
    byte of the log changes, and a directory without a log raises
    ZKLogError -24. writable=True opens an existing log for writing;
    create=True also makes one where there is none. One writable Log is open
    at a time in a process (the library keeps one); read-only ones need no
    such care. Use it as a context manager: the log is closed (what is
    pending saved) when the block ends. Its methods may be called from several
    threads; close() waits for the calls in progress, and calls after it raise
    ZKLogError(-19).

    `catalog`: the event catalog's path (names, groups, labels), instead of
    the lookup ($ZKLOG_CATALOG, zklog-catalog.json beside the log, the
    system-wide file); a Catalog object is taken as it is, and False reads
    none. One that cannot be read warns (CatalogWarning) and records show
    numbers. The catalog is read once, when the Log is opened: `self.catalog`
    (None for none)."""

    def __init__(self, directory: Union[str, os.PathLike], create: bool = False, writable: bool = False,
                 catalog: Union[None, bool, str, os.PathLike, Catalog] = None) -> None:
        global _open_directory
        directory = os.fspath(directory)
        self.directory: Optional[str] = None
        self.read_only = not (create or writable)
        self._searches: Set["Search"] = set()
        lib = library()
        if not create:
            # The log must be there: looked at without changing anything.
            handle, st = _open_read_only(directory)
            if handle is None:
                raise ZKLogError(st.result, f"Log({directory!r})")
            lib.ZKLogClose(handle)
        if isinstance(catalog, Catalog):
            self.catalog: Optional[Catalog] = catalog
        elif catalog is False:
            self.catalog = None
        else:
            self.catalog = open_catalog(os.fspath(catalog) if catalog else None, directory)
        if self.read_only:
            self.directory = directory
            return
        if _open_directory is not None:
            raise ZKLogError(-19, f"Log({directory!r}): {_open_directory!r} is open in this process")
        # UTF-8 on every system: on Windows the plain entry point would read
        # the bytes in the ANSI code page.
        lib.ZKLogInitializeUtf8(directory.encode())
        # ZKLogInitialize answers 0 whatever became of the log; a flush tells
        # whether its disk is open.
        code = lib.ZKLogFlush(None)
        if code != 0:
            lib.ZKLogInvalidate()
            raise ZKLogError(code, f"Log({directory!r})")
        self.directory = directory
        _open_directory = directory

    def status(self) -> Dict[str, Any]:
        """What the library's read-only open finds in the log now, after a
        search over every record: a dict with 'problems' (names of what is
        wrong, [] for none), 'problem' (the first in words) and counts."""
        self._live()
        handle, st = _open_read_only(self.directory)
        if handle is None:
            return _status_dict(st)
        lib = library()
        try:
            items = (_LogItem * 256)()
            got = ctypes.c_uint32(0)
            code = lib.ZKLogSetupRange(handle, 0, 0, 0xFFFFFFFF)
            while code == 0:
                code = lib.ZKLogReadItems(handle, items, 256, ctypes.byref(got))
            lib.ZKLogGetReadStatus(handle, ctypes.byref(st))
        finally:
            lib.ZKLogClose(handle)
        return _status_dict(st)

    def _writer(self, call: str) -> None:
        self._live()
        if self.read_only:
            raise ZKLogError(-20, f"{call}: the log is open for reading only (Log(..., writable=True) writes)")

    @property
    def closed(self) -> bool:
        """True once close() has run."""
        return self.directory is None

    def _live(self) -> None:
        if self.directory is None:
            raise ZKLogError(-19, "the log is closed")

    def write(self, flush: bool = False, **fields: Any) -> None:
        """Writes one record: time (datetime, text or packed; default now),
        type, info, user, devicetype, devicename, groupname, chntype,
        chnname, detail, and reserved0/reserved1 (bytes, carried unchanged).
        flush=True: on disk before it returns."""
        self._writer("write")
        item = _item(fields)
        with _calls:
            self._live()
            _check("ZKLogWrite", library().ZKLogWrite(None, ctypes.byref(item), 1 if flush else 0))

    def flush(self) -> None:
        """Puts every record written so far on disk."""
        with _calls:
            self._writer("flush")
            _check("ZKLogFlush", library().ZKLogFlush(None))

    def clear(self) -> None:
        """Empties the log."""
        with _calls:
            self._writer("clear")
            _check("ZKLogClear", library().ZKLogClear(None))

    def search(self, since: TimeSpec = None, until: TimeSpec = None, types: TypeSpec = None, batch: int = 64,
               **criteria: Any) -> "Search":
        """The records from `since` to `until` (datetime, text, a packed
        int, or None: no bound) that pass the filter, newest first: a
        Search, to iterate once (and close, or use in a with block).

        The criteria are zklog query's, by its option's name with '_' for
        '-' (zklog.filters; a list means either): `types`/`exclude_types`
        numbers, "8-11" ranges, type and group names of the catalog (None:
        every type; [] none); `user`, `device`, `group`, `channel` and their
        `exclude_` forms the whole field or "~part" in any case; `text` a
        part of any text field, the event name or a label; `info`, `detail`
        numbers. A bad value raises ValueError naming its criterion, an
        unknown criterion TypeError."""
        since, until = _rxtime(since, "since"), _rxtime(until, "until")
        f = Filter(self.catalog, types=types, **criteria)
        with _calls:
            self._live()
            s = Search(self, since, until, f, batch)
            self._searches.add(s)
            return s

    def records(self, **search: Any) -> List[Record]:
        """The records of search(**search) as a list."""
        with self.search(**search) as s:
            return list(s)

    def close(self) -> None:
        """Closes the log (what is pending saved) and its searches."""
        global _open_directory
        with _calls:
            if self.directory is None:
                return
            for s in list(self._searches):
                s.close()
            read_only, self.directory = self.read_only, None
            if read_only:
                return
            _open_directory = None
            code = library().ZKLogInvalidate()
        if code < 0:
            raise ZKLogError(code, "ZKLogInvalidate")

    def __enter__(self) -> "Log":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


class Search:
    """A reader on the log, positioned by its bounds; iterating yields Records
    newest first. close() (or the end of a with block, or of the iteration)
    gives the reader back."""

    def __init__(self, log: Log, since: int, until: int, filter: Filter, batch: int) -> None:
        lib = library()
        self._handle: Optional[ctypes.c_void_p] = None
        if log.read_only:
            handle, st = _open_read_only(log.directory)
            if handle is None:
                raise ZKLogError(st.result, "ZKLogOpenReadOnly")
        else:
            handle = ctypes.c_void_p()
            _check("ZKLogOpen", lib.ZKLogOpen(ctypes.byref(handle), None))
        self._log = log
        self._handle = handle
        self._filter = filter
        self._catalog = log.catalog
        self._items = (_LogItem * max(1, int(batch)))()
        self._matched = (ctypes.c_uint8 * len(self._items))()
        code = lib.ZKLogSetupRange(handle, since, until, filter.mask())
        if code != 0:
            self.close()
            raise ZKLogError(code, "ZKLogSetupRange")

    @property
    def closed(self) -> bool:
        """True once the reader is given back."""
        return self._handle is None

    def status(self) -> Optional[Dict[str, Any]]:
        """What this search's read-only open has found so far (a dict as
        Log.status gives); None for a writable Log's search."""
        if self._handle is None or not self._log.read_only:
            return None
        st = _ReadStatus()
        _check("ZKLogGetReadStatus", library().ZKLogGetReadStatus(self._handle, ctypes.byref(st)))
        return _status_dict(st)

    def __iter__(self) -> Iterator[Record]:
        lib = library()
        got = ctypes.c_uint32(0)
        try:
            while self._handle is not None:
                with _calls:
                    if self._handle is None:  # the log was closed meanwhile
                        if self._log.closed:
                            raise ZKLogError(-19, "the log was closed during the search")
                        break
                    code = lib.ZKLogReadItems(self._handle, self._items, len(self._items), ctypes.byref(got))
                    n = got.value
                    if self._filter.is_empty():
                        passed = range(n)
                    else:
                        self._filter.match_batch(self._items, n, self._matched)
                        passed = [i for i in range(n) if self._matched[i]]
                    records = [Record._from_item(self._items[i], self._catalog) for i in passed]
                yield from records
                if code == EOF_CODE:
                    break
                _check("ZKLogReadItems", code)
        finally:
            self.close()

    def close(self) -> None:
        """Gives the reader back (again: nothing)."""
        with _calls:
            if self._handle is None:
                return
            library().ZKLogClose(self._handle)
            self._handle = None
            self._log._searches.discard(self)

    def __enter__(self) -> "Search":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
