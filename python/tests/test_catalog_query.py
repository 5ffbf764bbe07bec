# SPDX-License-Identifier: Apache-2.0
"""The event catalog and the search filters of the zklog module against the
zklog tool (ZKLOG_TOOL): the same names, labels and records for the same
log, and `python -m zklog` printing what `zklog query` prints."""
import datetime as dt
import json
import os
import subprocess
import sys

import pytest

import zklog
from zklog import when

TOOL = os.environ.get("ZKLOG_TOOL")
needs_tool = pytest.mark.skipif(not TOOL, reason="ZKLOG_TOOL not set")
BASE = dt.datetime(2026, 3, 1, 10, 0, 0)

CATALOG = {
    "zklog-catalog": 1,
    "labels": {"devicetype": {"1": "NVR", "2": "camera"}},
    "types": [
        {"type": 1, "name": "login", "group": "Sessions", "severity": "info",
         "labels": {"info": {"1": "console", "2": "web"}}},
        {"type": 2, "name": "logout", "group": "Sessions"},
        {"type": 3, "name": "login-failed", "group": "Sessions", "severity": "warning",
         "labels": {"info": {"1": "wrong password"}}},
        {"type": 8, "name": "record-start", "group": "Recording"},
        {"type": 9, "name": "record-stop", "group": "Recording"},
        {"type": 11, "name": "alarm-ack", "group": "Alarms", "severity": "notice",
         "labels": {"info": {"1": "motion"}, "devicetype": {"2": "PTZ camera"}}},
    ],
}

# (minute, type, user, devicename, groupname, chnname, info, devicetype)
ROWS = [
    (0, 1, "Müller", "Gate camera", "North", "ch1", 1, 2),
    (1, 2, "müller", "Gate camera", "North", "ch1", 0, 2),
    (2, 3, "MUELLER", "Lobby NVR", "Main Building", "ch2", 1, 1),
    (3, 8, "Straße", "Lobby NVR", "Main Building", "ch2", 0, 1),
    (4, 9, "novak", "Yard camera", "Warehouse", "ch3", 0, 2),
    (5, 11, "novak", "Yard camera", "Warehouse", "ch3", 1, 2),
    (6, 11, "admin", "Gate camera", "North", "ch4", 2, 2),
    (7, 40, "admin", "Lobby NVR", "Main Building", "ch4", 0, 1),  # no name in the catalog
]


@pytest.fixture
def catalog_log(tmp_path, monkeypatch):
    """A log with ROWS and the catalog beside it."""
    monkeypatch.delenv("ZKLOG_CATALOG", raising=False)
    d = tmp_path / "log"
    with zklog.Log(d, create=True) as log:
        for m, t, user, dev, grp, chn, info, devtype in ROWS:
            log.write(time=BASE + dt.timedelta(minutes=m), type=t, user=user, devicename=dev, groupname=grp,
                      chnname=chn, info=info, devicetype=devtype)
    (d / "zklog-catalog.json").write_text(json.dumps(CATALOG, ensure_ascii=False), encoding="utf-8")
    return d


# Filters and the minutes (of ROWS) they find, newest first.
FILTERS = [
    (dict(user="~MÜLLER"), [1, 0]),                           # Unicode case folding
    (dict(user="~strasse"), [3]),                             # ß folds to ss
    (dict(user="Müller"), [0]),                               # the whole name, as it is
    (dict(user=["novak", "admin"]), [7, 6, 5, 4]),            # either
    (dict(user="~müller", device="~LOBBY"), []),              # both must hold: empty
    (dict(exclude_user="~m"), [5, 4, 3]),                     # "Straße" and novak have no m
    (dict(group="Main Building", exclude_channel="ch4"), [3, 2]),
    (dict(types="Sessions"), [2, 1, 0]),                      # a group
    (dict(types="login,alarm-ack"), [6, 5, 0]),               # names
    (dict(types=["login", 11]), [6, 5, 0]),                   # a list of a name and a number
    (dict(types="2-9"), [4, 3, 2, 1]),                        # a range of numbers
    (dict(types="logout-record-stop"), [4, 3, 2, 1]),         # a range of names
    (dict(types=40), [7]),                                    # beyond 31: exactly 40, not bit 8
    (dict(exclude_types="Sessions,Alarms"), [7, 4, 3]),
    (dict(types="Sessions", exclude_types="logout"), [2, 0]),
    (dict(text="motion"), [5]),                               # a label
    (dict(text="RECORD-"), [4, 3]),                           # the event name
    (dict(text="yard"), [5, 4]),                              # a text field
    (dict(text="ptz camera"), [6, 5]),                        # a type's own devicetype label
    (dict(info=[1, 2], channel="~CH"), [6, 5, 2, 0]),
    (dict(types=[]), []),
]


@pytest.mark.parametrize("search,expect", FILTERS)
def test_filters(catalog_log, search, expect):
    with zklog.Log(catalog_log) as log:
        assert [r.time.minute for r in log.records(**search)] == expect


@pytest.mark.parametrize("search,why", [
    (dict(types="nosuch"), 'types: "nosuch" is not a type number'),
    (dict(exclude_types="9-8"), "exclude_types:"),
    (dict(user="~"), "user:"),
    (dict(info=2**31), "info:"),
])
def test_bad_filters_are_named(catalog_log, search, why):
    with zklog.Log(catalog_log) as log:
        with pytest.raises(ValueError) as e:
            log.search(**search)
        assert str(e.value).startswith(why)


def test_records_carry_names_groups_severities_and_labels(catalog_log):
    with zklog.Log(catalog_log) as log:
        by_minute = {r.time.minute: r for r in log.records()}
    r = by_minute[5]   # alarm-ack, its own info and devicetype labels
    assert (r.event, r.group, r.severity, r.info_label, r.devicetype_label) == \
        ("alarm-ack", "Alarms", 5, "motion", "PTZ camera")
    r = by_minute[2]   # login-failed; devicetype from the labels for every type
    assert (r.event, r.severity, r.info_label, r.devicetype_label, r.detail_label) == \
        ("login-failed", 4, "wrong password", "NVR", None)
    r = by_minute[7]   # a type the catalog does not name
    assert (r.event, r.group, r.severity, r.info_label, r.devicetype_label) == (None, None, None, None, "NVR")
    # catalog=False: numbers only, and the names are no filter then.
    with zklog.Log(catalog_log, catalog=False) as log:
        assert all(r.event is None and r.info_label is None for r in log.records())
        with pytest.raises(ValueError):
            log.search(types="Sessions")


def test_the_lookup_order(catalog_log, tmp_path, monkeypatch):
    other = dict(CATALOG, types=[{"type": 1, "name": "sign-in"}])
    env_file, arg_file = tmp_path / "env.json", tmp_path / "arg.json"
    env_file.write_text(json.dumps(dict(other, types=[{"type": 1, "name": "from-env"}])))
    arg_file.write_text(json.dumps(other))
    names = lambda log: {r.event for r in log.records(types=[1])}
    with zklog.Log(catalog_log) as log:
        assert names(log) == {"login"}                     # beside the log
    monkeypatch.setenv("ZKLOG_CATALOG", str(env_file))
    with zklog.Log(catalog_log) as log:
        assert names(log) == {"from-env"}                  # the environment first
    with zklog.Log(catalog_log, catalog=arg_file) as log:
        assert names(log) == {"sign-in"}                   # the argument before all


BAD_CATALOGS = [
    ('{"zklog-catalog": 1,\n "types": [\n  {"type": 1, "name": "a", "severity": "urgent"}]}',
     ':3: types[0].severity: "urgent" is no syslog severity'),
    ('{"zklog-catalog": 1, "types": [}', ":1: not JSON"),
    ('{"zklog-catalog": 2, "types": []}', ":1: zklog-catalog: this zklog reads version 1"),
    ('{"zklog-catalog": 1,\n"types": [{"type": 1, "name": "a"},\n{"type": 1, "name": "b"}]}',
     ":3: types[1].type: 1 is named twice"),
    ('{"zklog-catalog": 1, "types": [{"type": 1, "name": "8up"}]}', ':1: types[0].name: "8up" is no type name'),
    ('{"zklog-catalog": 1,\n"labels": {"info": {"x": "y"}}, "types": []}', ':2: labels.info.x: "x" is no 32-bit'),
    ('{"zklog-catalog": 1, "types": [], "colour": 1}', ":1: colour: unknown key"),
    ('{"zklog-catalog": 1, "types": [{"type": 1, "name": "a", "group": "a"}]}',
     ':1: types[0].group: "a" is also a type\'s name'),
]


@pytest.mark.parametrize("text,error", BAD_CATALOGS)
def test_a_bad_catalog_warns_and_the_read_goes_on_with_numbers(catalog_log, text, error):
    path = catalog_log / "zklog-catalog.json"
    path.write_text(text)
    with pytest.warns(zklog.CatalogWarning) as caught:
        log = zklog.Log(catalog_log)
    message = str(caught[0].message)
    assert str(path) + error in message, message
    assert "shown as numbers" in message
    with log:
        records = log.records()
        assert [r.time.minute for r in log.records(types="1-3")] == [2, 1, 0]  # numbers still filter
    assert len(records) == len(ROWS) and all(r.event is None for r in records)


def test_a_catalog_is_plain_json(catalog_log):
    cat = zklog.load_catalog(str(catalog_log / "zklog-catalog.json"))
    assert cat.groups() == ["Sessions", "Recording", "Alarms"]
    assert cat.types_of_group("Sessions") == [1, 2, 3]
    assert cat.label("info", 11, 1) == "motion" and cat.label("info", 9, 1) is None


@pytest.mark.parametrize("text,now_local,expect", [
    ("2026-03-01", None, ("2026-03-01 00:00:00", "day")),
    ("2026-03-01 10:00", None, ("2026-03-01 10:00:00", "minute")),
    ("10:30", dt.datetime(2026, 3, 5, 12, 0), ("2026-03-05 10:30:00", "minute")),
    ("yesterday 08:00:05", dt.datetime(2026, 3, 5, 12, 0), ("2026-03-04 08:00:05", "second")),
    ("-2h", dt.datetime(2026, 3, 5, 1, 0), ("2026-03-04 23:00:00", "second")),
    ("3 days ago", dt.datetime(2026, 3, 5, 1, 0), ("2026-03-02 01:00:00", "second")),
])
def test_time_forms(text, now_local, expect):
    now = now_local.timestamp() if now_local else None
    t, precision = when.parse_when(text, now)
    assert (when.time_text(t), precision) == expect
    for bad in ("yesterday 25:00", "1 m ago", "2026-02-30", "soon"):
        with pytest.raises(ValueError):
            when.parse_when(bad, now)


# --- Against the tool ----------------------------------------------------------
@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    if not TOOL:
        pytest.skip("ZKLOG_TOOL not set")
    d = tmp_path_factory.mktemp("demo") / "log"
    subprocess.run([TOOL, "demo", str(d)], capture_output=True, timeout=300, check=True)
    assert (d / "zklog-catalog.json").is_file()
    return d


def tool_json(demo, *opts):
    out = subprocess.run([TOOL, "query", str(demo), "--format", "json", "--labels", *opts], capture_output=True,
                         text=True, timeout=300, check=True, env=clean_env()).stdout
    return [json.loads(line) for line in out.splitlines()]


def clean_env():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(zklog.__file__)))
    env.pop("ZKLOG_CATALOG", None)
    return env


@needs_tool
def test_names_and_labels_are_the_tools(demo, monkeypatch):
    monkeypatch.delenv("ZKLOG_CATALOG", raising=False)
    theirs = tool_json(demo)
    with zklog.Log(demo) as log:
        mine = log.records()
    assert len(mine) == len(theirs) > 1000
    assert any(r.info_label for r in mine) and any(r.devicetype_label for r in mine)
    for r, t in zip(mine, theirs):
        assert (when.time_text(r.rawtime), r.type, r.user, r.info, r.detail) == \
            (t["time"], t["type"], t["user"], t["info"], t["detail"])
        assert r.event == (t["event"] or None)
        for f in ("info_label", "detail_label", "devicetype_label", "chntype_label"):
            assert getattr(r, f) == (t[f] or None), f


QUERIES = [
    [],
    ["--types", "Sessions", "--exclude-types", "logout"],
    ["--user", "~GUARD", "--user", "j.novak", "--limit", "40"],
    ["--grep", "lobby", "--exclude-user", "~chen"],
    ["--types", "ptz,8-11", "--device", "~park", "--channel", "CH01 North Lot"],
    ["--group", "~MAIN", "--info", "2", "--reverse", "-n", "7"],
    ["--since", "2000-01-01", "--until", "today"],
    ["--user", "no-such-user"],                           # empty
    ["--mask", "0x0C", "-n", "9"],                        # a criterion the module names nowhere
]


@needs_tool
@pytest.mark.parametrize("opts", QUERIES)
@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_main_prints_what_zklog_query_prints(demo, opts, fmt):
    args = [str(demo), "--format", fmt, "--labels", *opts]
    theirs = subprocess.run([TOOL, "query", *args], capture_output=True, text=True, timeout=300, check=True,
                            env=clean_env()).stdout
    mine = subprocess.run([sys.executable, "-m", "zklog", *args], capture_output=True, text=True, timeout=300,
                          check=True, env=clean_env()).stdout
    if fmt == "json":  # the tool's cursors are its own
        theirs = [{k: v for k, v in json.loads(line).items() if k != "cursor"} for line in theirs.splitlines()]
        mine = [json.loads(line) for line in mine.splitlines()]
        if theirs:
            assert list(mine[0]) == list(theirs[0])  # the same names in the same order
    assert mine == theirs
    rows = len(mine) if fmt == "json" else len(mine.splitlines()) - 1  # less the CSV header
    if opts != ["--user", "no-such-user"]:
        assert rows > 1
    else:
        assert rows == 0


@needs_tool
def test_main_refuses_what_the_tool_refuses(demo):
    for opts in (["--types", "nosuch"], ["--since", "soon"], ["--user", "~"]):
        tool = subprocess.run([TOOL, "query", str(demo), *opts], capture_output=True, timeout=300, env=clean_env())
        mine = subprocess.run([sys.executable, "-m", "zklog", str(demo), *opts], capture_output=True, text=True,
                              timeout=300, env=clean_env())
        assert tool.returncode != 0 and mine.returncode == 2, opts
        assert opts[0] in mine.stderr


@needs_tool
def test_main_warns_on_a_bad_catalog_and_prints_numbers(demo, tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text('{"zklog-catalog": 1, "types": [{"type": 1}]}')
    out = subprocess.run([sys.executable, "-m", "zklog", str(demo), "--catalog", str(bad), "--format", "csv",
                          "-n", "3"], capture_output=True, text=True, timeout=300, env=clean_env(), check=True)
    assert f"warning: catalog (--catalog) {bad}:1: types[0]: has no \"name\"" in out.stderr
    rows = out.stdout.splitlines()
    assert len(rows) == 4 and rows[1].split(",")[2] == ""  # no event names
