"""Hostile captures: sizes and counts that claim far more than the file holds,
and the inputs that fuzzing turned up. Each costs time and memory in
proportion to the file, whatever it claims."""
import struct

import pytest

from varnell.testing import Capture, Event, Process, network_details

MODULE_RECORD_64 = 64


def overlapping_process_table(entries, words, first_value):
    """A process table whose entries point 4 bytes apart into a run of
    counting u32 words: every record is distinct (its index is the word at its
    offset) and claims first_value + k + 26 modules (the word 104 bytes on)."""
    base = 4 + 8 * entries
    offsets = [base + 4 * k for k in range(entries)]
    return (struct.pack("<I", entries) + bytes(4 * entries) + struct.pack(f"<{entries}I", *offsets)
            + struct.pack(f"<{words}I", *range(first_value, first_value + words)))


def test_overlapping_records_share_one_module_budget(open_capture):
    table = overlapping_process_table(entries=2000, words=20000, first_value=1000)
    reader = open_capture(Capture(process_table=table))
    procs = reader.processes(0)
    assert len(procs) == 2000
    counts = [len(reader.process_modules(p["process_index"])) for p in procs]
    # Without the shared budget every record would read ~1,100 modules: 2.2
    # million from a 96 KB region that holds 1,500 side by side.
    assert sum(counts) <= len(table) // MODULE_RECORD_64 + 1
    # The budget goes to the lowest process indices first, each all or nothing.
    first = procs[0]["process_index"]
    region_left = len(table) - (4 + 8 * 2000 + 108)
    assert counts[0] == min(first + 26, -(-region_left // MODULE_RECORD_64))
    assert counts[-1] == 0


def test_one_long_string_named_by_every_field(open_capture):
    # 64 processes name one 256K-character string from all eight text fields:
    # 128 MB of copies from a file of about 0.5 MB. Texts stop at a budget of
    # 16 MiB plus 16 bytes per file byte; later ones read as empty.
    text = "A" * (256 * 1024)
    fields = dict.fromkeys(["integrity", "user", "process_name", "image_path", "command_line",
                            "company", "version", "description"], 0)
    cap = Capture(strings=[text], processes=[Process(i, **fields) for i in range(1, 65)])
    reader = open_capture(cap)
    procs = reader.processes(0)
    total = sum(len(p[name]) for p in procs for name in fields)
    assert total <= (16 << 20) + 16 * cap.layout.size
    assert all(procs[0][name] == text for name in fields)
    assert procs[-1]["process_name"] == ""


def shared_record(entries, **event):
    """One event record named by every entry of the offsets array."""
    cap = Capture(events=[Event(**event)])
    cap.build()
    cap.offset_entries = cap.layout.event_offsets * entries
    cap.header = {"number_of_events": entries}
    return cap


@pytest.mark.parametrize("read", [
    lambda r: r.filter_events(["detail", "regex", "never"], 0, 1),
    lambda r: r.filter_events(["path", "regex", "never"], 0, 1),
    lambda r: r.read_events_batch(list(range(r.event_count)), ["detail"], 0),
    lambda r: r.read_events_batch(list(range(r.event_count)), ["stacktrace"], 0),
    lambda r: r.arrow_columns(range(r.event_count), ["detail"], 0),
], ids=["filter detail", "filter path", "batch detail", "batch stack", "columns detail"])
def test_events_sharing_one_large_record(open_capture, read):
    # 1,000 events name one 128 KB record: decoding each would read 1,000
    # times the file. A call may read its records up to 8 times the file's
    # size (at least 16 MiB); past that it refuses instead of running on.
    pairs = [("k", "v" * (32 * 1024))]
    reader = open_capture(shared_record(1000, event_class=5, operation=2, stacktrace=range(1, 8000),
                                        details=network_details("10.0.0.1", 1, "10.0.0.2", 2, pairs=pairs)))
    with pytest.raises(RuntimeError, match="^Corrupt PML: event records overlap"):
        read(reader)
    # Each event on its own is read as usual, and a filter that needs no
    # record text still scans them all.
    assert reader.read_events_batch([999], ["detail"], 0)[0]["detail"]["k"] == "v" * (32 * 1024)
    assert len(reader.filter_events(["operation", "regex", "Send"], 0, 1)) == 1000


def test_asking_again_for_one_event_is_not_overlap(open_capture):
    # The same event requested many times costs what the caller asked for;
    # its record counts once against the overlap budget of the call.
    pairs = [("k", "v" * 2000)]
    reader = open_capture(Capture(events=[Event(event_class=5, operation=2, details=network_details(
        "10.0.0.1", 1, "10.0.0.2", 2, pairs=pairs))]))
    rows = reader.read_events_batch([0] * 20000, ["detail", "path"], 0)
    assert len(rows) == 20000 and rows[-1]["detail"]["k"] == "v" * 2000
