# SPDX-License-Identifier: Apache-2.0
"""The event catalog: what a host's record types and codes mean.

One JSON file (docs/CATALOG.md) names each record type (name, group, syslog
severity, a one-line description) and labels values of info, detail,
devicetype and chntype, for every type or per type. This module reads it with
the json module, checks it as zklog does (the same rules, errors naming the
file, the line and the field), and finds it in the same order as every other
reader: an explicit path, $ZKLOG_CATALOG, zklog-catalog.json in the log's
directory, the system-wide file, else none.

A Catalog is immutable once read; share it between threads freely.
"""

from __future__ import annotations

import json
import os
import re
import sys
import warnings
from dataclasses import dataclass, field
from typing import Dict, List, Mapping, Optional, Tuple

__all__ = ["Catalog", "CatalogType", "CatalogError", "LABEL_FIELDS", "CATALOG_FILE_NAME", "CATALOG_ENV",
           "system_catalog_path", "find_catalog", "load_catalog", "open_catalog", "parse_severity"]

#: The record fields that take labels, in the order of the catalog's keys.
LABEL_FIELDS: Tuple[str, ...] = ("info", "detail", "devicetype", "chntype")
#: The file name a host gives its catalog beside its log.
CATALOG_FILE_NAME = "zklog-catalog.json"
#: The environment variable naming a catalog.
CATALOG_ENV = "ZKLOG_CATALOG"

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1
_MAX_FILE = 16 << 20
_SEVERITIES = {"emerg": 0, "alert": 1, "crit": 2, "err": 3, "error": 3, "warning": 4, "warn": 4, "notice": 5,
               "info": 6, "debug": 7}
SEVERITY_NAMES = "emerg, alert, crit, err, warning, notice, info, debug or 0-7"
_NAME = re.compile(r"[A-Za-z_.][A-Za-z0-9_.-]*\Z")
_LABEL_KEY = re.compile(r"-?[0-9]+\Z")


class CatalogError(ValueError):
    """A catalog that cannot be read: the message is "FILE:LINE: FIELD: what
    is wrong" as zklog gives it."""


def parse_severity(text: str) -> Optional[int]:
    """The syslog severity (0-7) of a name ("err", "warning", ...) or digit;
    None when it is neither."""
    if text in _SEVERITIES:
        return _SEVERITIES[text]
    if len(text) == 1 and "0" <= text <= "7":
        return int(text)
    return None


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

    def find(self, type: int) -> Optional[CatalogType]:
        """The catalog's entry of record type `type`, None when it has none."""
        for t in self.types:
            if t.type == type:
                return t
        return None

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


# --- Lines of values ----------------------------------------------------------
def _value_lines(text: str) -> Dict[str, int]:
    """The line of each value of valid JSON text, by its path ("types[2].name")."""
    lines: Dict[str, int] = {}
    at, line, n = 0, 1, len(text)

    def skip() -> None:
        nonlocal at, line
        while at < n and text[at] in " \t\r\n":
            line += text[at] == "\n"
            at += 1

    def string() -> str:
        nonlocal at
        start = at
        at += 1
        while at < n and text[at] != '"':
            at += 2 if text[at] == "\\" else 1
        at += 1
        return json.loads(text[start:at])

    def value(path: str) -> None:
        nonlocal at
        lines[path] = line
        if at >= n:
            return
        c = text[at]
        if c in "{[":
            close = "}" if c == "{" else "]"
            at += 1
            skip()
            i = 0
            while at < n and text[at] != close:
                if c == "{":
                    key = string()
                    skip()
                    at += 1  # :
                    skip()
                    value(key if not path else path + "." + key)
                else:
                    value(f"{path}[{i}]")
                    i += 1
                skip()
                if at < n and text[at] == ",":
                    at += 1
                skip()
            at += 1
        elif c == '"':
            string()
        else:
            while at < n and text[at] not in ",]} \t\r\n":
                at += 1

    skip()
    value("")
    return lines


# --- Checks -------------------------------------------------------------------
class _Parser:
    def __init__(self, text: str, file: str) -> None:
        self.text, self.file = text, file
        self.lines: Dict[str, int] = {}

    def fail(self, path: str, what: str) -> CatalogError:
        line = self.lines.get(path, 1)
        return CatalogError(f"{self.file}:{line}: " + (f"{path}: " if path else "") + what)

    @staticmethod
    def join(path: str, key: str) -> str:
        return key if not path else path + "." + key

    def keys(self, j: dict, path: str, known: Tuple[str, ...]) -> None:
        for k in j:
            if k != "comment" and k not in known:
                raise self.fail(self.join(path, k), f"unknown key (keys here: {', '.join(known)})")

    def one_text(self, j: object, path: str, one_line: bool, limit: int) -> str:
        if not isinstance(j, str):
            raise self.fail(path, "must be text")
        size = len(j.encode("utf-8", errors="surrogatepass"))
        if size > limit:
            raise self.fail(path, f"is {size} bytes; at most {limit}")
        if one_line and any(ord(c) < 0x20 or ord(c) == 0x7F for c in j):
            raise self.fail(path, "must be one line of text (no control characters)")
        return j

    def label_map(self, j: object, path: str) -> Dict[int, str]:
        if not isinstance(j, dict):
            raise self.fail(path, 'must be an object of "value": "label"')
        out: Dict[int, str] = {}
        for k, v in j.items():
            p = self.join(path, k)
            if not _LABEL_KEY.match(k) or not INT32_MIN <= int(k) <= INT32_MAX:
                raise self.fail(p, f'"{k}" is no 32-bit number (the keys are the field\'s values, e.g. "1")')
            out[int(k)] = self.one_text(v, p, True, 256)
        return out

    def label_set(self, j: object, path: str) -> Dict[str, Dict[int, str]]:
        if not isinstance(j, dict):
            raise self.fail(path, "must be an object with info, detail, devicetype or chntype")
        self.keys(j, path, LABEL_FIELDS)
        return {f: self.label_map(j[f], self.join(path, f)) for f in LABEL_FIELDS if f in j}

    def one_type(self, j: object, path: str) -> CatalogType:
        if not isinstance(j, dict):
            raise self.fail(path, "must be an object with type and name")
        self.keys(j, path, ("type", "name", "group", "severity", "description", "labels"))
        if "type" not in j:
            raise self.fail(path, 'has no "type" (the record type\'s number)')
        n = j["type"]
        if not isinstance(n, int) or isinstance(n, bool) or not 0 <= n <= INT32_MAX:
            raise self.fail(self.join(path, "type"), "must be a whole number from 0 to 2147483647")
        if "name" not in j:
            raise self.fail(path, 'has no "name"')
        name = self.one_text(j["name"], self.join(path, "name"), True, 64)
        if not _NAME.match(name):
            raise self.fail(self.join(path, "name"), f'"{name}" is no type name: letters, digits, \'-\', \'_\' and '
                                                     "'.', not starting with a digit or '-'")
        group = self.one_text(j["group"], self.join(path, "group"), True, 64) if "group" in j else ""
        description = (self.one_text(j["description"], self.join(path, "description"), True, 512)
                       if "description" in j else "")
        severity = None
        if "severity" in j:
            s = j["severity"]
            text = s if isinstance(s, str) else str(s) if isinstance(s, int) and not isinstance(s, bool) else ""
            severity = parse_severity(text)
            if severity is None:
                shown = f'"{text}"' if text else "this"
                raise self.fail(self.join(path, "severity"), f"{shown} is no syslog severity ({SEVERITY_NAMES})")
        labels = self.label_set(j["labels"], self.join(path, "labels")) if "labels" in j else {}
        return CatalogType(n, name, group, description, severity, labels)

    def parse(self) -> Catalog:
        try:
            j = json.loads(self.text)
        except json.JSONDecodeError as e:
            raise CatalogError(f"{self.file}:{e.lineno}: not JSON: {e.msg}") from None
        self.lines = _value_lines(self.text)
        if not isinstance(j, dict):
            raise self.fail("", 'a catalog is a JSON object with "zklog-catalog": 1 and "types"')
        self.keys(j, "", ("zklog-catalog", "title", "types", "labels"))
        if "zklog-catalog" not in j:
            raise self.fail("", 'has no "zklog-catalog": 1 (the format\'s version)')
        if j["zklog-catalog"] != 1 or isinstance(j["zklog-catalog"], bool):
            raise self.fail("zklog-catalog", "this zklog reads version 1")
        title = self.one_text(j["title"], "title", True, 128) if "title" in j else ""
        labels = self.label_set(j["labels"], "labels") if "labels" in j else {}
        if "types" not in j:
            raise self.fail("", 'has no "types"')
        if not isinstance(j["types"], list):
            raise self.fail("types", "must be a list of types")
        types: List[CatalogType] = []
        for i, one in enumerate(j["types"]):
            path = f"types[{i}]"
            t = self.one_type(one, path)
            if any(o.type == t.type for o in types):
                raise self.fail(self.join(path, "type"), f"{t.type} is named twice")
            if any(o.name == t.name for o in types):
                raise self.fail(self.join(path, "name"), f'"{t.name}" names two types')
            types.append(t)
        names = {t.name for t in types}
        for i, t in enumerate(types):
            if t.group and t.group in names:
                raise self.fail(f"types[{i}].group", f'"{t.group}" is also a type\'s name')
        return Catalog(self.file, title, tuple(types), labels)


def parse_catalog(text: str, file: str) -> Catalog:
    """The catalog in `text` (named `file` in errors); CatalogError when it
    is no JSON or no catalog."""
    return _Parser(text, file).parse()


def load_catalog(path: str) -> Catalog:
    """The catalog in the file `path`; CatalogError when it cannot be read."""
    try:
        with open(path, "rb") as f:
            raw = f.read(_MAX_FILE + 1)
    except OSError as e:
        raise CatalogError(f"{path}: cannot be read ({e.strerror or e})") from None
    if len(raw) > _MAX_FILE:
        raise CatalogError(f"{path}: larger than 16 MiB; no catalog is")
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        line = raw[:e.start].count(b"\n") + 1
        raise CatalogError(f"{path}:{line}: not JSON: invalid UTF-8") from None
    return parse_catalog(text, path)


def system_catalog_path() -> str:
    """/etc/zklog/catalog.json; on Windows %ProgramData%\\ZKLog\\catalog.json."""
    if sys.platform == "win32":
        return (os.environ.get("ProgramData") or "C:\\ProgramData") + "\\ZKLog\\catalog.json"
    return "/etc/zklog/catalog.json"


def find_catalog(option: Optional[str], log_dir: Optional[str]) -> Tuple[Optional[str], str]:
    """(path, how) of the catalog a reader of the log in `log_dir` uses:
    `option` when given, else $ZKLOG_CATALOG when set, else
    zklog-catalog.json in the log's directory when it is a file, else the
    system-wide file when it is one; (None, "") for none."""
    if option:
        return os.fspath(option), "--catalog"
    env = os.environ.get(CATALOG_ENV)
    if env:
        return env, CATALOG_ENV
    if log_dir:
        beside = os.path.join(os.fspath(log_dir), CATALOG_FILE_NAME)
        if os.path.isfile(beside):
            return beside, "the log's directory"
    system = system_catalog_path()
    if os.path.isfile(system):
        return system, "the system-wide catalog"
    return None, ""


def open_catalog(option: Optional[str], log_dir: Optional[str], warn: bool = True) -> Optional[Catalog]:
    """find_catalog and load_catalog in one: the catalog, or None when there
    is none or it cannot be read. A catalog that cannot be read never stops
    a read: with `warn`, warnings.warn names the file and what is wrong, and
    None is returned (records show numbers)."""
    path, how = find_catalog(option, log_dir)
    if path is None:
        return None
    try:
        return load_catalog(path)
    except CatalogError as e:
        if warn:
            warnings.warn(f"catalog ({how}) {e}; record types are shown as numbers", CatalogWarning, stacklevel=3)
        return None


class CatalogWarning(UserWarning):
    """A catalog was found but could not be read; records show numbers."""


__all__.append("CatalogWarning")
__all__.append("parse_catalog")
