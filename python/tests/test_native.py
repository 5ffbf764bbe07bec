# SPDX-License-Identifier: Apache-2.0
"""The module's native side (_zkrecord, the record library zklog uses): a
bad filter and a bad catalog are refused in the tool's words (ZKLOG_TOOL), a
batch of records matches as each one alone does, text that is not ASCII
(nor UTF-8) folds as the tool folds it, and a missing native library stops
the import with words that say what to do."""
import ctypes
import json
import os
import subprocess
import sys

import pytest

import zklog
from zklog._native import _LogItem

TOOL = os.environ.get("ZKLOG_TOOL")
needs_tool = pytest.mark.skipif(not TOOL, reason="ZKLOG_TOOL not set")

CATALOG = {"zklog-catalog": 1, "types": [
    {"type": 1, "name": "login", "group": "Sessions", "labels": {"info": {"1": "console"}}},
    {"type": 2, "name": "logout", "group": "Sessions"},
    {"type": 8, "name": "record-start", "group": "Recording"}]}


@pytest.fixture
def small_log(tmp_path, monkeypatch):
    monkeypatch.delenv("ZKLOG_CATALOG", raising=False)
    d = tmp_path / "log"
    with zklog.Log(d, create=True) as log:
        log.write(time="2026-03-01 10:00:00", type=1, user="operator")
    (d / "zklog-catalog.json").write_text(json.dumps(CATALOG))
    return d


def tool_stderr(*args):
    env = dict(os.environ)
    env.pop("ZKLOG_CATALOG", None)
    return subprocess.run([TOOL, "query", *args], capture_output=True, text=True, timeout=60, env=env).stderr


# (Log.search keyword, its value, the tool's option text)
BAD_FILTERS = [
    ("types", "nosuch", "nosuch"),
    ("exclude_types", "9-8", "9-8"),
    ("types", ["login", "8-x"], "login,8-x"),
    ("user", "~", "~"),
    ("device", "x" * 65, "x" * 65),
    ("info", 2**31, "2147483648"),
]


@needs_tool
@pytest.mark.parametrize("name,value,option", BAD_FILTERS)
def test_a_bad_filter_is_refused_in_the_tools_words(small_log, name, value, option):
    said = tool_stderr(str(small_log), "--" + name.replace("_", "-"), option)
    prefix = f'zklog query: --{name.replace("_", "-")} "{option}": '
    assert said.startswith(prefix), said
    with zklog.Log(small_log) as log:
        with pytest.raises(ValueError) as e:
            log.search(**{name: value})
    assert str(e.value) == f"{name}: " + said[len(prefix):].rstrip("\n")


BAD_CATALOGS = [
    '{"zklog-catalog": 1, "types": [{"type": 1}]}',
    '{"zklog-catalog": 1,\n "types": [\n  {"type": 1, "name": "a", "severity": "urgent"}]}',
    '{"zklog-catalog": 1, "types": [}',
    '{"zklog-catalog": 1, "types": [{"type": 1, "name": "a", "description": "two\\nlines"}]}',
]


@needs_tool
@pytest.mark.parametrize("text", BAD_CATALOGS)
def test_a_bad_catalog_is_named_in_the_tools_words(small_log, tmp_path, text):
    bad = tmp_path / "bad.json"
    bad.write_text(text)
    said = tool_stderr(str(small_log), "--catalog", str(bad))
    assert said.startswith("zklog query: warning: catalog (--catalog) "), said
    warning = said[len("zklog query: warning: "):].splitlines()[0]
    with pytest.warns(zklog.CatalogWarning) as caught:
        zklog.Log(small_log, catalog=bad).close()
    assert str(caught[0].message) == warning
    with pytest.raises(zklog.CatalogError) as e:
        zklog.load_catalog(str(bad))
    assert f"catalog (--catalog) {e.value}; " in warning


def items_of(rows):
    items = (_LogItem * len(rows))()
    for item, (magic, t, user, info) in zip(items, rows):
        item.magic, item.time, item.type, item.user, item.info = magic, 0x69420000, t, user, info
    return items


# (magic, type, user as stored, info)
ROWS = [
    (264, 1, "MÜLLER".encode(), 1),
    (264, 1, "müller".encode(), 2),
    (264, 2, b"M\xdcLLER", 1),          # Latin-1, as a host's code page may store it
    (264, 8, b"operator", 1),
    (264, 40, b"Mueller", 0),
    (264, -1, b"mueller", 1),            # no record type: never passes
    (7, 1, b"m\xfcller", 1),             # no record: a bad magic never passes
]
FILTERS = [
    dict(user="~müller"),
    dict(user="~MÜLLER", exclude_types="logout"),
    dict(types="Sessions", info=1),
    dict(types=[40, "record-start"]),
    dict(text="console"),
    dict(exclude_user="~üll"),
]


@pytest.mark.parametrize("criteria", FILTERS)
def test_a_batch_matches_as_each_record_alone(criteria):
    catalog = zklog.parse_catalog(json.dumps(CATALOG), "test.json")
    f = zklog.Filter(catalog, **criteria)
    items = items_of(ROWS)
    matched = (ctypes.c_uint8 * len(ROWS))()
    n = f.match_batch(items, len(ROWS), matched)
    alone = [f.matches(item) for item in items]
    assert [bool(m) for m in matched] == alone and n == sum(alone)
    assert 0 < n < len(ROWS) - 2, alone  # each filter tells records apart


def test_text_that_is_not_ascii_folds_as_the_tool_folds_it():
    assert zklog.fold("MÜLLER") == zklog.fold("müller") == "müller"
    assert zklog.fold("Straße") == "strasse"
    f = zklog.Filter(user="~müller")
    items = items_of(ROWS[:5])
    # UTF-8 in either case and Latin-1 bytes alike; "Mueller" is another name.
    assert [f.matches(item) for item in items] == [True, True, True, False, False]
    assert not zklog.Filter(user="müller").matches(items[0])  # a whole name keeps its case


def test_a_missing_native_library_stops_the_import_and_says_how_to_get_it(tmp_path):
    missing = tmp_path / "_zkrecord.so"
    env = dict(os.environ, ZKLOG_RECORD_LIBRARY=str(missing),
               PYTHONPATH=os.path.dirname(os.path.dirname(zklog.__file__)))
    out = subprocess.run([sys.executable, "-c", "import zklog"], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode != 0
    assert f"ImportError: zklog: its native side, the record library {missing}, cannot be loaded" in out.stderr
    assert "pip install <build>/python-package" in out.stderr and "ZKLOG_RECORD_LIBRARY" in out.stderr


def test_every_criterion_of_the_record_library_is_a_keyword(small_log):
    with zklog.Log(small_log, create=True) as log:
        log.write(time="2026-03-01 10:01:00", type=2, user="operator")
        # mask: a criterion the module names nowhere, the library's type mask.
        assert [r.type for r in log.records(mask=1 << 2)] == [2]
        with pytest.raises(ValueError) as e:
            log.search(mask=1, types=1)
        assert str(e.value) == "mask: give types or mask, not both"
        with pytest.raises(TypeError) as e:
            log.search(colour="red")
        assert str(e.value) == "colour: no such criterion"
