"""Suspect events: records that read as events but carry fields that cannot be
true are kept, listed (index, offset, field, detail) natively and by check,
and show one value everywhere; sound captures of our writer have none."""
import json
import random
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import varnell
from varnell import VarnellReaderCore
from varnell.cli import main
from varnell.testing import (LOAD_IMAGE, NET_SEND, REG_OPEN_KEY, Capture, Event, Process,
                             filetime, fs_details, load_image_details, network_details,
                             reg_details)

import triage_capture

ROOT = Path(__file__).resolve().parent.parent
T0 = filetime(2024, 3, 5, 14, 0)
YEAR = 365 * 86400 * 10_000_000
N = 40


def base_events(pointer=8):
    """Events of every family with stacks and extra details, in time order."""
    events = []
    for i in range(N):
        common = dict(process_index=1 + i % 2, tid=4 * i, timestamp=T0 + i * 10_000, duration=i,
                      stacktrace=[0x1000 + i] * (i % 3))
        kind = i % 4
        if kind == 0:
            ev = Event(event_class=3, operation=20, extra=b"\1\0\0\0",
                       details=fs_details(f"C:\\data\\f{i}.txt", pointer_size=pointer), **common)
        elif kind == 1:
            ev = Event(event_class=2, operation=REG_OPEN_KEY,
                       details=reg_details(REG_OPEN_KEY, f"HKLM\\Software\\k{i}"), **common)
        elif kind == 2:
            ev = Event(event_class=5, operation=NET_SEND,
                       details=network_details("10.0.0.1", 5000 + i, "10.0.0.2", 443), **common)
        else:
            ev = Event(event_class=1, operation=LOAD_IMAGE, details=load_image_details(
                0x7FF0000, 4096, f"C:\\Windows\\m{i}.dll", pointer_size=pointer), **common)
        events.append(ev)
    return events


def base_capture(pointer=8, **knobs):
    return Capture(is_64bit=pointer == 8, events=base_events(pointer), **knobs,
                   processes=[Process(1, pid=4, process_name="System"),
                              Process(2, pid=716, process_name="svchost.exe")])


def suspects(path, recover=False):
    core = VarnellReaderCore(str(path), recover=recover)
    try:
        n = core.event_count
        found = core.suspect_events(0, n)
        assert not {s[0] for s in found} & {d[0] for d in core.damaged_events(0, n)}
        return found
    finally:
        core.close()


# ---- sound captures ------------------------------------------------------------------

def _bench(folder):
    out = folder / "bench.pml"
    subprocess.run([sys.executable, str(ROOT / "bench" / "make_capture.py"), "--events", "200000",
                    "--out", str(out)], check=True, capture_output=True)
    return out


def _trickle(folder):
    # 20,000 events in ten minutes, then 100 over the next six days: the
    # window's margin (the span, a week at least) keeps the trickle in.
    busy = [T0 + i * 300_000 for i in range(20000)]
    late = [busy[-1] + k * 5184 * 10**7 for k in range(1, 101)]
    return Capture(processes=[Process(1)], events=[
        Event(process_index=1, event_class=3, operation=20, timestamp=t) for t in busy + late]
    ).write(folder / "trickle.pml")


def _not_closed(folder):
    cap = base_capture(header={"events_offsets_array_offset": 0, "number_of_events": 0})
    cap.truncate = cap.build() and cap.layout.events_offsets_array_offset
    return cap.write(folder / "walked.pml")


SOUND = {
    "demo": lambda folder: ROOT / "examples" / "demo.pml",
    "bench, 200,000 events": _bench,
    "triage": lambda folder: triage_capture.capture().write(folder / "triage.pml"),
    "every family, 64-bit": lambda folder: base_capture(8).write(folder / "b64.pml"),
    "every family, 32-bit": lambda folder: base_capture(4).write(folder / "b32.pml"),
    "a burst, then a trickle": _trickle,
    "walked, not closed": _not_closed,
}


@pytest.mark.parametrize("shape", SOUND)
def test_sound_captures_have_no_suspect_event(shape, tmp_path):
    path = SOUND[shape](tmp_path)
    assert suspects(path, recover=shape.startswith("walked")) == []


def test_the_case_fixtures_have_no_suspect_event(case_captures):
    # srv has a damaged event (an offset past the end): damaged, not suspect.
    for path in case_captures.values():
        assert suspects(path) == []


# ---- mutations -----------------------------------------------------------------------------

def write_mutated(tmp_path, change, pointer=8):
    cap = base_capture(pointer)
    data = bytearray(cap.build())
    change(data, cap.layout.event_offsets, cap.layout)
    path = tmp_path / "mutated.pml"
    path.write_bytes(bytes(data))
    return path


def header(i, offset, fmt, value=None, add=None):
    """Sets (or adds to) the field at a header offset of event i."""
    def change(data, offsets, _):
        where = offsets[i] + offset
        old = struct.unpack_from(fmt, data, where)[0]
        struct.pack_into(fmt, data, where, old + add if add is not None else value)
    return change


def random_bytes(i, start, count, seed):
    def change(data, offsets, _):
        at = offsets[i] + start
        data[at:at + count] = random.Random(seed).randbytes(count)
    return change


def fs_path_count(i, count):
    def change(data, offsets, _):
        # The path descriptor follows the stack, the sub-operation and the I/O block.
        depth = struct.unpack_from("<H", data, offsets[i] + 40)[0]
        struct.pack_into("<H", data, offsets[i] + 52 + 8 * depth + 4 + (5 * 8 + 20), count)
    return change


TIMESTAMP, DURATION, RESULT, DEPTH, DETAILS, EXTRA = 28, 20, 36, 40, 44, 48

# change -> the (index, field) pairs listed
MUTATIONS = {
    "time 40 years later": (header(5, TIMESTAMP, "<Q", add=40 * YEAR), [(5, "timestamp")]),
    "time a month earlier": (header(5, TIMESTAMP, "<Q", add=-30 * 86400 * 10**7), [(5, "timestamp")]),
    "time no output holds": (header(5, TIMESTAMP, "<Q", 2**63), [(5, "timestamp")]),
    "time of the first event far away": (header(0, TIMESTAMP, "<Q", add=-3 * YEAR), [(0, "timestamp")]),
    "no time at all": (header(5, TIMESTAMP, "<Q", 0), []),
    "a time a few days later": (header(5, TIMESTAMP, "<Q", add=3 * 86400 * 10**7), []),
    "details one byte longer": (header(4, DETAILS, "<I", add=1), [(4, "sizes")]),
    "last record's details longer": (header(N - 1, DETAILS, "<I", add=1), [(N - 1, "sizes")]),
    "details into the extra details": (header(8, EXTRA, "<I", add=-1), [(8, "sizes")]),
    # The details move too: the path is read from the wrong place.
    "stack one frame deeper": (header(9, DEPTH, "<H", add=1), [(9, "sizes"), (9, "path")]),
    "extra details longer": (lambda d, o, _: struct.pack_into("<H", d, o[12] + struct.unpack_from(
        "<I", d, o[12] + EXTRA)[0], 5), [(12, "sizes")]),
    "unknown process": (header(6, 0, "<I", 77), [(6, "process")]),
    "path longer than its details": (fs_path_count(16, 3000), [(16, "path")]),
    "duration of ten years": (header(7, DURATION, "<Q", 10 * YEAR), [(7, "duration")]),
    "duration no output holds": (header(7, DURATION, "<Q", 2**64 - 1), [(7, "duration")]),
    # A result without a name hides the duration: it is not judged.
    "hidden duration": (lambda d, o, l: (header(7, DURATION, "<Q", 2**64 - 1)(d, o, l),
                                         header(7, RESULT, "<I", 0x103)(d, o, l)), []),
    # Random bytes from the duration on: the time and sizes are garbage.
    "random bytes over a header": (random_bytes(10, DURATION, 32, seed=3),
                                   [(10, "timestamp"), (10, "duration"), (10, "sizes")]),
    # Random bytes over a header's class: damaged, not suspect.
    "random bytes over a class": (random_bytes(10, 8, 64, seed=3), []),
}


@pytest.mark.parametrize("kind", MUTATIONS)
def test_mutations_give_the_suspects_expected(kind, tmp_path):
    change, expected = MUTATIONS[kind]
    path = write_mutated(tmp_path, change)
    found = suspects(path)
    assert [(s[0], s[2]) for s in found] == expected
    built = base_capture()
    built.build()
    assert all(offset == built.layout.event_offsets[index] and detail for index, offset, _, detail in found)


def test_offsets_out_of_order_leave_sizes_unjudged(tmp_path):
    # Every entry naming one record: a layout no writer makes, and no size
    # can be judged against a next record.
    cap = Capture(events=[Event(event_class=3, operation=20, timestamp=T0)])
    cap.build()
    cap.offset_entries = cap.layout.event_offsets * 50
    cap.header = {"number_of_events": 50}
    assert suspects(cap.write(tmp_path / "shared.pml")) == []


def test_the_window_resists_outliers_and_halves_agree(tmp_path):
    # 2,000 events, one in 200 moved years away: every one of them is listed,
    # since the window is made from the times with a percent cut at each end.
    events = [Event(process_index=1, event_class=3, operation=20, timestamp=T0 + i * 10**7)
              for i in range(2000)]
    moved = list(range(7, 2000, 200))
    for i in moved:
        events[i].timestamp += (5 + i % 3) * YEAR
    path = Capture(processes=[Process(1)], events=events).write(tmp_path / "moved.pml")
    core = VarnellReaderCore(str(path))
    found = core.suspect_events(0, 2000)
    assert [s[0] for s in found] == moved and {s[2] for s in found} == {"timestamp"}
    assert core.suspect_events(0, 1000) + core.suspect_events(1000, 5000) == found
    assert core.suspect_events(-5, 0) == [] and core.suspect_events(3000, 4000) == []
    first, last = core.health()["time_window"]
    assert first < T0 and T0 + 2000 * 10**7 < last < T0 + 2 * YEAR
    core.close()


# ---- one value everywhere ---------------------------------------------------------------

def test_a_time_no_output_holds_is_null_everywhere_with_its_ticks_in_check(tmp_path, capsys):
    ticks = 2**63 + 12345
    path = write_mutated(tmp_path, header(5, TIMESTAMP, "<Q", ticks))
    with varnell.open(path) as cap:
        table = cap.to_arrow(fields="timestamp, pid")
        report = cap.check()
    assert table.column("timestamp")[5].as_py() is None
    assert table.column("timestamp").null_count == 1
    assert not report.healthy and report.suspect_events == 1
    [entry] = report.suspect
    assert (entry.index, entry.field) == (5, "timestamp") and str(ticks) in entry.detail
    [[value]] = varnell.sql("select timestamp from events where event_index = 5", [path]).fetchall()
    assert value is None

    assert main(["events", str(path), "--format", "csv", "-f", "timestamp", "-q"]) == 0
    rows = capsys.readouterr().out.splitlines()
    assert rows[6] == "5," and rows[5].startswith("4,2024-03-05T14:00:00")

    assert main(["check", str(path), "--format", "json"]) == 1
    out = json.loads(capsys.readouterr().out)
    assert out["suspect_events"] == 1 and out["suspect"][0]["field"] == "timestamp"
    assert main(["check", str(path)]) == 1
    text = capsys.readouterr().out
    assert "Suspect events       1" in text and f"event 5 (offset {entry.offset}): suspect timestamp" in text
