"""The process table, its modules and the strings they name."""
import struct

import pytest

from varnell.testing import Capture, Module, Process, filetime

PROCESS_KEYS = [
    "process_index", "pid", "parent_pid", "parent_process_index", "authentication_id",
    "session", "start_time", "end_time", "virtualized", "is_64_bit", "integrity", "user",
    "process_name", "image_path", "command_line", "company", "version", "description",
]
MODULE_KEYS = ["base_address", "size", "path", "version", "company", "description", "timestamp"]


def _full_process(index, base_address=0x7FF6_1234_0000, **kw):
    base = dict(
        pid=4242, parent_pid=4, parent_process_index=1, authentication_id=0x3E7_0000_0001,
        session=1, start_time=filetime(2024, 1, 15, 10, 30, 0, 1234567), end_time=0,
        virtualized=2, is_64_bit=1, integrity="High", user="CORP\\alice",
        process_name="svchost.exe", image_path="C:\\Windows\\System32\\svchost.exe",
        command_line="svchost.exe -k netsvcs", company="Contoso", version="10.0.1",
        description="Host Process",
        modules=[Module(base_address, 0x1000, "C:\\Windows\\System32\\ntdll.dll",
                        "10.0", "Contoso", "NT Layer", 0xDEADBEEF),
                 Module(0x10000, 0x20, "b.dll")],
    )
    base.update(kw)
    return Process(index, **base)


@pytest.mark.parametrize("is_64bit", [True, False])
def test_listing_order_keys_and_values(open_capture, is_64bit):
    base = 0x7FF6_1234_0000 if is_64bit else 0x7723_0000
    procs = [_full_process(12, base), _full_process(4, base, pid=8),
             _full_process(8, base, pid=9, modules=[])]
    reader = open_capture(Capture(is_64bit=is_64bit, processes=procs))
    listed = reader.processes(0)
    assert [p["process_index"] for p in listed] == [4, 8, 12]
    p = listed[2]
    assert list(p) == PROCESS_KEYS
    assert p == {
        "process_index": 12, "pid": 4242, "parent_pid": 4, "parent_process_index": 1,
        "authentication_id": 0x3E7_0000_0001, "session": 1,
        "start_time": "2024-01-15T10:30:00.1234567", "end_time": "0", "virtualized": 2,
        "is_64_bit": True, "integrity": "High", "user": "CORP\\alice",
        "process_name": "svchost.exe", "image_path": "C:\\Windows\\System32\\svchost.exe",
        "command_line": "svchost.exe -k netsvcs", "company": "Contoso", "version": "10.0.1",
        "description": "Host Process",
    }
    modules = reader.process_modules(12)
    assert [list(m) for m in modules] == [MODULE_KEYS, MODULE_KEYS]
    assert modules[0] == {
        "base_address": base, "size": 0x1000, "path": "C:\\Windows\\System32\\ntdll.dll",
        "version": "10.0", "company": "Contoso", "description": "NT Layer",
        "timestamp": 0xDEADBEEF,
    }
    assert modules[1]["path"] == "b.dll"
    assert reader.process_modules(8) == []


def test_time_zone_offset_moves_only_the_times(open_capture):
    reader = open_capture(Capture(processes=[_full_process(1, end_time=filetime(2024, 1, 1))]))
    utc, plus_one = reader.processes(0)[0], reader.processes(3600)[0]
    assert plus_one["start_time"] == "2024-01-15T11:30:00.1234567"
    assert plus_one["end_time"] == "2024-01-01T01:00:00.0000000"
    assert {k: v for k, v in utc.items() if not k.endswith("_time")} == \
        {k: v for k, v in plus_one.items() if not k.endswith("_time")}


def test_process_modules_errors(open_capture):
    reader = open_capture(Capture(processes=[Process(1)]))
    with pytest.raises(IndexError, match="^process_index 7 not found$"):
        reader.process_modules(7)
    with pytest.raises(TypeError):
        reader.process_modules(-1)
    with pytest.raises(TypeError):
        reader.processes("0")


def test_duplicate_index_keeps_last_record_whole(open_capture):
    reader = open_capture(Capture(processes=[
        Process(5, pid=1, process_name="first", modules=[Module(1), Module(2)]),
        Process(5, pid=2, process_name="second", modules=[Module(3)]),
    ]))
    assert [(p["pid"], p["process_name"]) for p in reader.processes(0)] == [(2, "second")]
    assert [m["base_address"] for m in reader.process_modules(5)] == [3]


def test_trimming(open_capture):
    reader = open_capture(Capture(processes=[Process(
        1, command_line="  run.exe /x\r\n", user="  bob  ", process_name="\t \r\n",
        modules=[Module(path="C:\\a.dll ")])]))
    p = reader.processes(0)[0]
    assert p["command_line"] == "run.exe /x"
    assert p["user"] == "  bob"
    assert p["process_name"] == ""
    assert reader.process_modules(1)[0]["path"] == "C:\\a.dll "


def test_string_numbers(open_capture):
    # Texts stored first have known numbers; numbers past the table give "".
    reader = open_capture(Capture(
        strings=["zero", "one"],
        processes=[Process(1, process_name=1, user=0, company=2, version=99, description=2**32 - 1)]))
    p = reader.processes(0)[0]
    assert (p["process_name"], p["user"], p["version"], p["description"]) == ("one", "zero", "", "")
    # Number 2 exists only because the writer stored "" there for unset texts.
    assert p["company"] == ""


def _raw_string_table(entries, strings):
    """count, offsets, then strings; entries are the offsets to write."""
    head = struct.pack("<I", len(entries)) + struct.pack(f"<{len(entries)}I", *entries)
    return head + strings


def test_string_table_tolerances(open_capture):
    body_at = 4 + 4 * 4
    good = struct.pack("<I", 6) + "ok!".encode("utf-16-le")
    empty = struct.pack("<I", 0)
    overrun = struct.pack("<I", 400) + b"x\0"
    table = _raw_string_table(
        [body_at, body_at + len(good), body_at + len(good) + len(empty), 10**6],
        good + empty + overrun)
    reader = open_capture(Capture(strings_table=table, processes=[
        Process(1, process_name=0, user=1, company=2, version=3, description=4)]))
    p = reader.processes(0)[0]
    assert (p["process_name"], p["user"], p["company"], p["version"], p["description"]) == \
        ("ok!", "", "", "", "")


def test_huge_string_count_costs_nothing(open_capture):
    # Entries past the region read offset 0; here offset 0 holds the count
    # itself, read as a byte count that overruns the region: every text is "".
    table = struct.pack("<I", 2**32 - 1)
    reader = open_capture(Capture(strings_table=table + b"\0" * 4, processes=[
        Process(1, process_name=123456789)]))
    assert reader.processes(0)[0]["process_name"] == ""


def test_truncated_and_skipped_records(open_capture):
    # One record cut after 30 bytes: the fields that fit are read, the rest
    # are 0 and the text fields name string 0. A second entry points exactly
    # at the region's end and is skipped.
    record = struct.pack("<IIIIQI", 7, 100, 5, 1, 0x1122334455667788, 3)[:28] + b"\xAA\xBB"
    entries_end = 4 + 4 * 2 + 4 * 2
    region = (struct.pack("<I", 2) + b"\0" * 8
              + struct.pack("<II", entries_end, entries_end + len(record)) + record)
    reader = open_capture(Capture(strings=["first"], process_table=region))
    [p] = reader.processes(0)
    assert (p["process_index"], p["pid"], p["parent_pid"], p["parent_process_index"]) == (7, 100, 5, 1)
    assert p["authentication_id"] == 0x1122334455667788
    assert p["session"] == 3
    assert p["start_time"] == "0"
    assert p["is_64_bit"] is False
    assert p["process_name"] == p["user"] == p["integrity"] == "first"
    assert p["command_line"] == "first"
    assert reader.process_modules(7) == []


@pytest.mark.parametrize("is_64bit", [True, False])
def test_module_counts(open_capture, is_64bit):
    reader = open_capture(Capture(is_64bit=is_64bit, processes=[
        Process(1, modules=[Module(1)], module_count=100001),
        Process(2, modules=[Module(1), Module(2)], module_count=100000),
    ]))
    assert reader.process_modules(1) == []
    # A claimed 100,000 in a short table yields the records present, not
    # 100,000 zero modules: this record is the region's last.
    assert [m["base_address"] for m in reader.process_modules(2)] == [1, 2]


def test_unpaired_surrogates_in_listings(open_capture):
    reader = open_capture(Capture(processes=[Process(
        1, process_name="evil\udc00.exe", modules=[Module(path="\ud800x.dll")])]))
    assert reader.processes(0)[0]["process_name"] == "evil\\xed\\xb0\\x80.exe"
    assert reader.process_modules(1)[0]["path"] == "\\xed\\xa0\\x80x.dll"
