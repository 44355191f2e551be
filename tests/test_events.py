"""Batch reading: every field kind, the display forms of the standard columns,
and the failures of a batch."""
import struct

import pytest

from varnell import VarnellReaderCore
from varnell.testing import (Capture, Event, Process, filetime, fs_details, fs_search_pattern,
                             network_details)

T0 = filetime(2024, 1, 17, 21, 20, 0, 1234567)


def _process():
    return Process(7, pid=4242, parent_pid=4, authentication_id=0x3E7, session=1, virtualized=1,
                   is_64_bit=1, integrity="High", user="CORP\\alice", process_name="svchost.exe",
                   image_path="C:\\svchost.exe", command_line="svchost -k x", company="Contoso",
                   version="1.0", description="Host")


ALL_FIELDS = ["event_class", "operation", "duration", "timestamp", "result", "tid", "process_index",
              "process_name", "pid", "parent_pid", "image_path", "command_line", "user", "company",
              "version", "description", "integrity", "session", "authentication_id", "virtualized",
              "is_64_bit", "path", "category", "detail", "stacktrace"]


def test_every_field_of_one_event(open_capture):
    ev = Event(process_index=7, tid=312, event_class=3, operation=24, duration=12345678,
               timestamp=T0, result=0xC0000022, stacktrace=[0x7FF6_0000_1000, 2],
               details=fs_details("C:\\data\\out.txt"))
    reader = open_capture(Capture(processes=[_process()], events=[Event(), ev]))
    [rec] = reader.read_events_batch([1], ALL_FIELDS, -18000)
    assert list(rec) == ["event_index"] + ALL_FIELDS
    assert rec == {
        "event_index": 1, "event_class": "File System", "operation": "WriteFile",
        "duration": "1.2345678", "timestamp": "2024-01-17T16:20:00.1234567",
        "result": "ACCESS DENIED", "tid": 312, "process_index": 7, "process_name": "svchost.exe",
        "pid": 4242, "parent_pid": 4, "image_path": "C:\\svchost.exe", "command_line": "svchost -k x",
        "user": "CORP\\alice", "company": "Contoso", "version": "1.0", "description": "Host",
        "integrity": "High", "session": 1, "authentication_id": "00000000:000003e7",
        "virtualized": True, "is_64_bit": True, "path": "C:\\data\\out.txt", "category": "Write",
        "detail": rec["detail"], "stacktrace": [0x7FF6_0000_1000, 2],
    }
    assert isinstance(rec["detail"], dict)


def test_missing_process_and_odd_virtualized(open_capture):
    reader = open_capture(Capture(
        processes=[Process(1, virtualized=2)],
        events=[Event(process_index=99), Event(process_index=1)]))
    fields = ["process_name", "pid", "session", "is_64_bit", "virtualized", "authentication_id"]
    missing, odd = reader.read_events_batch([0, 1], fields, 0)
    assert missing == {"event_index": 0, "process_name": "", "pid": 0, "session": 0,
                       "is_64_bit": False, "virtualized": False,
                       "authentication_id": "00000000:00000000"}
    assert odd["virtualized"] == "n/a"


def test_names_aliases_and_duplicates(open_capture):
    reader = open_capture(Capture(events=[Event(tid=5, timestamp=T0)]))
    [rec] = reader.read_events_batch([0], ["Path", "PATH", " path ", "thread id", "DATE", "details",
                                           "detail", "Architecture", "event_index"], 0)
    assert list(rec) == ["event_index", "path", "tid", "timestamp", "detail", "is_64_bit"]
    assert rec["tid"] == 5 and rec["timestamp"] == "2024-01-17T21:20:00.1234567"
    assert reader.read_events_batch([0, 0], [], 0) == [{"event_index": 0}, {"event_index": 0}]


@pytest.mark.parametrize("filetime_value, tz, text", [
    (116444736000000000, 0, "116444736000000000"),
    (116444736000000001, 0, "1970-01-01T00:00:00.0000001"),
    (0, 3600, "0"),
    (132000000000000000, 3600, "2019-04-17T19:40:00.0000000"),
    (116444736000000001, -60, "1969-12-31T23:59:00.0000001"),
    # 2^63 and above: no signed overflow, no negative fraction.
    (2**63, 0, "30828-09-14T02:48:05.4775808"),
    (2**64 - 1, 0, "60056-05-28T05:36:10.9551615"),
])
def test_timestamps(open_capture, filetime_value, tz, text):
    reader = open_capture(Capture(events=[Event(timestamp=filetime_value)]))
    assert reader.read_events_batch([0], ["timestamp"], tz)[0]["timestamp"] == text


@pytest.mark.parametrize("tz", [0, -60])
def test_timestamps_of_a_run(open_capture, tz):
    """One batch reads each time as a batch of its own would: within one
    second, across seconds, and with plain-number times in between."""
    second = 132000000000000000
    stamps = [second + 5, second + 9_999_999, second + 10_000_000, 0, second + 10_000_001, second + 3,
              2**64 - 1, second + 10_000_002]
    reader = open_capture(Capture(events=[Event(timestamp=t) for t in stamps]))
    run = [r["timestamp"] for r in reader.read_events_batch(list(range(len(stamps))), ["timestamp"], tz)]
    alone = [reader.read_events_batch([i], ["timestamp"], tz)[0]["timestamp"] for i in range(len(stamps))]
    assert run == alone
    assert run[1:3] == (["2019-04-17T18:40:00.9999999", "2019-04-17T18:40:01.0000000"] if tz == 0 else
                        ["2019-04-17T18:39:00.9999999", "2019-04-17T18:39:01.0000000"])


@pytest.mark.parametrize("result, duration, result_text, duration_text", [
    (0, 12345678, "SUCCESS", "1.2345678"),
    (0x103, 12345678, "", ""),
    (0xC0000009, 10000000, "0xC0000009", "1.0000000"),
    (5, 5, "0x5", "0.0000005"),
    (0xC00000C1, 0, "BAD NETWORK PATH", "0.0000000"),
])
def test_result_and_duration(open_capture, result, duration, result_text, duration_text):
    reader = open_capture(Capture(events=[Event(result=result, duration=duration)]))
    rec = reader.read_events_batch([0], ["result", "duration"], 0)[0]
    assert (rec["result"], rec["duration"]) == (result_text, duration_text)


@pytest.mark.parametrize("event_class, operation, details, text", [
    (3, 25, fs_details(sub_op=5), "QueryStandardInformationFile"),
    (3, 25, fs_details(sub_op=8), "<Unknown>"),
    (3, 25, fs_details(sub_op=0), "QueryInformationFile"),
    (3, 23, fs_details(sub_op=7), "ReadFile"),
    (3, 47, fs_details(sub_op=0), "StartDevice"),
    (3, 47, b"", "PlugAndPlay"),
    (1, 99, b"", "<Unknown: 99>"),
    (5, 2, network_details("10.0.0.1", 1, "10.0.0.2", 2, tcp=True), "TCP Send"),
    (5, 3, network_details("10.0.0.1", 1, "10.0.0.2", 2, tcp=False), "UDP Receive"),
    (5, 3, b"\x04", "Receive"),
    (9, 1, b"", "<Unknown: 1>"),
])
def test_operation_names(open_capture, event_class, operation, details, text):
    reader = open_capture(Capture(events=[Event(event_class=event_class, operation=operation,
                                                details=details)]))
    assert reader.read_events_batch([0], ["operation"], 0)[0]["operation"] == text


@pytest.mark.parametrize("event_class, text", [(0, "Unknown"), (4, "Profiling"), (9, "9")])
def test_event_class_names(open_capture, event_class, text):
    reader = open_capture(Capture(events=[Event(event_class=event_class)]))
    assert reader.read_events_batch([0], ["event_class"], 0)[0]["event_class"] == text


def test_stacktrace_widths_and_cut(open_capture):
    cap32 = Capture(is_64bit=False, events=[Event(stacktrace=[0xFFFFFFFF, 1])])
    assert open_capture(cap32, "s32.pml").read_events_batch([0], ["stacktrace"], 0)[0]["stacktrace"] == \
        [0xFFFFFFFF, 1]
    # A record at the very end of the file whose third frame is cut off: the
    # record is the tail region (which tolerates any bytes) and the offsets
    # entry points at it.
    record = Capture(events=[Event(stacktrace=[2**64 - 1, 5, 6])])._event_record(
        Event(stacktrace=[2**64 - 1, 5, 6]))[:52 + 16 + 4]
    cap = Capture(events=[Event()], hosts_and_ports=record)
    cap.build()
    cap.offset_entries = [cap.layout.hosts_and_ports_tables_offset]
    assert open_capture(cap).read_events_batch([0], ["stacktrace"], 0)[0]["stacktrace"] == \
        [2**64 - 1, 5, 0]


def test_offset_entries_flag_byte(open_capture):
    cap = Capture(events=[Event(tid=1), Event(tid=2)])
    cap.build()
    first, second = cap.layout.event_offsets
    # Bits 1-7 of the flag byte are ignored; bit 0 is bit 32 of the offset.
    cap.offset_entries = [(second, 0xFE), (first, 0x01)]
    reader = open_capture(cap)
    assert reader.read_events_batch([0], ["tid"], 0) == [{"event_index": 0, "tid": 2}]
    with pytest.raises(RuntimeError, match=r"^event 1 has invalid offset$"):
        reader.read_events_batch([0, 1], ["tid"], 0)


def test_batch_errors(open_capture, tmp_path):
    reader = open_capture(Capture(events=[Event(), Event(), Event()]))
    with pytest.raises(ValueError, match=r"^Unknown field: 'process-name'$"):
        reader.read_events_batch([0], ["pid", "process-name"], 0)
    assert reader.read_events_batch([], ["no such field"], 0) == []
    for bad in (-1, 3):
        with pytest.raises(IndexError, match=rf"^event index {bad} out of range \[0, 3\)$"):
            reader.read_events_batch([0, bad], ["pid"], 0)
    with pytest.raises(TypeError):
        reader.read_events_batch((0,), ["path"], 0)
    with pytest.raises(RuntimeError):
        reader.read_events_batch([0.0], ["path"], 0)
    with pytest.raises(RuntimeError):
        reader.read_events_batch([0], [5], 0)
    with pytest.raises(RuntimeError):
        reader.read_events_batch([2**63], [], 0)
    assert reader.read_events_batch([True], [b"tid"], 0) == [{"event_index": 1, "tid": 0}]
    reader.close()
    assert reader.read_events_batch([0], ["no such field"], 0) == []


def test_invalid_utf8_texts_show_escapes(open_capture):
    # A single-byte path is copied as it is; 0xE9 alone is not UTF-8.
    reader = open_capture(Capture(
        processes=[Process(1, process_name="a\udc80b")],
        events=[Event(process_index=1, event_class=3, operation=20,
                      details=fs_details(b"C:\\caf\xe9.txt\0\0"))]))
    rec = reader.read_events_batch([0], ["path", "process_name"], 0)[0]
    assert rec["path"] == "C:\\caf\\xe9.txt"
    assert rec["process_name"] == "a\\xed\\xb2\\x80b"


def test_invalid_utf8_in_details_still_parses(open_capture):
    # A directory query's single-byte search pattern lands in the detail text;
    # the detail still becomes a dictionary, showing the same escape.
    reader = open_capture(Capture(events=[Event(
        event_class=3, operation=32,
        details=fs_details("C:\\d", sub_op=1, after=fs_search_pattern(b"caf\xe9\xff*")))]))
    rec = reader.read_events_batch([0], ["path", "detail"], 0)[0]
    assert rec["path"] == "C:\\d\\caf\\xe9\\xff*"
    assert isinstance(rec["detail"], dict)
    assert rec["detail"]["Filter"] == "caf\\xe9\\xff*"


def test_detail_dispatch(open_capture):
    """Where the detail and extra-details blocks are taken from, and when not."""
    from varnell.testing import fs_create_after, fs_io

    details = fs_details("C:\\f", io=fs_io("create", 8, disposition=1), after=fs_create_after(0))
    opened = struct.pack("<I", 1)

    def create(**kw):
        return Event(event_class=3, operation=20, details=details, stacktrace=[1, 2], **kw)

    reader = open_capture(Capture(events=[
        create(extra=opened),
        create(extra=opened, extra_length=0),        # a zero length word: no extra details
        create(extra=opened, extra_length=60000),    # runs past the end of the file
        create(extra=opened, extra_offset=0),        # offset 0 means none
        create(extra=opened, details_size=0),        # no details at all
        create(extra=opened, details_size=10**7),    # details past the end of the file
        Event(event_class=0, details=details),
        Event(event_class=6, details=details),
    ]))
    got = [r["detail"] for r in reader.read_events_batch(list(range(8)), ["detail"], 0)]
    assert got[0]["OpenResult"] == "Opened"
    assert [("OpenResult" in d, d.get("Disposition")) for d in got[1:4]] == [(False, "Open")] * 3
    assert got[4:] == [{}, {}, {}, {}]


@pytest.fixture(scope="module")
def large_capture(tmp_path_factory):
    """24,000 events of every class: large enough for the batch reader to
    render on a second thread while the first builds the dictionaries."""
    import sys
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
    import make_demo

    demo = make_demo.build()
    demo.events = demo.events * 40
    return demo.write(tmp_path_factory.mktemp("large") / "large.pml")


def test_large_batches_read_as_small_ones(large_capture):
    reader = VarnellReaderCore(str(large_capture))
    n = reader.event_count
    order = list(range(n - 1, -1, -1)) + [5, 5]   # any order, repeats included
    fields = ALL_FIELDS + ["path", "event_index"]
    whole = reader.read_events_batch(order, fields, 3600)
    pieces = [row for at in range(0, len(order), 1000)
              for row in reader.read_events_batch(order[at:at + 1000], fields, 3600)]
    assert [list(r.items()) for r in whole] == [list(r.items()) for r in pieces]
    assert [type(v) for v in whole[7].values()] == [type(v) for v in pieces[7].values()]
    reader.close()


def test_large_batch_failures(large_capture, tmp_path):
    reader = VarnellReaderCore(str(large_capture))
    n = reader.event_count
    with pytest.raises(IndexError, match=rf"^event index {n} out of range"):
        reader.read_events_batch(list(range(n)) + [n], ["detail"], 0)
    with pytest.raises(ValueError, match="^Unknown field: 'nope'$"):
        reader.read_events_batch(list(range(n)), ["path", "nope"], 0)
    reader.close()
    # An event near the end whose offset lies past the file.
    data = large_capture.read_bytes()
    array_at = struct.unpack_from("<Q", data, 0x248)[0]
    broken = bytearray(data)
    struct.pack_into("<IB", broken, array_at + 5 * (n - 3), 0xFFFFFFF0, 1)
    path = tmp_path / "broken.pml"
    path.write_bytes(bytes(broken))
    reader = VarnellReaderCore(str(path))
    with pytest.raises(RuntimeError, match=rf"^event {n - 3} has invalid offset$"):
        reader.read_events_batch(list(range(n)), ["timestamp", "detail"], 0)
    reader.close()


