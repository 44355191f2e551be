"""The timeline of a case or of capture files: one time order across
captures, the tie-break at equal times, bounds, filters and the formats."""
import csv
import datetime as dt
import io
import json

import pytest

from varnell import Source
from varnell.cli import main

# (computer, capture, event_index, second) of every readable event, in the
# case's order: time, then computer and capture name, then event index.
CASE_ORDER = [("WS01", "ws1-a.pml", 0, 0), ("WS01", "ws1-b.pml", 0, 1),
              ("SRV", "srv.pml", 0, 2), ("WS01", "ws1-a.pml", 1, 2), ("WS01", "ws1-b.pml", 1, 2),
              ("WS01", "ws1-a.pml", 2, 4), ("SRV", "srv.pml", 2, 5)]


def run(capsys, *argv):
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def key(row):
    return row["computer"], row["capture"], row["event_index"], row["timestamp"].second


def test_case_timeline_in_time_order_with_a_stable_tie_break(ingested_case):
    with Source(ingested_case) as source:
        table = source.events("timestamp,tid,duration,detail").read_all()
    assert table.column_names == ["event_index", "timestamp", "tid", "duration", "detail",
                                  "computer", "capture"]
    rows = table.to_pylist()
    assert [key(r) for r in rows] == CASE_ORDER
    assert rows[0]["duration"].value == 123_400 and rows[0]["detail"].startswith("{")


@pytest.mark.filterwarnings("ignore::varnell.DamagedEventWarning")
def test_capture_files_break_ties_in_the_order_given(case_captures):
    paths = [case_captures[n] for n in ("srv", "ws1-b", "ws1-a")]
    with Source(paths) as source:  # the damaged event of srv is left out, and said
        order = [key(r) for r in source.events("timestamp").read_all().to_pylist()]
        assert [(m.name, len(d)) for m, d in source.damage()] == [("srv.pml", 1)]
    # Second 2: srv, then ws1-b, then ws1-a, as the files were named.
    assert order[2:5] == [("SRV", "srv.pml", 0, 2), ("WS01", "ws1-b.pml", 1, 2),
                          ("WS01", "ws1-a.pml", 1, 2)]
    assert sorted(order) == sorted(CASE_ORDER)


@pytest.mark.parametrize("source, where", [
    ("case", "computer == WS01 and tid != 101"),
    ("files", "tid != 101"),
])
def test_bounds_and_filter_from_the_command_line(capsys, ingested_case, case_captures, source, where):
    target = [ingested_case] if source == "case" else [
        case_captures[n] for n in ("ws1-a", "ws1-b")]
    status, out, _ = run(capsys, "timeline", *target, "-w", where, "--from", "2024-03-05T15:00:01+01:00",
                         "--to", "2024-03-05T14:00:04Z", "-f", "tid", "--format", "csv")
    assert status == 0
    rows = list(csv.DictReader(io.StringIO(out)))
    assert [(r["capture"], r["tid"]) for r in rows] == [("ws1-b.pml", "200"), ("ws1-b.pml", "201"),
                                                         ("ws1-a.pml", "102")]
    assert {r["computer"] for r in rows} == {"WS01"}


def test_jsonl_and_times_in_a_zone(capsys, ingested_case):
    status, out, _ = run(capsys, "timeline", ingested_case, "--format", "jsonl",
                         "--tz", "+02:00", "-f", "timestamp,duration")
    lines = [json.loads(line) for line in out.splitlines()]
    assert status == 0 and len(lines) == 7
    assert lines[0] == {"computer": "WS01", "capture": "ws1-a.pml", "event_index": 0,
                        "timestamp": "2024-03-05T16:00:00.0000000+02:00", "duration": 0.0001234}


def test_timesketch_lines_have_the_required_fields(capsys, ingested_case, tmp_path):
    out_file = tmp_path / "sketch.jsonl"
    status, _, err = run(capsys, "timeline", ingested_case, "--format", "timesketch",
                         "-o", out_file)
    assert status == 0 and "wrote 7 events" in err
    lines = [json.loads(line) for line in out_file.read_text().splitlines()]
    assert len(lines) == 7
    for line in lines:
        assert list(line)[:3] == ["message", "datetime", "timestamp_desc"]
        assert line["message"] and line["timestamp_desc"] == "Event Time"
        when = dt.datetime.fromisoformat(line["datetime"][:26] + "+00:00")
        assert line["timestamp"] == int(when.timestamp() * 1_000_000)
        assert {"computer", "capture", "operation", "process_name"} <= set(line)
    assert lines[0]["message"] == "p100.exe (100) CreateFile: SUCCESS"


@pytest.mark.parametrize("argv, message", [
    (["timeline"], "give the captures or cases to read"),
    (["timeline", "{case}", "-w", "nope == 1"], "unknown field 'nope' (column 1)"),
    (["timeline", "--case", "{case}", "--from", "yesterday"], "--from: 'yesterday' is not a date"),
])
def test_timeline_errors_are_one_line(capsys, ingested_case, argv, message):
    status, out, err = run(capsys, *[a.replace("{case}", ingested_case) for a in argv])
    assert status == 2 and out == "" and message in err and err.count("\n") == 1
