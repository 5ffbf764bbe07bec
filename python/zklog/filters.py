# SPDX-License-Identifier: Apache-2.0
"""The search filter of zklog query, for Log.search().

Criteria, as the tool's options name them (a list, or several options of
one criterion, means either; different criteria must all hold; None or ""
is no criterion):

  types, exclude_types   numbers, ranges "8-11", type names and group names
                         of the catalog: an int, a text "1,3,login,Sessions"
                         or a list of them ([] for types: no record)
  user, device, group, channel
                         the whole field, or "~part": a part of it in any
                         case (Unicode case folding)
  exclude_user, exclude_device, exclude_group, exclude_channel
                         the same, of records to leave out
  text                   a part of any text field, the event name or a
                         label, in any case (the tool's --grep)
  info, detail           numbers

The record library (the module's native side) parses and tests them, as it
does for the tool: the words of a refusal are the tool's, after the name of
the criterion. The library's reader does the time range and the type mask
(mask()); the rest is tested on each record it returns (matches()).
"""

from __future__ import annotations

import ctypes
import json
import time as _time
from typing import Any, Dict, Iterable, List, Optional, Union

from . import _native
from ._native import _LogItem, lib
from .catalog import Catalog

__all__ = ["Filter", "fold", "criteria", "TypeSpec", "TextSpec"]

TypeSpec = Union[None, int, str, Iterable[Union[int, str]]]
TextSpec = Union[None, str, Iterable[str]]

_TEXT_FIELDS = ("user", "devicename", "groupname", "chnname")
_INT_FIELDS = ("type", "info", "devicetype", "chntype", "detail")


def criteria() -> List[Dict[str, Any]]:
    """The record library's criteria, in the tool's order: dicts of "name"
    (the tool's option without "--"; "q" is its --grep), "help" and
    "repeatable" (values given more than once mean either)."""
    return json.loads(_native.take(lib.zkr_filter_criteria()) or "[]")


def fold(text: str) -> str:
    """`text` folded for matching in any case: full Unicode case folding,
    composed (NFC), so that "MÜLLER" and "Müller" fold alike."""
    return _native.fold_text(text)


class Filter:
    """The criteria of one search (see the module's text; any criterion of
    the record library, by its name with '_' for '-'), checked when it is
    made: ValueError (a value the tool refuses) or TypeError (no such
    criterion, or a value neither text nor number), naming the criterion."""

    def __init__(self, catalog: Optional[Catalog] = None, **criteria: Union[TypeSpec, TextSpec]):
        self.catalog = catalog
        given = [(name, value) for name, value in criteria.items() if value is not None]
        native = catalog.native() if catalog is not None else None
        code, self._handle, words = _native.made(lib.zkr_filter_new, lib.zkr_filter_free,
                                                 native.pointer if native else None,
                                                 _native.criteria_json(given), int(_time.time()))
        if code != _native.OK:
            raise (TypeError if code == _native.ETYPE else ValueError)(words)
        self._time_only = bool(lib.zkr_filter_time_only(self._handle.pointer))

    def mask(self) -> int:
        """The type mask for the library's reader (bit type & 31)."""
        return lib.zkr_filter_mask(self._handle.pointer)

    def matches(self, record: Any) -> bool:
        """True when a Record (as the library's reader returned it) passes
        every criterion."""
        return bool(lib.zkr_filter_match(self._handle.pointer, ctypes.byref(_item_of(record))))

    def match_batch(self, items: Any, count: int, matched: Any) -> int:
        """matched[i] (a ctypes c_uint8 array) for the first `count` records
        of a ctypes array of them, as the reader filled it; how many pass."""
        return lib.zkr_filter_match_batch(self._handle.pointer, items, count, matched)

    def is_empty(self) -> bool:
        """True when only the type mask can decide (nothing to test per record)."""
        return self._time_only


def _item_of(record: Any) -> _LogItem:
    """A Record (or anything with its fields) as the record it was read from."""
    if isinstance(record, _LogItem):
        return record
    item = _LogItem()
    item.magic = _native.ITEM_MAGIC
    item.time = record.rawtime
    for name in _INT_FIELDS:
        setattr(item, name, getattr(record, name))
    for name in _TEXT_FIELDS:
        setattr(item, name, _native.utf8(getattr(record, name))[:getattr(_LogItem, name).size])
    return item
