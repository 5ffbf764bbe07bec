# SPDX-License-Identifier: Apache-2.0
"""The event catalog: what a host's record types and codes mean.

One JSON file (docs/CATALOG.md) names each record type (name, group, syslog
severity, a one-line description) and labels values of info, detail,
devicetype and chntype, for every type or per type. The record library (the
module's native side) reads and checks it as zklog does, with zklog's errors
naming the file, the line and the field, and finds it in the same order as
every other reader: an explicit path, $ZKLOG_CATALOG, zklog-catalog.json in
the log's directory, the system-wide file, else none.

A Catalog is immutable once read; share it between threads freely.
"""

from __future__ import annotations

import ctypes
import json
import os
import warnings
from dataclasses import dataclass, field
from functools import cached_property
from typing import Any, Dict, List, Mapping, Optional, Tuple

from . import _native
from ._native import lib

__all__ = ["Catalog", "CatalogType", "CatalogError", "CatalogWarning", "LABEL_FIELDS", "CATALOG_FILE_NAME",
           "CATALOG_ENV", "system_catalog_path", "find_catalog", "load_catalog", "parse_catalog", "open_catalog",
           "parse_severity"]

#: The record fields that take labels, in the order of the catalog's keys.
LABEL_FIELDS: Tuple[str, ...] = ("info", "detail", "devicetype", "chntype")
#: The file name a host gives its catalog beside its log.
CATALOG_FILE_NAME = "zklog-catalog.json"
#: The environment variable naming a catalog.
CATALOG_ENV = "ZKLOG_CATALOG"
SEVERITY_NAMES = lib.zkr_severity_names().decode()


class CatalogError(ValueError):
    """A catalog that cannot be read: the message is "FILE:LINE: FIELD: what
    is wrong" as zklog gives it."""


class CatalogWarning(UserWarning):
    """A catalog was found but could not be read; records show numbers."""


def parse_severity(text: str) -> Optional[int]:
    """The syslog severity (0-7) of a name ("err", "warning", ...) or digit;
    None when it is neither."""
    n = lib.zkr_parse_severity(_native.utf8(text))
    return None if n < 0 else n


@dataclass(frozen=True)
class CatalogType:
    """One record type of the catalog."""
    type: int
    name: str
    group: str = ""                 #: "" for none
    description: str = ""
    severity: Optional[int] = None  #: syslog 0-7; None: not given
    labels: Mapping[str, Mapping[int, str]] = field(default_factory=dict)  #: field -> value -> label


@dataclass(frozen=True)
class Catalog:
    """A parsed catalog: `types` in the file's order, `labels` for every type
    (field -> value -> label), `path` the file it came from."""
    path: str
    title: str = ""
    types: Tuple[CatalogType, ...] = ()
    labels: Mapping[str, Mapping[int, str]] = field(default_factory=dict)
    _handle: Any = field(default=None, init=False, repr=False, compare=False)

    @cached_property
    def _by_type(self) -> Dict[int, CatalogType]:
        return {t.type: t for t in self.types}

    def native(self) -> _native.Handle:
        """The record library's copy of this catalog, for filters (made from
        the fields for a Catalog built by hand; CatalogError when it is none)."""
        if self._handle is None:
            labels = lambda m: {f: {str(k): v for k, v in values.items()} for f, values in m.items()}
            types = [dict(type=t.type, name=t.name, group=t.group, description=t.description, labels=labels(t.labels),
                          **({} if t.severity is None else dict(severity=t.severity))) for t in self.types]
            text = json.dumps({"zklog-catalog": 1, "title": self.title, "labels": labels(self.labels), "types": types})
            object.__setattr__(self, "_handle", _parse(text, self.path))
        return self._handle

    def find(self, type: int) -> Optional[CatalogType]:
        """The catalog's entry of record type `type`, None when it has none."""
        return self._by_type.get(type)

    def find_name(self, name: str) -> Optional[CatalogType]:
        """The type named `name`, None when none is."""
        for t in self.types:
            if t.name == name:
                return t
        return None

    def name(self, type: int) -> Optional[str]:
        """The name of a record type, None when it has none."""
        t = self.find(type)
        return t.name if t else None

    def label(self, field_name: str, type: int, value: int) -> Optional[str]:
        """The label of `value` in `field_name` (info, detail, devicetype,
        chntype) of a record of `type`: the type's own, else the catalog's
        for every type, else None."""
        t = self.find(type)
        if t is not None and value in t.labels.get(field_name, {}):
            return t.labels[field_name][value]
        return self.labels.get(field_name, {}).get(value)

    def groups(self) -> List[str]:
        """The groups, in the order they first appear."""
        out: List[str] = []
        for t in self.types:
            if t.group and t.group not in out:
                out.append(t.group)
        return out

    def types_of_group(self, group: str) -> List[int]:
        """The record types of a group ([] for none or "")."""
        return [t.type for t in self.types if group and t.group == group]


# --- Through the record library -----------------------------------------------
def _parse(text: str, file: str) -> _native.Handle:
    raw = _native.utf8(text)
    code, handle, words = _native.made(lib.zkr_catalog_parse, lib.zkr_catalog_free, raw, len(raw), _native.utf8(file))
    if code != _native.OK:
        raise CatalogError(words)
    return handle


def _catalog(handle: _native.Handle) -> Catalog:
    """The Catalog of a native one."""
    model = json.loads(_native.take(lib.zkr_catalog_model(handle.pointer)))
    labels = lambda m: {f: {int(k): v for k, v in values.items()} for f, values in m.items()}
    types = tuple(CatalogType(t["type"], t["name"], t["group"], t["description"],
                              None if t["severity"] < 0 else t["severity"], labels(t["labels"]))
                  for t in model["types"])
    catalog = Catalog(model["path"], model["title"], types, labels(model["labels"]))
    object.__setattr__(catalog, "_handle", handle)
    return catalog


def parse_catalog(text: str, file: str) -> Catalog:
    """The catalog in `text` (named `file` in errors); CatalogError when it
    is no JSON or no catalog."""
    return _catalog(_parse(text, file))


def load_catalog(path: str) -> Catalog:
    """The catalog in the file `path`; CatalogError when it cannot be read."""
    code, handle, words = _native.made(lib.zkr_catalog_load, lib.zkr_catalog_free, _native.utf8(os.fspath(path)))
    if code != _native.OK:
        raise CatalogError(words)
    return _catalog(handle)


def system_catalog_path() -> str:
    """/etc/zklog/catalog.json; on Windows %ProgramData%\\ZKLog\\catalog.json."""
    return _native.take(lib.zkr_catalog_system_path()) or ""


def _text_or_none(value: Any) -> Optional[bytes]:
    return _native.utf8(os.fspath(value)) if value else None


def find_catalog(option: Optional[str], log_dir: Optional[str]) -> Tuple[Optional[str], str]:
    """(path, how) of the catalog a reader of the log in `log_dir` uses:
    `option` when given, else $ZKLOG_CATALOG when set, else
    zklog-catalog.json in the log's directory when it is a file, else the
    system-wide file when it is one; (None, "") for none."""
    path, how = ctypes.c_void_p(), ctypes.c_void_p()
    lib.zkr_catalog_find(_text_or_none(option), _text_or_none(log_dir), ctypes.byref(path),
                         ctypes.byref(how))
    path_text, how_text = _native.take(path.value), _native.take(how.value)
    return (path_text, how_text or "") if path_text else (None, "")


def open_catalog(option: Optional[str], log_dir: Optional[str], warn: bool = True) -> Optional[Catalog]:
    """find_catalog and load_catalog in one: the catalog, or None when there
    is none or it cannot be read. A catalog that cannot be read never stops
    a read: with `warn`, warnings.warn names the file and what is wrong, as
    zklog does, and None is returned (records show numbers)."""
    code, handle, words = _native.made(lib.zkr_catalog_open, lib.zkr_catalog_free, _text_or_none(option),
                                       _text_or_none(log_dir))
    if code == _native.OK:
        return _catalog(handle)
    if code == _native.EVALUE and warn:
        warnings.warn(words, CatalogWarning, stacklevel=3)
    return None
