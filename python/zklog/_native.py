# SPDX-License-Identifier: Apache-2.0
"""The module's native side: _zkrecord, the record library that zklog, the
viewer and the forwarder use (record/), behind the plain C interface of
python/native/zkrecord_c.h. Catalogs, filters, case folding and time texts
go through it, so that the module reads, matches and refuses exactly what
the tool does.

It is the file named by ZKLOG_RECORD_LIBRARY, else _zkrecord.so beside this
file (built on Linux; the Windows zip ships no Python module), where `make
install`, the python3-zklog package and `pip install <build>/python-package`
put it. It needs
libZKLog.so.1, which is loaded first as the module finds it (ZKLOG_LIBRARY,
else the system's loader). Without it `import zklog` fails: there is no
second copy of these rules in Python.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import json
import os
import sys
from typing import Any, Callable, Iterable, List, Optional, Tuple

ITEM_MAGIC = 264


class _LogItem(ctypes.Structure):
    """LogItem (zklog_c.h), the 512-byte record."""
    _pack_ = 1
    _fields_ = [
        ("magic", ctypes.c_uint32),
        ("reserved0", ctypes.c_uint8 * 4),
        ("time", ctypes.c_uint32),
        ("type", ctypes.c_int32),
        ("info", ctypes.c_int32),
        ("user", ctypes.c_char * 32),
        ("devicetype", ctypes.c_int32),
        ("devicename", ctypes.c_char * 64),
        ("groupname", ctypes.c_char * 64),
        ("chntype", ctypes.c_int32),
        ("chnname", ctypes.c_char * 64),
        ("detail", ctypes.c_int32),
        ("reserved1", ctypes.c_uint8 * 256),
    ]


assert ctypes.sizeof(_LogItem) == 512

# Results of the native calls (zkrecord_c.h).
OK, EVALUE, ETYPE, ENONE = 0, -1, -2, -3


def zklog_library_names() -> List[str]:
    """Where libZKLog is looked for: ZKLOG_LIBRARY, else the installed one."""
    env = os.environ.get("ZKLOG_LIBRARY")
    if env:
        return [env]
    names = ["ZKLog.dll"] if sys.platform == "win32" else ["libZKLog.so.1"]
    found = ctypes.util.find_library("ZKLog")
    if found:
        names.append(found)
    return names


def _record_library_name() -> str:
    env = os.environ.get("ZKLOG_RECORD_LIBRARY")
    if env:
        return env
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "_zkrecord.so")


def _load() -> ctypes.CDLL:
    # libZKLog first: the native library needs it and, loaded, finds it by its name.
    for name in zklog_library_names():
        try:
            ctypes.CDLL(name)
            break
        except OSError:
            pass
    name = _record_library_name()
    try:
        lib = ctypes.CDLL(name)
    except OSError as e:
        raise ImportError(
            f"zklog: its native side, the record library {name}, cannot be loaded ({e}). It is built with ZKLog "
            "(cmake --build, target _zkrecord) and installed beside the module by `make install`, by the "
            "python3-zklog package or by `pip install <build>/python-package`; ZKLOG_RECORD_LIBRARY may name "
            "the file.", name=__name__, path=name) from None
    i32, u32, p, s, sz = ctypes.c_int32, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t
    pp = ctypes.POINTER(p)
    sig = {
        "zkr_free": (None, [p]),
        "zkr_catalog_parse": (i32, [s, sz, s, pp, pp]),
        "zkr_catalog_load": (i32, [s, pp, pp]),
        "zkr_catalog_open": (i32, [s, s, pp, pp]),
        "zkr_catalog_find": (i32, [s, s, pp, pp]),
        "zkr_catalog_system_path": (p, []),
        "zkr_catalog_model": (p, [p]),
        "zkr_catalog_free": (None, [p]),
        "zkr_parse_severity": (i32, [s]),
        "zkr_severity_names": (s, []),
        "zkr_filter_new": (i32, [p, s, ctypes.c_int64, pp, pp]),
        "zkr_filter_criteria": (p, []),
        "zkr_filter_mask": (u32, [p]),
        "zkr_filter_time_only": (i32, [p]),
        "zkr_filter_match": (i32, [p, ctypes.POINTER(_LogItem)]),
        "zkr_filter_match_batch": (u32, [p, ctypes.POINTER(_LogItem), u32, ctypes.POINTER(ctypes.c_uint8)]),
        "zkr_filter_free": (None, [p]),
        "zkr_fold": (p, [s, sz]),
        "zkr_parse_when": (i32, [s, ctypes.c_int64, ctypes.POINTER(u32), ctypes.POINTER(ctypes.c_int)]),
        "zkr_end_of_span": (u32, [u32, ctypes.c_int]),
        "zkr_time_text": (p, [u32]),
        "zkr_time_forms": (s, []),
    }
    for fn, (res, args) in sig.items():
        f = getattr(lib, fn)
        f.restype, f.argtypes = res, args
    return lib


lib = _load()


def utf8(text: str) -> bytes:
    return text.encode("utf-8", errors="surrogatepass")


def take(ptr: Optional[int]) -> Optional[str]:
    """The text of a string the native side returned, which is then freed."""
    if not ptr:
        return None
    try:
        return ctypes.string_at(ptr).decode("utf-8", errors="replace")
    finally:
        lib.zkr_free(ptr)


class Handle:
    """A native catalog or filter, freed with the object."""

    def __init__(self, pointer: ctypes.c_void_p, free: Callable[[Any], None]) -> None:
        self.pointer, self._free = pointer, free

    def __del__(self) -> None:
        if self.pointer:
            self._free(self.pointer)
            self.pointer = None


def made(call: Callable[..., int], free: Callable[[Any], None], *args: Any) -> Tuple[int, Optional[Handle], str]:
    """(result, handle, words) of a native call that makes a handle."""
    out, words = ctypes.c_void_p(), ctypes.c_void_p()
    code = call(*args, ctypes.byref(out), ctypes.byref(words))
    return code, (Handle(out, free) if code == OK else None), take(words.value) or ""


def fold_text(text: str) -> str:
    raw = utf8(text)
    return take(lib.zkr_fold(raw, len(raw))) or ""


def criteria_json(criteria: List[Tuple[str, Any]]) -> bytes:
    """The [name, value] pairs of a filter as the native side takes them."""
    def value(name: str, v: Any) -> Any:
        if v is None or isinstance(v, (str, int)):
            return v
        if not isinstance(v, Iterable):
            raise TypeError(f"{name}: a text, a number or a list of them, not {type(v).__name__}")
        out = list(v)
        for one in out:
            if not isinstance(one, (str, int)):
                raise TypeError(f"{name}: texts or numbers, not {type(one).__name__}")
        return out
    return utf8(json.dumps([[name, value(name, v)] for name, v in criteria]))
