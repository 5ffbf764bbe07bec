# SPDX-License-Identifier: Apache-2.0
"""The search filter of zklog query, for Log.search().

Criteria, as the tool's options name them (a list, or several options of
one criterion, means either; different criteria must all hold; None or ""
is no criterion):

  types, exclude_types   numbers, ranges "8-11", type names and group names
                         of the catalog: an int, a text "1,3,login,Sessions"
                         or a list of them
  user, device, group, channel
                         the whole field, or "~part": a part of it in any
                         case (Unicode case folding, str.casefold)
  exclude_user, exclude_device, exclude_group, exclude_channel
                         the same, of records to leave out
  text                   a part of any text field, the event name or a
                         label, in any case (the tool's --grep)
  info, detail           numbers

The library's reader does the time range and the type mask (mask()); the
rest is tested on each record it returns (matches()).
"""

from __future__ import annotations

import re
import unicodedata
from typing import Any, Iterable, List, Optional, Sequence, Tuple, Union

from .catalog import Catalog

__all__ = ["Filter", "fold", "TypeSpec", "TextSpec"]

TypeSpec = Union[None, int, str, Iterable[Union[int, str]]]
TextSpec = Union[None, str, Iterable[str]]

INT32_MAX = 2**31 - 1
MAX_TYPE_ITEMS = 64
_NUMBER = re.compile(r"-?[0-9]+\Z")

# Criterion -> the record field it tests.
TEXT_CRITERIA = {"user": "user", "device": "devicename", "group": "groupname", "channel": "chnname"}
_TEXT_FIELDS = ("user", "devicename", "groupname", "chnname")
_LABELS = ("info_label", "devicetype_label", "chntype_label", "detail_label")


def fold(text: str) -> str:
    """`text` folded for matching in any case: full Unicode case folding,
    composed (NFC), so that "MÜLLER" and "Müller" fold alike."""
    if text.isascii():
        return text.lower()
    return unicodedata.normalize("NFC", text.casefold())


def _values(given: TextSpec) -> List[str]:
    if given is None:
        return []
    if isinstance(given, str):
        return [given] if given else []
    return [v for v in given if v]


def _text_test(name: str, given: TextSpec) -> Optional[List[Tuple[bool, str]]]:
    out = []
    for v in _values(given):
        if not isinstance(v, str):
            raise TypeError(f"{name}: a text or a list of texts, not {type(v).__name__}")
        if "\0" in v:
            raise ValueError(f"{name}: holds a zero byte")
        if v.startswith("~"):
            if len(v) == 1:
                raise ValueError(f'{name}: "~": give the text to look for after ~')
            out.append((True, fold(v[1:])))
        else:
            out.append((False, v))
    return out or None


def _type_number(text: str) -> Optional[int]:
    if not _NUMBER.match(text) or len(text) > 12:
        return None
    n = int(text)
    return n if 0 <= n <= INT32_MAX else None


def parse_types(name: str, given: TypeSpec, catalog: Optional[Catalog]) -> List[Tuple[int, int]]:
    """The (first, last) ranges of a types criterion; ValueError naming
    `name` for an item that is no number, range, type or group name."""
    if given is None:
        return []
    items: List[Union[int, str]] = []
    for one in ([given] if isinstance(given, (int, str)) else list(given)):
        if isinstance(one, bool) or not isinstance(one, (int, str)):
            raise TypeError(f"{name}: numbers or texts, not {type(one).__name__}")
        items.extend(one.split(",") if isinstance(one, str) else [one])
    if len(items) > MAX_TYPE_ITEMS:
        raise ValueError(f"{name}: more than {MAX_TYPE_ITEMS} items")

    def single(s: str) -> Optional[int]:
        t = catalog.find_name(s) if catalog else None
        return t.type if t else _type_number(s)

    out: List[Tuple[int, int]] = []
    for item in items:
        if isinstance(item, int):
            if not 0 <= item <= INT32_MAX:
                raise ValueError(f"{name}: {item} is not a type (0 to 2**31-1)")
            out.append((item, item))
            continue
        a = single(item)
        if a is not None:
            out.append((a, a))
            continue
        group = catalog.types_of_group(item) if catalog else []
        if group:
            out.extend((t, t) for t in group)
            continue
        found = None
        dash = item.find("-", 1)
        while dash >= 0 and found is None:
            a, b = single(item[:dash]), single(item[dash + 1:])
            if a is not None and b is not None and a <= b:
                found = (a, b)
            dash = item.find("-", dash + 1)
        if found is None:
            where = f" of the catalog ({catalog.path})" if catalog else " (no catalog is loaded: numbers only)"
            raise ValueError(f'{name}: "{item}" is not a type number, a range like 8-11, or a type or group name'
                             + where)
        out.append(found)
    return out


class Filter:
    """The criteria of one search (see the module's text), checked when it
    is made: ValueError or TypeError naming the criterion."""

    def __init__(self, catalog: Optional[Catalog] = None, *, types: TypeSpec = None, exclude_types: TypeSpec = None,
                 user: TextSpec = None, device: TextSpec = None, group: TextSpec = None, channel: TextSpec = None,
                 exclude_user: TextSpec = None, exclude_device: TextSpec = None, exclude_group: TextSpec = None,
                 exclude_channel: TextSpec = None, text: TextSpec = None,
                 info: Union[None, int, Sequence[int]] = None, detail: Union[None, int, Sequence[int]] = None):
        self.catalog = catalog
        self.types = parse_types("types", types, catalog) if types is not None else None
        self.excluded = parse_types("exclude_types", exclude_types, catalog)
        wanted = dict(user=user, device=device, group=group, channel=channel)
        left_out = dict(user=exclude_user, device=exclude_device, group=exclude_group, channel=exclude_channel)
        # (record field, exclude, [(part, text)])
        self.texts: List[Tuple[str, bool, List[Tuple[bool, str]]]] = []
        for exclude, criteria in ((False, wanted), (True, left_out)):
            for criterion, value in criteria.items():
                test = _text_test(("exclude_" if exclude else "") + criterion, value)
                if test:
                    self.texts.append((TEXT_CRITERIA[criterion], exclude, test))
        self.grep = [fold(v) for v in _values(text)]
        self.numbers: List[Tuple[str, List[int]]] = []
        for name, given in (("info", info), ("detail", detail)):
            if given is None:
                continue
            values = [given] if isinstance(given, int) else list(given)
            for v in values:
                if isinstance(v, bool) or not isinstance(v, int) or not -2**31 <= v < 2**31:
                    raise ValueError(f"{name}: {v!r} is not a 32-bit number")
            self.numbers.append((name, values))

    def mask(self) -> int:
        """The type mask for the library's reader (bit type & 31)."""
        if self.types is None:
            return 0xFFFFFFFF
        mask = 0
        for first, last in self.types:
            if last - first >= 31:
                return 0xFFFFFFFF
            for t in range(first, last + 1):
                mask |= 1 << (t & 31)
        return mask

    def matches(self, record: Any) -> bool:
        """True when a Record (as the library's reader returned it, with its
        names and labels) passes every criterion."""
        t = record.type
        if self.types is not None and not any(a <= t <= b for a, b in self.types):
            return False
        if any(a <= t <= b for a, b in self.excluded):
            return False
        for name, values in self.numbers:
            if getattr(record, name) not in values:
                return False
        for field_name, exclude, test in self.texts:
            value = getattr(record, field_name)
            met = any(fold(value).find(want) >= 0 if part else value == want for part, want in test)
            if met == exclude:
                return False
        if self.grep:
            texts = [fold(getattr(record, f)) for f in _TEXT_FIELDS]
            if self.catalog is not None:
                texts += [fold(getattr(record, f) or "") for f in ("event",) + _LABELS]
            if not any(want in s for want in self.grep for s in texts):
                return False
        return True

    def is_empty(self) -> bool:
        """True when only the type mask can decide (nothing to test per record)."""
        return (self.types is None and not self.excluded and not self.texts and not self.grep
                and not self.numbers)
