"""One table of damage through check, --recover and the reading commands:
what could not be read, or was lost, or cannot be true, is always said."""
import json
import random

import pytest

from varnell.cli import main
from varnell.testing import Capture, Event, Module, Process, filetime, fs_details

T0 = filetime(2024, 3, 5, 14)
N = 200


def _capture():
    procs = [Process(1, pid=4, process_name="System"),
             Process(2, pid=716, parent_pid=4, parent_process_index=1, process_name="svchost.exe",
                     modules=[Module(0x7FF00000, 0x1000, "C:\\svchost.exe")])]
    events = [Event(process_index=2, event_class=3, operation=20, timestamp=T0 + i * 10_000,
                    details=fs_details(f"C:\\data\\file{i}.txt")) for i in range(N)]
    return Capture(processes=procs, events=events)


def _cut(cap, data):
    return data[:cap.layout.event_offsets[N // 2] + 20]


def _zero_process_table(cap, data):
    start = cap.layout.process_table_offset
    end = min(o for o in (cap.layout.strings_table_offset, cap.layout.icon_table_offset,
                          cap.layout.hosts_and_ports_tables_offset, len(data)) if o > start)
    return data[:start] + bytes(end - start) + data[end:]


def _garbage_in_a_record(cap, data):
    at = cap.layout.event_offsets[N // 2]
    noise = random.Random(7).randbytes(64)
    return data[:at] + noise + data[at + 64:]


def _far_time(cap, data):
    at = cap.layout.event_offsets[N // 3] + 28   # the record's FILETIME
    return data[:at] + (10**17 + T0).to_bytes(8, "little") + data[at + 8:]


# kind: (mutation, needs --recover, what check says, what a reading command says)
DAMAGE = {
    "cut": (_cut, True, ["Closed cleanly       no", "Events lost"], ["recovered 100 of the 200"]),
    "zeroed process table": (_zero_process_table, False, ["Process table        empty"],
                             ["the process table lists no process"]),
    "garbage in a record": (_garbage_in_a_record, False, ["State                damaged"], []),
    "a time far away": (_far_time, False, ["Suspect events       1", "suspect timestamp"],
                        ["1 suspect event"]),
}


@pytest.fixture
def damaged(tmp_path):
    def make(kind):
        cap = _capture()
        data = cap.build()
        path = tmp_path / f"{kind.replace(' ', '_')}.pml"
        path.write_bytes(DAMAGE[kind][0](cap, data))
        return str(path)
    return make


def run(capsys, *argv):
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize("kind", list(DAMAGE))
def test_damage_is_said_by_check_and_by_reading(damaged, capsys, kind):
    path = damaged(kind)
    _, recover, in_check, in_reading = DAMAGE[kind]
    status, out, err = run(capsys, "check", path)
    assert status == 1 and "healthy" not in out.splitlines()[1], out
    for words in in_check:
        assert words in out, (words, out)
    status, out, err = run(capsys, "check", path, "--format", "json")
    report = json.loads(out)
    assert status == 1 and report["healthy"] is False
    assert report["closed_cleanly"] is False or not kind == "cut"
    flags = ["--recover"] if recover else []
    for argv in (["count", path], ["events", path, "--format", "csv"], ["ps", path]):
        status, out, err = run(capsys, *argv, *flags)
        assert status == 0, err
        for words in in_reading:
            assert words in err, (argv, err)
        if kind == "garbage in a record" and argv[0] != "ps":   # damaged or suspect: said
            assert ("damaged event" in err or "suspect event" in err), err
        if kind == "zeroed process table" and argv[0] == "ps":
            assert "the process table is empty: no process to show" in err


def test_without_a_process_table_process_columns_are_empty(damaged, capsys):
    path = damaged("cut")
    status, out, err = run(capsys, "events", path, "--recover", "--format", "jsonl", "-f",
                           "pid,process_name", "--limit", "1")
    assert status == 0
    row = json.loads(out)
    assert row["pid"] is None and row["process_name"] is None      # never pid 0
