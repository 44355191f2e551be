"""The Capture API: opening and errors, the capture as a whole, time zones,
streaming in batches, reading, CSV and JSON Lines round trips, pandas."""
import csv
import datetime as dt
import gzip
import json
import os
import subprocess
import sys
import time

import pytest

import varnell
from varnell.core import capture as capture_module
from varnell import CaptureError, FieldError, TimezoneError

from varnell.core.fields import ALL_FIELDS, _ALIASES
from varnell.testing import Capture, Event, Module, Process, filetime, fs_details
from varnell.timezones import resolve_offset

T0 = filetime(2024, 1, 15, 10, 30, 45)
PROCS = [Process(1, pid=4, process_name="System", start_time=T0),
         Process(2, pid=716, parent_pid=4, parent_process_index=1, process_name="svchost.exe",
                 modules=[Module(0x7FF0_0000, 0x1000, "C:\\svchost.exe")]),
         Process(3, pid=5128, parent_pid=716, parent_process_index=2, process_name="notepad.exe")]


def make_events(n):
    """n events, 0.1 s apart, cycling over three processes and two operations."""
    return [Event(process_index=1 + i % 3, tid=i, event_class=3, operation=20 if i % 2 else 23,
                  timestamp=T0 + i * 1_000_000, duration=i,
                  details=fs_details(f"C:\\data\\file{i}.txt"), stacktrace=[0x1000 + i])
            for i in range(n)]


@pytest.fixture
def write(tmp_path):
    def _write(events=None, name="c.pml", **kw):
        cap = Capture(processes=PROCS, events=make_events(30) if events is None else events, **kw)
        return cap.write(tmp_path / name)
    return _write


@pytest.fixture
def cap(write):
    with varnell.open(write()) as capture:
        yield capture


# ---- opening ----------------------------------------------------------------

def test_open_refusals(tmp_path, write):
    with pytest.raises(FileNotFoundError):
        varnell.open(tmp_path / "missing.pml")
    with pytest.raises(IsADirectoryError):
        varnell.open(tmp_path)
    bad = write(header={"version": 8})
    with pytest.raises(CaptureError) as info:
        varnell.open(bad)
    assert isinstance(info.value, RuntimeError)      # what the native reader raised
    assert str(info.value) == f"{bad}: PML version 8 is not supported (only v9)."


def test_context_manager_closes(write):
    with varnell.open(str(write()).encode()) as cap:   # bytes paths too
        assert not cap.closed
        events = cap.events()
    assert cap.closed
    for call in (lambda: len(cap), lambda: cap.find(), lambda: next(events), lambda: cap.system):
        with pytest.raises(ValueError, match="closed"):
            call()
    cap.close()   # again: harmless


# ---- the capture as a whole ---------------------------------------------------

def test_capture_overview(cap):
    assert len(cap) == cap.event_count == 30
    assert cap.system["Computer Name"] == "WORKSTATION"
    procs = cap.processes
    assert [p.process_name for p in procs] == ["System", "svchost.exe", "notepad.exe"]
    assert procs[0].start_time == "2024-01-15T10:30:45.0000000Z" and procs[0].end_time is None
    assert procs[1].modules[0].path == "C:\\svchost.exe"
    assert procs[2].modules == []
    assert procs[1].to_dict()["parent_process_index"] == 1
    first, last = cap.time_range
    assert first == dt.datetime(2024, 1, 15, 10, 30, 45, tzinfo=dt.timezone.utc)
    assert last - first == dt.timedelta(seconds=2.9)
    assert cap.count_by_process("pid != 4") == {2: 10, 3: 10}


def test_empty_capture(write):
    with varnell.open(write(events=[])) as cap:
        assert cap.time_range == (None, None)
        assert cap.find("pid == 4") == [] and list(cap.events()) == []
        assert cap.offset("local") == cap.offset("local")   # no first event to take it at


# ---- time zones ---------------------------------------------------------------

BERLIN_WINTER = dt.datetime(2024, 1, 15, tzinfo=dt.timezone.utc)
BERLIN_SUMMER = dt.datetime(2024, 7, 15, tzinfo=dt.timezone.utc)


@pytest.mark.parametrize("tz, expected", [
    (None, 0), ("UTC", 0), ("z", 0), (3600, 3600), (-18000, -18000),
    ("+01:00", 3600), ("-0530", -19800), ("+0530", 19800), ("+2", 7200), ("UTC-03:30", -12600),
    (dt.timedelta(hours=-3), -10800), (dt.timezone(dt.timedelta(hours=9)), 32400),
])
def test_tz_forms(tz, expected):
    assert resolve_offset(tz, BERLIN_WINTER) == expected


@pytest.mark.parametrize("tz", ["+25:00", "+01:75", "Mars/Olympus", "1 hour", 86400, True, 1.5])
def test_tz_refusals(tz):
    with pytest.raises(TimezoneError):
        resolve_offset(tz)


def test_zones_are_taken_at_the_first_event(write, monkeypatch):
    zoneinfo = pytest.importorskip("zoneinfo")
    try:
        berlin = zoneinfo.ZoneInfo("Europe/Berlin")
    except zoneinfo.ZoneInfoNotFoundError:
        pytest.skip("no time zone data")
    assert resolve_offset(berlin, BERLIN_WINTER) == 3600
    assert resolve_offset("Europe/Berlin", BERLIN_SUMMER) == 7200
    summer = filetime(2024, 7, 15)
    with varnell.open(write([Event(process_index=1, event_class=3, timestamp=summer)]), tz=berlin) as cap:
        assert cap.offset() == 7200
        assert cap[0]["timestamp"] == "2024-07-15T02:00:00.0000000"
        assert cap.time_range.first.utcoffset() == dt.timedelta(hours=2)
        monkeypatch.setenv("TZ", "Asia/Kolkata")
        time.tzset()
        try:
            assert cap.offset("local") == 19800
        finally:
            monkeypatch.undo()
            time.tzset()


def test_every_call_takes_tz(cap):
    assert cap.read([0], ["timestamp"], tz="-05:00")[0]["timestamp"] == "2024-01-15T05:30:45.0000000"
    assert next(cap.events(fields="timestamp", tz=3600))["timestamp"] == "2024-01-15T11:30:45.0000000"
    assert cap.list_processes(tz="+01:00")[0].start_time == "2024-01-15T11:30:45.0000000+01:00"
    assert cap.find("timestamp <= 2024-01-15T11:30:45.1", tz="+01:00") == [0, 1]


# ---- streaming and reading ------------------------------------------------------

class SpyCore:
    """Records the calls made to the native reader."""

    def __init__(self, core):
        self.core, self.reads, self.filters, self.compiled = core, [], [], []

    def __getattr__(self, name):
        return getattr(self.core, name)

    def read_events_batch(self, indices, fields, tz):
        self.reads.append(list(indices))
        return self.core.read_events_batch(indices, fields, tz)

    def read_events(self, indices, fields, tz):
        self.reads.append(list(indices))
        return self.core.read_events(indices, fields, tz)

    def compile_filter(self, tree, tz):
        self.compiled.append(tree)
        return self.core.compile_filter(tree, tz)

    def scan(self, tree, tz, lo, hi, num_threads=0):
        self.filters.append(tree)
        return self.core.scan(tree, tz, lo, hi, num_threads)


@pytest.fixture
def spy(cap, monkeypatch):
    monkeypatch.setattr(capture_module, "_FIRST_WINDOW", 4)
    monkeypatch.setattr(capture_module, "_LAST_WINDOW", 8)
    cap._core = SpyCore(cap._core)
    return cap._core


@pytest.mark.parametrize("where", [None, "operation == CreateFile", "pid == 716 or tid >= 25"])
def test_streaming_in_batches_and_windows(cap, spy, where):
    expected = cap.find(where)
    spy.reads.clear()
    seen = [e["event_index"] for e in cap.events(where, batch_size=3)]
    assert seen == expected
    assert all(1 <= len(r) <= 3 for r in spy.reads)
    # windows of 4, 8, 8, 8, 2 events: each a narrowed scan, none over the whole capture,
    # with the tree compiled once for the call
    if where is not None:
        assert len(spy.filters) == 1 + 5
        assert len(spy.compiled) == 1
        assert len({id(f) for f in spy.filters[1:]}) == 1


def test_limit_stops_reading_and_scanning(cap, spy):
    events = list(cap.events("operation == CreateFile", limit=3, batch_size=2))
    assert [e["event_index"] for e in events] == [1, 3, 5]
    assert len(spy.filters) == 2 and sum(map(len, spy.reads)) == 3
    assert list(cap.events(limit=0)) == []


def test_progress_reaches_the_end(cap):
    seen = []
    list(cap.events("tid < 10", progress=lambda done, total: seen.append((done, total))))
    assert seen[-1] == (30, 30)
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)


def test_fields(cap):
    row = cap.read([2], "Process Name, details,pid,pid")[0]
    assert list(row) == ["event_index", "process_name", "detail", "pid"]
    assert list(cap[-1]) == ["event_index", "timestamp", "process_name", "pid", "operation",
                             "path", "result", "detail"]
    assert list(cap.read([0], "all")[0])[1:] == list(ALL_FIELDS)
    with pytest.raises(FieldError, match=r"unknown field 'pidd' \(did you mean 'pid'\?\)"):
        cap.events(fields=["pidd"])
    with pytest.raises(IndexError, match="out of range"):
        cap.read([30])


def test_field_spellings_agree_with_the_native_reader(cap):
    for spelling, canonical in _ALIASES.items():
        assert list(cap._core.read_events_batch([0], [spelling.upper()], 0)[0]) == \
            ["event_index"] + ([] if canonical == "event_index" else [canonical])


# ---- export ----------------------------------------------------------------------

def _timeline_form(event, suffix):
    """An event dict in the forms of every output: ISO times, seconds as numbers."""
    out = dict(event)
    out["timestamp"] += suffix
    out["duration"] = float(out["duration"])
    return out


def test_csv_round_trip(cap, tmp_path):
    out = tmp_path / "out.csv"
    assert cap.export(out, "pid != 4", "all") == 20
    expected = [_timeline_form(e, "Z") for e in cap.events("pid != 4", "all")]
    with open(out, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    # "all" is every column of the events table: the codes beside the names too.
    assert list(rows[0]) == list(varnell.core.columns.COLUMNS)
    assert [r["timestamp"] for r in rows] == [e["timestamp"] for e in expected]
    assert [float(r["duration"]) for r in rows] == [e["duration"] for e in expected]
    assert rows[0]["duration"] == "0.0000001"
    assert [json.loads(r["detail"]) for r in rows] == [e["detail"] for e in expected]
    # The detail's one text: the same in CSV as in Arrow.
    assert rows[0]["detail"] == cap.to_arrow("pid != 4", "detail", limit=1).column("detail")[0].as_py()
    assert rows[0]["stacktrace"] == "0x1001" and rows[0]["is_64_bit"] == "true"
    assert [r["process_name"] for r in rows] == [e["process_name"] for e in expected]


@pytest.mark.parametrize("name, fmt", [("out.jsonl", None), ("out.ndjson.gz", None),
                                        ("out.data", "jsonl")])
def test_jsonl_round_trip(cap, tmp_path, name, fmt):
    out = tmp_path / name
    assert cap.export(out, fields="all", format=fmt, tz="+01:00") == 30
    opener = gzip.open if name.endswith(".gz") else open
    with opener(out, "rt", encoding="utf-8") as f:
        rows = [json.loads(line) for line in f]
    assert [r.pop("operation_code") for r in rows][:2] == [23, 20]
    assert [r.pop("result_code") for r in rows][:2] == [0, 0]
    assert rows == [_timeline_form(e, "+01:00") for e in cap.events(fields="all", tz="+01:00")]


def test_export_refusals_leave_no_file(cap, tmp_path):
    with pytest.raises(varnell.VarnellError, match="cannot tell the format"):
        cap.export(tmp_path / "out.txt")
    old = tmp_path / "keep.csv"
    old.write_text("old")
    with pytest.raises(varnell.QueryError):
        cap.export(old, 'path ~ "(("', overwrite=True)
    assert old.read_text() == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.pml", "keep.csv"]


# ---- pandas ------------------------------------------------------------------------

def test_to_pandas(cap):
    pd = pytest.importorskip("pandas")
    frame = cap.to_pandas("pid == 716", ["timestamp", "duration", "operation"], tz="+02:00")
    assert list(frame.index) == list(frame["event_index"]) == cap.find("pid == 716")
    assert list(frame.columns) == ["event_index", "timestamp", "duration", "operation"]
    assert frame["timestamp"].iloc[0] == pd.Timestamp("2024-01-15T10:30:45.1", tz="UTC")
    assert str(frame["timestamp"].dt.tz) == "UTC+02:00"
    assert frame["duration"].iloc[0] == pytest.approx(1e-7)


def test_to_pandas_without_pandas(cap, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match=r"pip install 'varnell\[pandas\]'"):
        cap.to_pandas()


def test_import_stays_light():
    code = "import sys, varnell; print(sorted(m for m in ('rich', 'pandas') if m in sys.modules))"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(varnell.__file__)))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.stdout.strip() == "[]"
