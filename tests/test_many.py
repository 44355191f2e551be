"""Several captures at once: one stream in time order with a capture column,
directories, count and info over many."""
import csv
import io
import json
from zoneinfo import ZoneInfo

import pytest

import varnell
from varnell.cli import main

from varnell.testing import Capture, Event, Process, filetime

SECOND = 10_000_000
T0 = filetime(2024, 3, 5, 14, 0, 0)


def write(path, pid, seconds, start=T0):
    path.parent.mkdir(parents=True, exist_ok=True)
    events = [Event(process_index=1, event_class=3, operation=20, timestamp=start + s * SECOND)
              for s in seconds]
    return str(Capture(processes=[Process(1, pid=pid, process_name=f"p{pid}.exe")],
                       events=events).write(path))


@pytest.fixture
def case(tmp_path):
    """a and b overlap (both have an event at second 2); sub/c lies deeper."""
    return {"a": write(tmp_path / "case" / "a.pml", 1, [0, 2, 4, 6]),
            "b": write(tmp_path / "case" / "b.pml", 2, [1, 2, 5]),
            "c": write(tmp_path / "case" / "sub" / "c.pml", 3, [3]),
            "dir": str(tmp_path / "case")}


def run(capsys, *argv):
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def csv_rows(text):
    return list(csv.DictReader(io.StringIO(text)))


def test_events_of_two_captures_in_time_order(capsys, case):
    status, out, _ = run(capsys, "events", case["b"], case["a"], "-f", "pid")
    rows = csv_rows(out)
    assert status == 0
    assert list(rows[0]) == ["computer", "capture", "event_index", "pid"]
    # the tie at second 2 goes to the capture named first (b), then by index
    assert [(r["pid"], r["event_index"]) for r in rows] == [
        ("1", "0"), ("2", "0"), ("2", "1"), ("1", "1"), ("1", "2"), ("2", "2"), ("1", "3")]
    assert [r["capture"] for r in rows][:2] == ["a.pml", "b.pml"]
    assert {r["computer"] for r in rows} == {"WORKSTATION"}


@pytest.mark.parametrize("argv, pids", [
    (["{dir}"], "1212121"),
    (["{dir}", "-r"], "12123121"),
    (["{dir}", "-r", "--limit", "4"], "1212"),
    (["{dir}", "{a}", "-r", "-w", "pid != 2"], "11311"),   # a named twice counts once
])
def test_directories_and_selection(capsys, case, argv, pids):
    status, out, _ = run(capsys, "events", *[a.format(**case) for a in argv], "-f", "pid")
    assert status == 0
    assert "".join(r["pid"] for r in csv_rows(out)) == pids


def test_one_capture_has_no_capture_column_unless_asked(capsys, case):
    _, out, _ = run(capsys, "events", case["a"], "-f", "pid", "--format", "jsonl")
    assert list(json.loads(out.splitlines()[0])) == ["event_index", "pid"]
    _, out, _ = run(capsys, "events", case["a"], "-f", "pid", "--format", "jsonl", "-H")
    assert json.loads(out.splitlines()[0]) == {"computer": "WORKSTATION", "capture": "a.pml",
                                               "event_index": 0, "pid": 1}


def test_export_of_many(capsys, case, tmp_path):
    out = tmp_path / "all.jsonl"
    status, _, err = run(capsys, "export", "-r", case["dir"], out, "-f", "timestamp,pid")
    assert status == 0 and err == f"wrote 8 events to {out}\n"
    rows = [json.loads(line) for line in out.read_text().splitlines()]
    assert [r["pid"] for r in rows] == [1, 2, 1, 2, 3, 1, 2, 1]
    assert rows[4] == {"computer": "WORKSTATION", "capture": "c.pml", "event_index": 0,
                       "timestamp": "2024-03-05T14:00:03.0000000Z", "pid": 3}


def test_count(capsys, case):
    assert run(capsys, "count", case["a"], "-w", "pid == 1") == (0, "4\n", "")
    status, out, _ = run(capsys, "count", "-r", case["dir"])
    assert status == 0
    assert out.splitlines() == [f"4  {case['a']}", f"3  {case['b']}", f"1  {case['c']}", "8  total"]


def test_info_of_many(capsys, case):
    status, out, _ = run(capsys, "info", case["a"], case["c"])
    assert status == 0
    assert [line.split()[1] for line in out.splitlines() if line.startswith("File ")] == [
        case["a"], case["c"]]
    assert out.endswith("\nAll captures\n  Captures     2\n  Events       5\n"
                        "  First event  2024-03-05T14:00:00.0000000Z\n"
                        "  Last event   2024-03-05T14:00:06.0000000Z\n")


def test_empty_directory_is_an_error(capsys, tmp_path):
    (tmp_path / "empty" / "deeper").mkdir(parents=True)
    status, _, err = run(capsys, "count", tmp_path / "empty")
    assert status == 2
    assert err == (f"varnell: error: {tmp_path / 'empty'}: no .pml captures in this directory "
                   "(--recursive looks in its subdirectories)\n")


def test_merge_across_a_change_of_offset(tmp_path):
    """A zone is taken at the first event read: across a summer-time change
    every event of the merge shows that offset, and they merge by instant."""
    night = filetime(2024, 3, 31, 0, 30)   # 01:00 UTC: Berlin goes from +01:00 to +02:00
    before = write(tmp_path / "before.pml", 1, [0, 3600, 7200], start=night)   # 00:30 01:30 02:30
    after = write(tmp_path / "after.pml", 2, [0, 3000], start=night + 2400 * SECOND)  # 01:10 02:00
    with varnell.Source([before, after], tz=ZoneInfo("Europe/Berlin")) as source:
        assert source.offset == 3600
        rows = source.events("timestamp,pid").read_all().to_pylist()
    assert [(r["pid"], r["timestamp"].strftime("%H:%M")) for r in rows] == [
        (1, "00:30"), (2, "01:10"), (1, "01:30"), (2, "02:00"), (1, "02:30")]
