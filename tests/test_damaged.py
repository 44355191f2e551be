"""Damaged captures: every good event comes out, the damaged ones are left out
and named (index, offset, reason), check reports them, and recovery reads
captures that were not closed cleanly or were cut short."""
import json
import warnings

import pytest

import varnell
from varnell import CaptureError, DamagedEventWarning, VarnellReaderCore
from varnell.core.native import CaptureFailure
from varnell.cli import main
from varnell.testing import (LOAD_IMAGE, NET_SEND, REG_OPEN_KEY, THREAD_EXIT, Capture, Event,
                             Process, filetime, fs_details, load_image_details, network_details,
                             reg_details, thread_exit_details)

T0 = filetime(2024, 3, 5, 14, 0)
PROCESS_FIELDS = {"process_name", "pid", "parent_pid", "image_path", "command_line", "user",
                  "company", "version", "description", "integrity", "session",
                  "authentication_id", "virtualized", "is_64_bit"}
N = 12


def base_events():
    """Twelve events of every class, some with extra details, in time order."""
    events = []
    for i in range(N):
        common = dict(process_index=1 + i % 2, tid=100 + i, timestamp=T0 + i * 5000,
                      duration=i, stacktrace=[0x1000 + i, 0x2000])
        kind = i % 4
        if kind == 0:
            ev = Event(event_class=3, operation=20, details=fs_details(f"C:\\data\\f{i}.txt"),
                       extra=bytes(range(i + 1)), **common)
        elif kind == 1:
            ev = Event(event_class=2, operation=REG_OPEN_KEY,
                       details=reg_details(REG_OPEN_KEY, f"HKLM\\Software\\k{i}"), **common)
        elif kind == 2:
            ev = Event(event_class=5, operation=NET_SEND,
                       details=network_details("10.0.0.1", 5000 + i, "10.0.0.2", 443), **common)
        else:
            ev = (Event(event_class=1, operation=THREAD_EXIT, details=thread_exit_details(i, i), **common)
                  if i != 7 else
                  Event(event_class=1, operation=LOAD_IMAGE, details=load_image_details(
                      0x7FF0000, 4096, "C:\\Windows\\x.dll"), **common))
        events.append(ev)
    return events


def base_capture(events=None, **knobs):
    return Capture(processes=[Process(1, pid=4, process_name="System"),
                              Process(2, pid=716, process_name="svchost.exe", user="NT AUTHORITY")],
                   events=base_events() if events is None else events, **knobs)


def laid_out(capture):
    capture.build()
    return capture.layout


def records_with_garbage(events, garbage, before):
    """The records back to back with ``garbage`` written before record ``before``."""
    maker = Capture()
    blob, offsets = bytearray(), []
    for i, ev in enumerate(events):
        if i == before:
            blob += garbage
        offsets.append(len(blob))
        blob += maker._event_record(ev)
    return bytes(blob), offsets


GARBAGE = b"\xff" * 37 + bytes(range(200)) + bytes(64) + b"\x03\x00\x00\x00" * 9


def lying_size():
    events = base_events()
    events[3].details_size = 0x7FFFFFFF
    return base_capture(events)


def offsets_changed(change):
    cap = base_capture()
    lay = laid_out(cap)
    offsets = list(lay.event_offsets)
    change(offsets, lay)
    cap.offset_entries = offsets
    return cap


def impossible_class():
    events = base_events()
    events[7].event_class = 9
    return base_capture(events)


def cut_at(where):
    cap = base_capture()
    cap.truncate = where(laid_out(cap))
    return cap


NO_TABLES = {name: 0 for name in ("number_of_events", "events_offsets_array_offset",
                                  "process_table_offset", "strings_table_offset",
                                  "icon_table_offset", "hosts_and_ports_tables_offset")}


def not_closed(records=None, events=None):
    cap = base_capture(events, header=dict(NO_TABLES), records=records)
    cap.truncate = laid_out(cap).events_offsets_array_offset  # the tables were never written
    return cap


def garbage_between(closed):
    records = records_with_garbage(base_events(), GARBAGE, 5)
    return base_capture(records=records) if closed else not_closed(records)


ALL = list(range(N))

# (capture maker, recover, damaged indices, base events that come out (in order),
#  whether process columns are there, table states expected by check)
CASES = {
    "lying detail size": (lying_size, False, [], ALL, True, {}),
    "offset past the end": (lambda: offsets_changed(
        lambda o, lay: o.__setitem__(5, lay.size + 100)), False, [5],
        [i for i in ALL if i != 5], True, {}),
    "offset into another record": (lambda: offsets_changed(
        lambda o, lay: o.__setitem__(6, o[4] + 2)), False, [6], [i for i in ALL if i != 6], True, {}),
    "impossible class": (impossible_class, False, [7], [i for i in ALL if i != 7], True, {}),
    "cut among the events": (lambda: cut_at(lambda lay: lay.event_offsets[8] + 30), True, [],
                             ALL[:8], False, {"event offsets": "truncated",
                                              "process table": "truncated"}),
    "cut in the offsets array": (lambda: cut_at(lambda lay: lay.events_offsets_array_offset + 7),
                                 True, [], ALL, False, {"event offsets": "truncated"}),
    "cut in the process table": (lambda: cut_at(lambda lay: lay.process_table_offset + 20), True, [],
                                 ALL, False, {"event offsets": "ok", "process table": "truncated",
                                              "strings table": "truncated"}),
    "cut in the hosts table": (lambda: cut_at(lambda lay: lay.hosts_and_ports_tables_offset + 6),
                               False, [], ALL, True, {"hostnames and ports": "truncated"}),
    "not closed cleanly": (not_closed, True, [], ALL, False, {"event offsets": "missing",
                                                              "process table": "missing"}),
    "garbage between records": (lambda: garbage_between(True), False, [], ALL, True, {}),
    "garbage, not closed": (lambda: garbage_between(False), True, [], ALL, False,
                            {"event offsets": "missing"}),
}
HEALTHY = {"garbage between records"}
# The readable events whose fields cannot be true: (index, field).
SUSPECT = {"lying detail size": [(3, "sizes")]}


@pytest.fixture(scope="module")
def base_rows(tmp_path_factory):
    path = base_capture().write(tmp_path_factory.mktemp("base") / "base.pml")
    with varnell.open(path) as cap:
        return list(cap.events(fields="all"))


def comparable(row, process):
    return {k: v for k, v in row.items()
            if k != "event_index" and (process or k not in PROCESS_FIELDS)}


@pytest.mark.parametrize("kind", CASES)
def test_damage_kinds(kind, tmp_path, base_rows):
    make, recover, damaged, kept, process, tables = CASES[kind]
    path = make().write(tmp_path / "damaged.pml")
    if recover:
        with pytest.raises(CaptureError, match="recover=True") as refused:
            varnell.open(path)
        assert refused.value.recoverable
    with varnell.open(path, recover=recover) as cap:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            rows = list(cap.events(fields="all"))
        expected = [comparable(base_rows[i], process) for i in kept]
        if kind == "lying detail size":
            expected[3]["detail"] = {}  # that one event's details cannot be decoded
        assert [comparable(r, process) for r in rows] == expected
        if not process:
            # The process table is gone: its columns are empty, the index stays.
            assert {r["process_name"] for r in rows} == {""}
            assert [r["process_index"] for r in rows] == [base_rows[i]["process_index"] for i in kept]
        assert [d.index for d in cap.damaged] == damaged
        assert len(caught) == (1 if damaged else 0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DamagedEventWarning)
            assert cap.count() == len(cap.find()) == len(rows)
        report = cap.check()
    assert [d.index for d in report.damaged] == damaged
    assert report.readable_events == len(kept)
    assert report.healthy == (kind in HEALTHY)
    assert [(s.index, s.field) for s in report.suspect] == SUSPECT.get(kind, [])
    # A file cut short was not closed cleanly, whatever its header says.
    assert report.closed_cleanly == (kind not in ("not closed cleanly", "garbage, not closed")
                                     and not kind.startswith("cut"))
    for table, state in tables.items():
        assert report.tables[table] == state
    if kind in HEALTHY:
        assert set(report.tables.values()) == {"ok"}


def several_damages(tmp_path):
    cap = impossible_class()
    lay = laid_out(cap)
    offsets = list(lay.event_offsets)
    offsets[5] = lay.size + 100
    offsets[10] = offsets[4] + 2
    cap.offset_entries = offsets
    return cap.write(tmp_path / "several.pml"), offsets


def test_reading_leaves_damage_out_in_place(tmp_path):
    """Batches below and above the size that renders on a second thread leave
    the damaged events out where they stand, asked for by list or by range."""
    cap = impossible_class()
    offsets = list(laid_out(cap).event_offsets)
    offsets[5] = laid_out(cap).size + 100
    offsets[10] = offsets[4] + 2
    repeats = 2000
    cap.offset_entries = offsets * repeats
    cap.header = {"number_of_events": N * repeats}
    reader = VarnellReaderCore(str(cap.write(tmp_path / "many.pml")))
    count = N * repeats
    for indices in (range(count), list(range(count))[::-1], [7, 0, 5, 1, 1], range(3, 9)):
        rows, damaged = reader.read_events(indices, ["tid", "path"], 0)
        good = [i for i in indices if i % N not in (5, 7, 10)]
        assert rows == reader.read_events_batch(good, ["tid", "path"], 0)
        assert [d[0] for d in damaged] == [i for i in indices if i % N in (5, 7, 10)]


def test_damaged_events_are_named_once_per_call(tmp_path):
    path, offsets = several_damages(tmp_path)
    with varnell.open(path) as cap:
        assert len(cap) == N  # the count the file declares
        with pytest.warns(DamagedEventWarning) as caught:
            found = cap.find("pid == 716")
        [warning] = caught
        assert str(warning.message).endswith(
            f"skipped 3 damaged events; the first is event 5 (offset {offsets[5]}): "
            "offset outside the file")  # every damaged event the scan met, matching or not
        assert found == [1, 3, 9, 11]
        with pytest.warns(DamagedEventWarning):
            assert cap.count("pid == 716") == len(found)
        with pytest.warns(DamagedEventWarning):
            rows = cap.read([0, 5, 7, 10, 11], "tid")
        assert [r["event_index"] for r in rows] == [0, 11]
        assert cap.damaged == [(5, offsets[5], "offset outside the file"),
                               (7, offsets[7], "unknown event class"),
                               (10, offsets[10], "unknown event class")]
        with pytest.warns(DamagedEventWarning):
            frame = cap.to_pandas(fields="tid")
        assert list(frame.index) == [i for i in ALL if i not in (5, 7, 10)]
        with pytest.warns(DamagedEventWarning):
            assert cap.export(tmp_path / "out.jsonl") == N - 3


@pytest.mark.parametrize("call", [
    lambda cap: list(cap.events(errors="raise")),
    lambda cap: cap.find(errors="raise"),
    lambda cap: cap.count("tid > 0", errors="raise"),
    lambda cap: cap.read([4, 5, 6], errors="raise"),
    lambda cap: cap[5],
])
def test_errors_raise_names_the_first_damaged_event(tmp_path, call):
    path, offsets = several_damages(tmp_path)
    with varnell.open(path) as cap, warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(CaptureError, match=f"event 5 \\(offset {offsets[5]}\\) is damaged"):
            call(cap)


def test_strict_capture_and_stream_before_the_damage(tmp_path):
    path, _ = several_damages(tmp_path)
    with varnell.open(path, errors="raise") as cap:
        seen = []
        with pytest.raises(CaptureError):
            for row in cap.events(fields="tid", batch_size=2):
                seen.append(row["event_index"])
        assert seen == [0, 1, 2, 3]  # the batches before the damaged event's; none of its own
        with pytest.warns(DamagedEventWarning):
            assert cap.count(errors="skip") == N - 3
    with pytest.raises(ValueError, match="errors must be"):
        varnell.open(path, errors="ignore")


@pytest.mark.parametrize("limit, rows, met", [
    (4, [0, 1, 2, 3], []),
    (6, [0, 1, 2, 3, 4, 6], [5]),  # the window after the limit's reaches past the damage
    (8, [0, 1, 2, 3, 4, 6, 8, 9], [5, 7]),
    (20, [0, 1, 2, 3, 4, 6, 8, 9, 11], [5, 7, 10]),
])
def test_limit_over_damaged_events(tmp_path, monkeypatch, limit, rows, met):
    monkeypatch.setattr(varnell.core.capture, "_FIRST_WINDOW", 4)
    path, _ = several_damages(tmp_path)
    with varnell.open(path) as cap, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert [r["event_index"] for r in cap.events(fields="tid", limit=limit, batch_size=3)] == rows
        assert [d.index for d in cap.damaged] == met and len(caught) == (1 if met else 0)


def test_stream_closed_early_records_without_a_warning(tmp_path):
    path, _ = several_damages(tmp_path)
    with varnell.open(path) as cap, warnings.catch_warnings():
        warnings.simplefilter("error")
        rows = cap.events(fields="tid", batch_size=2)
        assert [next(rows)["event_index"] for _ in range(5)] == [0, 1, 2, 3, 4]
        rows.close()   # in the batch that met event 5
        assert list(rows) == [] and [d.index for d in cap.damaged] == [5]


def test_lying_sizes_cost_only_what_exists(open_capture):
    # One event whose details claim up to 4 GiB in a file of a few KB: its
    # detail is {}, and every other event of the batch is intact.
    for claim in (0x2000000, 0x7FFFFFFF, 0xFFFFFFFF):
        events = base_events()
        events[2].details_size = claim
        reader = open_capture(base_capture(events), name=f"lying{claim}.pml")
        rows = reader.read_events_batch(ALL, ["detail", "path"], 0)
        assert rows[2]["detail"] == {}
        assert all(r["detail"] for i, r in enumerate(rows) if i != 2)
        assert len(reader.filter_events(["detail", "regex", "."], 0)) == N


def test_records_that_really_overlap_stay_refused(tmp_path):
    # Thousands of entries naming one large record: decoding them all would
    # read the file many times over.
    big = Event(event_class=3, operation=20, timestamp=T0, details=fs_details("C:\\" + "x" * 30000))
    cap = base_capture([big])
    first = laid_out(cap).event_offsets[0]
    cap.offset_entries = [first] * 3000
    cap.header = {"number_of_events": 3000}
    path = cap.write(tmp_path / "overlap.pml")
    reader = VarnellReaderCore(str(path))
    with pytest.raises(CaptureFailure, match="event records overlap") as failed:
        reader.read_events_batch(list(range(3000)), ["detail"], 0)
    assert failed.value.kind == "overlapping records"
    assert reader.read_events_batch(list(range(100)), ["detail"], 0)[99]["detail"]
    with varnell.open(path) as capture:
        for reading in (lambda: list(capture.events(fields="path")), lambda: capture.find("path ~ x")):
            with pytest.raises(CaptureError, match="event records overlap"):
                reading()


def test_native_reader_keeps_its_errors(tmp_path):
    path, offsets = several_damages(tmp_path)
    reader = VarnellReaderCore(str(path))
    with pytest.raises(CaptureFailure, match="^event 5 has invalid offset$") as failed:
        reader.read_events_batch([4, 5], ["tid"], 0)
    assert isinstance(failed.value, RuntimeError) and failed.value.kind == "invalid offset"
    assert reader.damaged_events(0, N) == [(5, offsets[5], "offset outside the file"),
                                           (7, offsets[7], "unknown event class"),
                                           (10, offsets[10], "unknown event class")]
    assert reader.damaged_among([10, 3, 5, 99, -1]) == [(10, offsets[10], "unknown event class"),
                                                        (5, offsets[5], "offset outside the file")]
    matches, damaged = reader.scan(["tid", ">=", 104], 0, 4, 9)
    assert matches == [4, 6, 8] and [d[0] for d in damaged] == [5, 7]
    compiled = reader.compile_filter(["tid", ">=", 104], 0)
    assert reader.scan(compiled, 0, 4, 9) == (matches, damaged)
    assert reader.scan(compiled, 0, 0, 5)[0] == [4]
    with pytest.raises(ValueError, match="compiled for another capture"):
        VarnellReaderCore(str(path)).scan(compiled, 0, 0, N)
    reader.close()
    assert reader.damaged_events(0, N) == [] and reader.scan(None, 0, 0, N) == ([], [])


# ---- the command line ------------------------------------------------------------

def run(capsys, *argv):
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def test_cli_shows_the_results_then_one_summary_line(tmp_path, capsys):
    path, offsets = several_damages(tmp_path)
    status, out, err = run(capsys, "events", path, "--format", "jsonl", "-f", "tid")
    assert status == 0
    assert [json.loads(line)["event_index"] for line in out.splitlines()] == \
        [i for i in ALL if i not in (5, 7, 10)]
    assert err == (f"varnell: {path}: skipped 3 damaged events; the first is event 5 "
                   f"(offset {offsets[5]}): offset outside the file\n")
    status, out, err = run(capsys, "events", path, "--format", "jsonl", "--strict")
    assert status == 1 and len(out.splitlines()) == 0
    assert err.count("\n") == 1 and f"event 5 (offset {offsets[5]}) is damaged" in err
    for command in (["info"], ["ps"], ["export", tmp_path / "o.csv"], ["events"]):
        status, out, err = run(capsys, command[0], path, *command[1:])
        assert status == 0 and "Traceback" not in err
        assert ("skipped 3 damaged events" in err) == (command[0] != "ps")


def test_cli_check(tmp_path, capsys):
    sound = base_capture().write(tmp_path / "sound.pml")
    status, out, _ = run(capsys, "check", sound)
    assert status == 0 and "healthy" in out
    path, offsets = several_damages(tmp_path)
    status, out, _ = run(capsys, "check", path)
    assert status == 1
    assert f"  event 10 (offset {offsets[10]}): unknown event class" in out.splitlines()
    status, out, _ = run(capsys, "check", path, "--format", "json")
    report = json.loads(out)
    assert status == 1 and report["healthy"] is False
    assert report["declared_events"] == N and report["readable_events"] == N - 3
    assert report["damaged"][0] == {"index": 5, "offset": offsets[5],
                                    "reason": "offset outside the file"}
    status, out, _ = run(capsys, "check", not_closed().write(tmp_path / "nc.pml"), "--format", "json")
    report = json.loads(out)
    assert status == 1 and report["closed_cleanly"] is False and report["recovered"] is True
    assert report["readable_events"] == N and report["tables"]["event offsets"] == "missing"
    (tmp_path / "junk.pml").write_bytes(b"not a capture at all" * 100)
    status, out, err = run(capsys, "check", tmp_path / "junk.pml")
    assert status == 2 and out == ""
    assert err == f"varnell: error: {tmp_path / 'junk.pml'}: Not a PML capture file (signature missing).\n"


def test_cli_refusal_says_how_to_recover(tmp_path, capsys):
    path = not_closed().write(tmp_path / "nc.pml")
    status, out, err = run(capsys, "events", path)
    assert status == 2 and out == ""
    assert err == (f"varnell: error: {path}: PML was not closed cleanly during capture and is "
                   "corrupt. (run with --recover to read the events it holds)\n")
    status, out, err = run(capsys, "events", path, "--recover", "--format", "csv", "-f", "tid")
    assert status == 0 and err == (f"varnell: {path}: recovered all {N} events it declares; "
                                   "tables missing: event offsets, strings table, process table, "
                                   "hostnames and ports\n")
    assert len(out.splitlines()) == 1 + N


@pytest.mark.parametrize("seed", range(6))
def test_cli_never_shows_a_traceback(tmp_path, capsys, seed):
    # Captures mangled at random past the header: one line and exit 2, or results.
    import random

    rng = random.Random(seed)
    data = bytearray(base_capture().build())
    for _ in range(40):
        data[rng.randrange(936, len(data))] = rng.randrange(256)
    path = tmp_path / "mangled.pml"
    path.write_bytes(bytes(data[:rng.randrange(936, len(data) + 1)]))
    for argv in (["events", path, "-f", "all"], ["info", path], ["check", path],
                 ["events", path, "--recover", "--format", "jsonl"]):
        status, _, err = run(capsys, *argv)
        assert "Traceback" not in err
        assert status in (0, 1, 2)
        assert status == 0 or err.count("\n") == 1 or argv[0] == "check"
