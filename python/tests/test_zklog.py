# SPDX-License-Identifier: Apache-2.0
"""Tests of the zklog Python module against the real library (ZKLOG_LIBRARY)
and, for the search filters, against the C++ interface (ZKLOG_CXX_HOST: the
cxx_host program of tests/hosts)."""
import datetime as dt
import os
import subprocess

import pytest

import zklog

BASE = dt.datetime(2026, 3, 1, 10, 0, 0)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def write_c_host_records(log):
    """The 40 records c_host writes."""
    for i in range(40):
        log.write(time=BASE + dt.timedelta(minutes=i), type=i % 5, info=1000 + i, user=f"op{i}",
                  devicetype=7, devicename=f"Gate camera {i}", groupname="North", chntype=2,
                  chnname=f"ch{i % 4}", detail=-i)


def line(r):
    return "|".join(str(v) for v in (
        r.time.strftime("%Y-%m-%d %H:%M:%S"), r.type, r.info, r.user, r.devicetype, r.devicename,
        r.groupname, r.chntype, r.chnname, r.detail))


@pytest.fixture
def logdir(tmp_path):
    return tmp_path / "log"


def test_every_field_round_trips(logdir):
    fields = dict(time="2026-03-01 10:11:12", type=31, info=-7, user="u" * 32, devicetype=2**31 - 1,
                  devicename="Gate ☃ camera", groupname="g" * 64, chntype=-(2**31), chnname="c",
                  detail=123456, reserved0=bytes([1, 2, 3, 4]), reserved1=bytes(range(256)))
    with zklog.Log(logdir, create=True) as log:
        log.write(flush=True, **fields)
        (r,) = log.records()
    assert r.time == dt.datetime(2026, 3, 1, 10, 11, 12)
    expect = dict(fields, time=r.time)
    got = r.as_dict()
    for name, value in expect.items():
        assert got[name] == value, name
    # Kept across closing and opening again.
    with zklog.Log(logdir) as log:
        assert log.records() == [r]


# since, until, types: the records of c_host's data set that each search
# must give, newest first (minutes after BASE).
SEARCHES = [
    (dict(), list(range(39, -1, -1))),
    (dict(types=[1, 3]), [m for m in range(39, -1, -1) if m % 5 in (1, 3)]),
    (dict(since="2026-03-01 10:10", until="2026-03-01 10:30:00", types=[1, 3]), [28, 26, 23, 21, 18, 16, 13, 11]),
    (dict(since=BASE + dt.timedelta(minutes=35)), [39, 38, 37, 36, 35]),
    (dict(until=BASE + dt.timedelta(minutes=2)), [2, 1, 0]),
    (dict(since="2026-03-01 10:20", until="2026-03-01 10:20"), [20]),
    (dict(types=[]), []),
    (dict(since="2026-03-02"), []),
]


@pytest.mark.parametrize("search,minutes", SEARCHES)
def test_search_filters(logdir, search, minutes):
    with zklog.Log(logdir, create=True) as log:
        write_c_host_records(log)
        for batch in (1, 3, 64):
            got = log.records(batch=batch, **search)
            assert [r.info - 1000 for r in got] == minutes, batch


def test_search_matches_the_cxx_interface(logdir):
    host = os.environ.get("ZKLOG_CXX_HOST")
    if not host:
        pytest.skip("ZKLOG_CXX_HOST not set")
    with zklog.Log(logdir, create=True) as log:
        write_c_host_records(log)
        mine = [line(r) for r in log.search(since="2026-03-01 10:10", until=BASE + dt.timedelta(minutes=30),
                                            types=[1, 3])]
    # The log is closed: the C++ host opens it in a process of its own.
    out = subprocess.run([host, str(logdir)], capture_output=True, text=True, timeout=120, check=True).stdout
    assert mine == out.splitlines()
    assert len(mine) == 8


def a_file(tmp):
    (tmp / "file").write_bytes(b"x")
    return tmp / "file"


@pytest.mark.parametrize("make", [
    lambda tmp: tmp / "missing" / "parent" / "log",  # the parent does not exist
    a_file,                                          # a file, not a directory
])
def test_a_bad_directory_raises(tmp_path, make):
    path = make(tmp_path)
    for create in (False, True):
        with pytest.raises(zklog.ZKLogError) as e:
            zklog.Log(path, create=create)
        assert e.value.code < 0 and e.value.text
    # Nothing stays open: a good directory opens afterwards.
    with zklog.Log(tmp_path / "good", create=True) as log:
        assert not log.closed


def test_errors_carry_code_and_text(logdir):
    with zklog.Log(logdir, create=True) as log:
        with pytest.raises(zklog.ZKLogError) as e:
            zklog.Log(logdir, writable=True)  # one writable log a process
        assert e.value.code == -19
        assert e.value.text == "the log is not in a usable state"
        with pytest.raises(ValueError):
            log.write(user="x" * 33)
        with pytest.raises(ValueError):
            log.search(since="yesterday")
        with pytest.raises(TypeError):
            log.write(colour="red")
    with pytest.raises(zklog.ZKLogError):
        log.write(type=1)  # closed


def test_no_handles_left_after_the_context(logdir):
    with zklog.Log(logdir, create=True) as log:
        write_c_host_records(log)
    before = open_fds()
    for _ in range(3):
        with zklog.Log(logdir, writable=True) as log:
            s = log.search(types=[2])
            it = iter(s)
            first = next(it)  # a search left half-read
            assert first.type == 2
            with log.search() as t:
                pass
            assert t.closed and not s.closed
        assert s.closed and log.closed
    assert open_fds() == before


def test_version_text_and_number_agree():
    major, minor, patch = (int(n) for n in zklog.version().split("."))
    assert zklog.library().ZKLogVersionNumber() == major * 10000 + minor * 100 + patch


def test_main_prints_newest_first(logdir):
    with zklog.Log(logdir, create=True) as log:
        write_c_host_records(log)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(zklog.__file__)))
    out = subprocess.run([os.sys.executable, "-m", "zklog", str(logdir), "2"], capture_output=True, text=True,
                         env=env, timeout=120, check=True).stdout.splitlines()
    assert len(out) == 2 and "op39" in out[0] and "op38" in out[1]


@pytest.mark.parametrize("fields, named", [
    (dict(type=2**32 + 3), "type"),
    (dict(info=-(2**31) - 1), "info"),
    (dict(detail=2**31), "detail"),
    (dict(time=2**40), "time"),
    (dict(time=-1), "time"),
    (dict(user="a\0b"), "user"),
    (dict(chnname="\0"), "chnname"),
])
def test_values_out_of_range_or_with_nul_are_refused_by_name(logdir, fields, named):
    with zklog.Log(logdir, create=True) as log:
        with pytest.raises(ValueError) as e:
            log.write(**fields)
        assert str(e.value).startswith(named + ":")
        if "user" in fields or "chnname" in fields:
            assert "NUL" in str(e.value)
        assert log.records() == []  # nothing was stored


def test_close_while_other_threads_write_and_read(logdir):
    import threading
    for _ in range(5):
        log = zklog.Log(logdir, create=True)
        log.write(type=1)
        outcomes, start = [], threading.Barrier(4)

        def writer():
            start.wait()
            try:
                for i in range(2000):
                    log.write(type=i % 5)
            except zklog.ZKLogError as e:
                outcomes.append(e.code)

        def reader():
            start.wait()
            try:
                for _ in range(50):
                    log.records(types=[1])
            except zklog.ZKLogError as e:
                outcomes.append(e.code)

        threads = [threading.Thread(target=f) for f in (writer, writer, reader)]
        for t in threads:
            t.start()
        start.wait()
        log.close()
        for t in threads:
            t.join(60)
            assert not t.is_alive()
        assert all(code == -19 for code in outcomes), outcomes
    with zklog.Log(logdir) as log:  # the log is whole and opens again
        assert log.records(types=[1])


def test_reading_is_the_default_and_never_creates(tmp_path):
    missing = tmp_path / "mistyped"
    missing.mkdir()
    with pytest.raises(zklog.ZKLogError) as e:
        zklog.Log(missing)
    assert e.value.code == -24
    with pytest.raises(zklog.ZKLogError):
        zklog.Log(missing, writable=True)  # writes to a log that is there, makes none
    assert list(missing.iterdir()) == []


def digests(directory):
    return {f: (directory / f).read_bytes() for f in ("logconfig.config", "ruzovuzera.log")}


def test_a_read_only_log_reads_what_a_writer_holds_and_changes_nothing(logdir):
    with zklog.Log(logdir, create=True) as writer:
        write_c_host_records(writer)
        writer.flush()
        with zklog.Log(logdir) as reader:
            assert reader.read_only
            assert [r.info - 1000 for r in reader.records()] == list(range(39, -1, -1))
            with pytest.raises(zklog.ZKLogError) as e:
                reader.write(type=1)
            assert e.value.code == -20
            assert reader.status()["problems"] == []
    before = digests(logdir)
    with zklog.Log(logdir) as reader:
        assert len(reader.records(types=[1])) == 8
    assert digests(logdir) == before


@pytest.mark.parametrize("damage,problem", [
    ("cut", "cut"),            # the data file ends inside the counted records
    ("count", "unreadable"),   # an index count raised past the records
    ("head", "bad head"),      # a head with a bad field
])
def test_a_damaged_log_is_read_as_it_is_and_the_damage_named(logdir, damage, problem):
    with zklog.Log(logdir, create=True) as log:
        write_c_host_records(log)
    data = logdir / "ruzovuzera.log"
    if damage == "cut":
        with open(data, "r+b") as f:
            f.truncate(8 * 8192 + 20 * 512 + 100)
    elif damage == "count":
        with open(data, "r+b") as f:
            f.seek(64 + 12)
            f.write((40 + 10).to_bytes(4, "little"))
    else:
        with open(logdir / "logconfig.config", "r+b") as f:
            f.seek(28)
            f.write((12).to_bytes(4, "little"))
    before = digests(logdir)
    if damage == "head":
        with pytest.raises(zklog.ZKLogError) as e:
            zklog.Log(logdir)
        assert e.value.code == -22
    else:
        with zklog.Log(logdir) as log:
            records = log.records()
            assert len(records) == (20 if damage == "cut" else 40)
            status = log.status()
            assert problem in status["problems"], status
            assert status["problem"]
    assert digests(logdir) == before
