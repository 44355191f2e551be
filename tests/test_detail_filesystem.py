"""The detail column of file-system events, operation family by operation
family, on 64- and 32-bit captures, with short and hostile records."""
import struct

import pyarrow as pa
import pytest

from varnell.testing import (Capture, Event, Process, dir_listing, filetime, fs_block, fs_create_after,
                             fs_details, fs_io, fs_rename_after, fs_search_pattern, sid_bytes)

FILE_SYSTEM = 3
# Operation codes.
WRITE_FILE2, READ_FILE2, QUERY_OPEN, CREATE_FILE_MAPPING, CREATE_FILE = 3, 5, 6, 19, 20
MDL_WRITE_COMPLETE, MDL_READ_COMPLETE, CHECK_IF_POSSIBLE, ACQUIRE_FOR_MOD_WRITE = 2, 4, 7, 17
READ_FILE, WRITE_FILE, QUERY_INFO, SET_INFO, QUERY_VOLUME, DIRECTORY_CONTROL = 23, 24, 25, 26, 30, 32
FS_CONTROL, DEVICE_IO_CONTROL, LOCK_UNLOCK, QUERY_SECURITY, SET_SECURITY = 33, 34, 37, 40, 41

T0 = filetime(2024, 1, 15, 10, 30)
T0_TEXT = "1/15/2024 10:30:00 AM"
T1 = filetime(2023, 12, 31, 23, 59, 59)
T1_TEXT = "12/31/2023 11:59:59 PM"


@pytest.fixture(params=[8, 4], ids=["64-bit", "32-bit"])
def psize(request):
    return request.param


def fs_event(operation, pointer_size, *, path="C:\\dir\\a.txt", sub_op=0, io=b"", after=b"", extra=None,
             ascii=False):
    details = fs_details(path, sub_op=sub_op, io=io, after=after, pointer_size=pointer_size, ascii=ascii)
    return Event(process_index=1, event_class=FILE_SYSTEM, operation=operation, details=details, extra=extra)


def decode(open_capture, pointer_size, events, tz=0):
    """The detail dictionaries of the events, as (key, value) lists so that
    comparisons check the order of the keys too."""
    cap = Capture(is_64bit=pointer_size == 8, processes=[Process(1, pid=4, process_name="System")],
                  events=list(events))
    reader = open_capture(cap)
    rows = reader.read_events_batch(list(range(len(cap.events))), ["detail"], tz)
    return [list(row["detail"].items()) for row in rows]


def check(open_capture, pointer_size, cases, tz=0):
    """cases: (event, expected detail dict) pairs, read from one capture."""
    got = decode(open_capture, pointer_size, [event for event, _ in cases], tz)
    assert got == [list(want.items()) for _, want in cases]


# ---- dispatch and I/O operations --------------------------------------------

def test_read_and_write(open_capture, psize):
    def rw(op, extra=None, **io):
        return fs_event(op, psize, io=fs_io("read_write", psize, **io), extra=extra)

    check(open_capture, psize, [
        # Request word 0x20001: I/O flag Non-cached, priority 1.
        (rw(WRITE_FILE, request=0x00020001, length=512, offset=4096),
         {"Offset": "4096", "Length": "512", "I/O Flags": "Non-cached", "Priority": "Very Low"}),
        # The extra details carry the length actually transferred.
        (rw(READ_FILE, extra=struct.pack("<I", 100), length=512, offset=-1),
         {"Offset": "-1", "Length": "100"}),
        (rw(READ_FILE, extra=b"\x01\x02\x03", length=512), {"Offset": "0", "Length": "512"}),
        (rw(READ_FILE2, request=7 << 17, length=2**32 - 1, offset=2**63 - 1),
         {"Offset": str(2**63 - 1), "Length": "4294967295", "Priority": "0x7"}),
        # 0x200000 is an I/O flag bit without a name.
        (rw(WRITE_FILE2, request=0x00200000 | 5 << 17),
         {"Offset": "0", "Length": "0", "Priority": "Critical"}),
        (rw(WRITE_FILE, request=0x400043 | 3 << 17),
         {"Offset": "0", "Length": "0",
          "I/O Flags": "Non-cached, Paging I/O, Synchronous Paging I/O, Write Through",
          "Priority": "Normal"}),
    ])


def test_create_file(open_capture, psize):
    def create(access=0, sid=b"", extra=None, **io):
        return fs_event(CREATE_FILE, psize, io=fs_io("create", psize, **io),
                        after=fs_create_after(access, sid), extra=extra)

    opened = struct.pack("<I", 1)
    check(open_capture, psize, [
        (create(0x120089, disposition=1, options=0x60, attributes=0x80, share=3, allocation=77, extra=opened),
         {"Desired Access": "Generic Read", "Disposition": "Open",
          "Options": "Synchronous IO Non-Alert, Non-Directory File", "Attributes": "N",
          "ShareMode": "Read, Write", "AllocationSize": "n/a", "OpenResult": "Opened"}),
        # Any other disposition shows the allocation size as a number.
        (create(0x12008B, disposition=2, allocation=4096, share=7),
         {"Desired Access": "Generic Read, Write Data/Add File", "Disposition": "Create", "Options": "",
          "Attributes": "n/a", "ShareMode": "Read, Write, Delete", "AllocationSize": 4096}),
        (create(disposition=9, extra=struct.pack("<I", 7)),
         {"Desired Access": "None 0x0", "Disposition": "9", "Options": "", "Attributes": "n/a",
          "ShareMode": "None", "AllocationSize": 0, "OpenResult": "<unknown>"}),
        # An impersonated open shows the identity instead of the open result.
        (create(0x1F01FF, sid=sid_bytes("S-1-5-18"), disposition=3, extra=opened),
         {"Desired Access": "All Access", "Disposition": "OpenIf", "Options": "", "Attributes": "n/a",
          "ShareMode": "None", "AllocationSize": 0, "Impersonating": "NT AUTHORITY\\SYSTEM"}),
        (create(0x1F01FF, sid=sid_bytes("S-1-5-21-1-2-3-1001"), disposition=5),
         {"Desired Access": "All Access", "Disposition": "OverwriteIf", "Options": "", "Attributes": "n/a",
          "ShareMode": "None", "AllocationSize": 0, "Impersonating": "S-1-5-21-1-2-3-1001"}),
    ])


def test_create_file_texts_follow_every_value(open_capture, psize):
    # Opens that each differ from the first in one value, read as text one
    # after another: each text is its own, never that of an open read before
    # it (the fixture also compares every text with the members).
    def create(access=0x120089, sid=b"", extra=struct.pack("<I", 2), **io):
        io = {"disposition": 2, "options": 0x60, "attributes": 0x80, "share": 3, "allocation": 7, **io}
        return fs_event(CREATE_FILE, psize, io=fs_io("create", psize, **io),
                        after=fs_create_after(access, sid), extra=extra)

    events = [create(), create(access=0x12008B), create(disposition=5), create(options=0x40),
              create(attributes=0x20), create(share=1), create(allocation=8), create(disposition=1),
              create(extra=struct.pack("<I", 1)), create(extra=None),
              create(sid=sid_bytes("S-1-5-18")), create(sid=sid_bytes("S-1-5-19")),
              # Open shows no allocation size: the same text as the open above.
              create(disposition=1, allocation=9), create()]
    reader = open_capture(Capture(is_64bit=psize == 8, processes=[Process(1, pid=4, process_name="System")],
                                  events=events))
    for coded in (False, True):
        _, arrays, _ = reader.arrow_columns(list(range(len(events))), ["detail"], 0, 1, coded)
        texts = pa.RecordBatch._import_from_c_capsule(*arrays[0]).column(0).cast(pa.string()).to_pylist()
        assert len(set(texts)) == len(events) - 2
        assert texts[-1] == texts[0] and texts[-2] == texts[7]


def test_create_file_short_records(open_capture, psize):
    full = fs_event(CREATE_FILE, psize, after=fs_create_after(0x80000000, sid_bytes("S-1-5-32-544")),
                    extra=struct.pack("<I", 2))
    head = 4 + 5 * psize + 20
    common = {"Disposition": "Supersede", "Options": "", "Attributes": "n/a", "ShareMode": "None",
              "AllocationSize": 0}
    check(open_capture, psize, [
        (full, {"Desired Access": "Generic Read", **common, "Impersonating": "BUILTIN\\Administrators"}),
        # The identifier is cut: no identity, and still no open result.
        (Event(process_index=1, event_class=FILE_SYSTEM, operation=CREATE_FILE, details=full.details[:-1],
               extra=full.extra),
         {"Desired Access": "Generic Read", **common}),
        # Only the sub-operation and part of the IO area: every value reads as zero.
        (Event(process_index=1, event_class=FILE_SYSTEM, operation=CREATE_FILE, details=full.details[:18]),
         {"Desired Access": "None 0x0", **common}),
        # The record ends inside the path: nothing follows it.
        (Event(process_index=1, event_class=FILE_SYSTEM, operation=CREATE_FILE,
               details=full.details[:head + 6], extra=full.extra),
         {"Desired Access": "None 0x0", **common, "OpenResult": "Created"}),
    ])


def test_create_file_mapping(open_capture, psize):
    def mapping(**io):
        return fs_event(CREATE_FILE_MAPPING, psize, io=fs_io("mapping", psize, **io))

    check(open_capture, psize, [
        (mapping(sync_type=1, protection=0x204),
         {"SyncType": "SyncTypeCreateSection", "PageProtection": "PAGE_READWRITE|PAGE_NOCACHE"}),
        # Bits above 0x3FF are not part of the protection.
        (mapping(sync_type=9, protection=0x400), {"SyncType": "SyncType9"}),
        (mapping(sync_type=2, protection=0xFC20), {"SyncType": "SyncTypeCloseSection",
                                                   "PageProtection": "PAGE_EXECUTE_READ"}),
        (mapping(), {"SyncType": "SyncTypeOther"}),
    ])


def test_query_open(open_capture, psize):
    block = fs_block("network_open", creation=T0, last_access=0, last_write=T1, change=T0,
                     allocation=4096, end_of_file=1234, attributes=0x20)
    want = {"CreationTime": T0_TEXT, "LastAccessTime": "n/a", "LastWriteTime": T1_TEXT,
            "ChangeTime": T0_TEXT, "AllocationSize": "4096", "EndOfFile": "1234", "FileAttributes": "A"}
    check(open_capture, psize, [
        (fs_event(QUERY_OPEN, psize, extra=block[:52]), want),
        (fs_event(QUERY_OPEN, psize, extra=block[:51]), {}),
        (fs_event(QUERY_OPEN, psize), {}),
    ])


def test_fast_io(open_capture, psize):
    mdl = 0xFFFFF80012345678 if psize == 8 else 0x89ABCDEF
    check_io = fs_io("check", psize, offset=-4096, length=65536, operation=1)
    check(open_capture, psize, [
        (fs_event(MDL_READ_COMPLETE, psize, io=fs_io("mdl", psize, mdl=mdl)), {"MDL": hex(mdl)}),
        (fs_event(MDL_WRITE_COMPLETE, psize, io=fs_io("mdl", psize, mdl=0x10)), {"MDL": "0x10"}),
        (fs_event(CHECK_IF_POSSIBLE, psize, io=check_io),
         {"Operation": "Read", "Offset": "-4096", "Length": "65536"}),
        (fs_event(CHECK_IF_POSSIBLE, psize, io=fs_io("check", psize, operation=2)),
         {"Operation": "Write", "Offset": "0", "Length": "0"}),
        (fs_event(ACQUIRE_FOR_MOD_WRITE, psize, after=struct.pack("<I", 0xFFFFFFFF)),
         {"EndingOffset": "4294967295"}),
        (fs_event(ACQUIRE_FOR_MOD_WRITE, psize, after=b"\x01\x02\x03"), {}),
    ])


def test_fast_io_short_io_area(open_capture, psize):
    """Members that test for their bytes are left out when the record ends first."""
    def cut(op, io, keep):
        details = fs_details("", io=io, pointer_size=psize)[:4 + keep]
        return Event(process_index=1, event_class=FILE_SYSTEM, operation=op, details=details)

    mdl = fs_io("mdl", psize, mdl=0x1234)
    check(open_capture, psize, [
        (cut(MDL_READ_COMPLETE, mdl, 12 + psize), {"MDL": "0x1234"}),
        (cut(MDL_READ_COMPLETE, mdl, 12 + psize - 1), {}),
        (cut(CHECK_IF_POSSIBLE, fs_io("check", psize, operation=1), 40),
         {"Operation": "Read", "Offset": "0", "Length": "0"}),
        (cut(CHECK_IF_POSSIBLE, fs_io("check", psize, operation=1), 39), {}),
    ])


def test_lock_unlock(open_capture, psize):
    io = fs_io("lock", psize, offset=1 << 40, fail_immediately=1, exclusive=1)
    length = struct.pack("<q", -2)
    check(open_capture, psize, [
        (fs_event(LOCK_UNLOCK, psize, sub_op=1, io=io, after=length),
         {"Exclusive": "True", "Offset": str(1 << 40), "Length": "-2", "Fail Immediately": "True"}),
        (fs_event(LOCK_UNLOCK, psize, sub_op=1, io=fs_io("lock", psize, fail_immediately=1)),
         {"Exclusive": "False", "Offset": "0", "Length": "0", "Fail Immediately": "True"}),
        # Unlocks have no flags.
        (fs_event(LOCK_UNLOCK, psize, sub_op=2, io=io, after=length), {"Offset": str(1 << 40), "Length": "-2"}),
        (fs_event(LOCK_UNLOCK, psize, sub_op=4, io=io), {"Offset": str(1 << 40), "Length": "0"}),
    ])


@pytest.mark.parametrize("operation, sub_op", [
    (QUERY_INFO, 14), (QUERY_INFO, 0), (SET_INFO, 99), (QUERY_VOLUME, 2), (DIRECTORY_CONTROL, 3),
    (0, 0), (1, 0), (99, 0), (0xFFFF, 0),
])
def test_operations_without_a_decoder_are_empty(open_capture, operation, sub_op):
    extra = bytes(range(64))
    event = fs_event(operation, 8, sub_op=sub_op, io=bytes(range(1, 61)), after=bytes(64), extra=extra)
    assert decode(open_capture, 8, [event]) == [[]]


# ---- Windows names and flags, as the details show them ----------------------

def _create_with(key, value):
    if key == "Desired Access":
        return fs_event(CREATE_FILE, 8, after=fs_create_after(value))
    if key == "Impersonating":
        return fs_event(CREATE_FILE, 8, after=fs_create_after(0, value))
    field = {"Options": "options", "Attributes": "attributes", "ShareMode": "share"}[key]
    return fs_event(CREATE_FILE, 8, io=fs_io("create", 8, **{field: value}))


@pytest.mark.parametrize("key, value, text", [
    ("Desired Access", 0x1301BF, "Generic Read/Write, Execute/Traverse, Delete"),
    ("Desired Access", 0x100080, "Read Attributes, Synchronize"),
    ("Desired Access", 0x80120116, "Generic Read/Write"),
    ("Desired Access", 0xC0100000, "Generic Read/Write, Synchronize"),
    ("Desired Access", 0x3000000, "Maximum Allowed, Access System Security"),
    ("Desired Access", 0x200, "None 0x200"),
    ("Options", 0x30000, "Open Requiring Oplock, Disallow Exclusive"),
    ("Options", 0x900001, "Directory, Reserve OpFilter, Open For Free Space Query"),
    ("Options", 0x40000, "0x40000"),
    ("ShareMode", 8, "0x8"),
    ("ShareMode", 0xC, "Delete"),
    ("Attributes", 0x2020, "ANCI"),
    ("Attributes", 0x16, "HSD"),
    ("Attributes", 0x100, "0x100"),
    ("Attributes", 0x8, "0x8"),
    ("Attributes", 0xFFFF, "RHSDATCOENNCISFRP"),
    ("Impersonating", sid_bytes("S-1-5-32-555"), "BUILTIN\\Remote Desktop Users"),
    ("Impersonating", sid_bytes("S-1-5-32-553"), "S-1-5-32-553"),
    ("Impersonating", sid_bytes("S-1-16-16384"), "Mandatory Label\\High Mandatory Level"),
    ("Impersonating", sid_bytes("S-1-16-12288"), "Mandatory Label\\Medium Mandatory Level"),
    ("Impersonating", sid_bytes("S-1-16-0"), "S-1-16-0"),
    ("Impersonating", sid_bytes("S-1-5-11"), "NT AUTHORITY\\Authenticated Users"),
    ("Impersonating", sid_bytes("S-1-5-11-1"), "S-1-5-11-1"),
    ("Impersonating", sid_bytes("S-1-5-1-2-3-4-5-6-7-8-9-10"), "S-1-5-1-2-3-4-5-6-7-8-9-10"),
    # Seven bytes, or fewer than the declared sub-authorities need: no name at all.
    ("Impersonating", sid_bytes("S-1-5")[:7], None),
    ("Impersonating", bytes([1, 2]) + sid_bytes("S-1-5-18")[2:], None),
])
def test_names_and_flags(open_capture, key, value, text):
    detail = dict(decode(open_capture, 8, [_create_with(key, value)])[0])
    assert detail.get(key) == text


@pytest.mark.parametrize("protection, text", [
    (0x1, "PAGE_NOACCESS"), (0x2, "PAGE_READONLY"), (0x8, "PAGE_WRITECOPY"),
    (0x30, "PAGE_EXECUTE"), (0xC0, "PAGE_EXECUTE_READWRITE"), (0x280, "PAGE_EXECUTE_WRITECOPY|PAGE_NOCACHE"),
    (0x3, "0x003"), (0x206, "0x206"), (0x104, "PAGE_READWRITE"),
])
def test_page_protection(open_capture, protection, text):
    event = fs_event(CREATE_FILE_MAPPING, 8, io=fs_io("mapping", 8, sync_type=1, protection=protection))
    assert dict(decode(open_capture, 8, [event])[0])["PageProtection"] == text


# ---- information classes ----------------------------------------------------

def test_query_information(open_capture, psize):
    def query(sub_op, extra):
        return fs_event(QUERY_INFO, psize, sub_op=sub_op, extra=extra)

    basic = fs_block("basic", creation=0, last_access=T0, last_write=T1, change=T0, attributes=0x21)
    every = fs_block("all", creation=T1, last_access=T0, last_write=0, change=T1, attributes=0x10,
                     allocation=2**64 - 1, end_of_file=7)
    standard = fs_block("standard", allocation=8192, end_of_file=5000, links=2, delete_pending=1, directory=0)
    times = {"CreationTime": T1_TEXT, "LastAccessTime": T0_TEXT, "LastWriteTime": "n/a", "ChangeTime": T1_TEXT}
    check(open_capture, psize, [
        (query(4, basic), {"CreationTime": "n/a", "LastAccessTime": T0_TEXT, "LastWriteTime": T1_TEXT,
                           "ChangeTime": T0_TEXT, "FileAttributes": "RA"}),
        (query(4, basic[:35]), {}),
        (query(18, every), {**times, "FileAttributes": "D", "AllocationSize": str(2**64 - 1), "EndOfFile": "7"}),
        (query(18, every[:55]), {}),
        (query(5, standard), {"AllocationSize": "8192", "EndOfFile": "5000", "NumberOfLinks": "2",
                              "DeletePending": "True", "Directory": "False"}),
        # 18 bytes: the link count is missing and the flags come from bytes 16 and 17.
        (query(5, standard[:16] + b"\x00\x01"), {"AllocationSize": "8192", "EndOfFile": "5000",
                                                 "NumberOfLinks": "0", "DeletePending": "False",
                                                 "Directory": "True"}),
        (query(5, standard[:17]), {}),
        (query(6, struct.pack("<Q", 0x1000000000ABC)), {"IndexNumber": "0x1000000000abc"}),
        (query(6, bytes(7)), {}),
        (query(34, fs_block("network_open", allocation=4096, end_of_file=10, attributes=1)),
         {"CreationTime": "n/a", "LastAccessTime": "n/a", "LastWriteTime": "n/a", "ChangeTime": "n/a",
          "AllocationSize": "4096", "EndOfFile": "10", "FileAttributes": "R"}),
        (query(35, struct.pack("<II", 0x400, 0xA000000C)), {"Attributes": "RP", "ReparseTag": "0xa000000c"}),
        (query(35, bytes(7)), {}),
    ], tz=0)


@pytest.mark.parametrize("extra, want", [
    (struct.pack("<I", 10) + "\\x\\y".encode("utf-16-le") + b"!", {"Name": "\\x\\y"}),
    # The length is cut to the bytes present; an odd remainder drops its last byte.
    (struct.pack("<I", 100) + "abc".encode("utf-16-le") + b"!", {"Name": "abc"}),
    (struct.pack("<I", 4) + "ab\0c".encode("utf-16-le"), {"Name": "ab"}),
    (struct.pack("<I", 4) + "\0b".encode("utf-16-le"), {"Name": ""}),
    (struct.pack("<I", 1) + b"ab", {}),
    (struct.pack("<I", 8) + b"a", {}),
    (struct.pack("<I", 0) + b"abcd", {}),
    (struct.pack("<I", 8), {}),
    (b"\x08\0\0", {}),
])
def test_query_name_information(open_capture, extra, want):
    event = fs_event(QUERY_INFO, 8, sub_op=9, extra=extra)
    assert decode(open_capture, 8, [event]) == [list(want.items())]


def test_set_information(open_capture, psize):
    def set_info(sub_op, after):
        return fs_event(SET_INFO, psize, sub_op=sub_op, after=after)

    basic = fs_block("basic", creation=T0, last_access=0, last_write=0, change=T1, attributes=0x80)
    check(open_capture, psize, [
        # A zero time in a request is shown as a date, not as "n/a".
        (set_info(4, basic), {"CreationTime": T0_TEXT, "LastAccessTime": "1/1/1601 12:00:00 AM",
                              "LastWriteTime": "1/1/1601 12:00:00 AM", "ChangeTime": T1_TEXT,
                              "FileAttributes": "N"}),
        (set_info(4, basic[:35]), {}),
        (set_info(19, struct.pack("<q", 1 << 33)), {"AllocationSize": str(1 << 33)}),
        (set_info(20, struct.pack("<q", -5)), {"EndOfFile": "-5"}),
        (set_info(20, bytes(7)), {}),
        (set_info(13, b"\x02"), {"Delete": "True"}),
        (set_info(13, b""), {"Delete": "False"}),
        (set_info(64, struct.pack("<I", 0x2)), {"Delete": "False"}),
        (set_info(64, struct.pack("<I", 0x3)), {"Delete": "True"}),
        (set_info(64, b"\x01\0\0"), {"Delete": "False"}),
    ])


def test_set_basic_information_follows_the_offset(open_capture):
    event = fs_event(SET_INFO, 8, sub_op=4, after=fs_block("basic", creation=T0, attributes=0x1))
    want = {"CreationTime": "1/15/2024 9:30:00 AM", "LastAccessTime": "12/31/1600 11:00:00 PM",
            "LastWriteTime": "12/31/1600 11:00:00 PM", "ChangeTime": "12/31/1600 11:00:00 PM",
            "FileAttributes": "R"}
    check(open_capture, 8, [(event, want)], tz=-3600)


def test_rename_and_link(open_capture, psize):
    def rename(name, sub_op=10, path="C:\\dir\\a.txt", ascii=False, **kw):
        return fs_event(SET_INFO, psize, sub_op=sub_op, path=path, ascii=ascii,
                        after=fs_rename_after(name, pointer_size=psize, **kw))

    check(open_capture, psize, [
        # A relative name lands in the directory of the event's path.
        (rename("b.txt", replace=True), {"ReplaceIfExists": "True", "FileName": "C:\\dir\\b.txt"}),
        (rename("b.txt", sub_op=65, path=b"D:\\x\\y\\z", ascii=True),
         {"ReplaceIfExists": "False", "FileName": "D:\\x\\y\\b.txt"}),
        (rename("\\??\\C:\\new.txt", sub_op=66), {"ReplaceIfExists": "False", "FileName": "\\??\\C:\\new.txt"}),
        (rename("link.txt", sub_op=11, path="nodir"), {"ReplaceIfExists": "False", "FileName": "link.txt"}),
        (rename("b.txt", path=""), {"ReplaceIfExists": "False", "FileName": "b.txt"}),
        (rename("ü€𝄞.txt", path="C:\\ü\\"), {"ReplaceIfExists": "False", "FileName": "C:\\ü\\ü€𝄞.txt"}),
        # A name that starts with a zero unit is empty, and stays so.
        (rename("\0b"), {"ReplaceIfExists": "False", "FileName": ""}),
        (rename("b.txt", name_length=0), {"ReplaceIfExists": "False"}),
        (rename("b.txt", name_length=12), {"ReplaceIfExists": "False"}),
        (rename("b.txt", name_length=9), {"ReplaceIfExists": "False", "FileName": "C:\\dir\\b.tx"}),
        (fs_event(SET_INFO, psize, sub_op=10, after=b"\x01"), {"ReplaceIfExists": "True"}),
        (fs_event(SET_INFO, psize, sub_op=10), {}),
    ])


def test_rename_with_a_path_cut_short(open_capture, psize):
    # The path descriptor claims more than the record holds: the path is not
    # used and nothing follows it.
    after = fs_rename_after("b.txt", pointer_size=psize)
    full = fs_event(SET_INFO, psize, sub_op=10, after=after)
    cut = Event(process_index=1, event_class=FILE_SYSTEM, operation=SET_INFO,
                details=full.details[:len(full.details) - len(after) - 2])
    assert decode(open_capture, psize, [cut]) == [[]]


@pytest.mark.parametrize("operation, flags, want", [
    (QUERY_SECURITY, 0x5, {"Information": "Owner, DACL"}),
    (SET_SECURITY, 0x8000, {}),
    (SET_SECURITY, 0x3F1FF | 0x8000,
     {"Information": "Owner, Group, DACL, SACL, Label, Attribute, Scope, Process Trust Label, Access Filter, "
                     "Backup, Protected DACL, Protected SACL, Unprotected DACL, Unprotected SACL"}),
])
def test_security(open_capture, psize, operation, flags, want):
    event = fs_event(operation, psize, io=fs_io("security", psize, flags=flags))
    assert decode(open_capture, psize, [event]) == [list(want.items())]


# ---- volume, directory and control ------------------------------------------

def test_volume_queries(open_capture, psize):
    def volume(sub_op, extra):
        return fs_event(QUERY_VOLUME, psize, sub_op=sub_op, extra=extra)

    info = fs_block("volume", creation=T0, serial=0x1A2B3C4D, supports_objects=1, label="DATA")
    head = {"VolumeCreationTime": T0_TEXT, "VolumeSerialNumber": "1A2B-3C4D", "SupportsObjects": "True"}
    check(open_capture, psize, [
        (volume(1, info), {**head, "VolumeLabel": "DATA"}),
        (volume(1, info[:17]), {**head, "VolumeLabel": ""}),
        (volume(1, info[:16]), {}),
        # A label longer than the bytes present is cut to whole units.
        (volume(1, info[:18 + 5]), {**head, "VolumeLabel": "DA"}),
        (volume(1, fs_block("volume", serial=0xABCD, label_length=-2, label="X")),
         {"VolumeCreationTime": "1/1/1601 12:00:00 AM", "VolumeSerialNumber": "0000-ABCD",
          "SupportsObjects": "False", "VolumeLabel": ""}),
        (volume(3, fs_block("size", total=2**40, available=12345, sectors_per_unit=8, bytes_per_sector=512)),
         {"TotalAllocationUnits": str(2**40), "AvailableAllocationUnits": "12345",
          "SectorsPerAllocationUnit": "8", "BytesPerSector": "512"}),
        (volume(3, bytes(23)), {}),
        (volume(7, fs_block("full_size", total=100, caller_available=50, actual_available=60,
                            sectors_per_unit=1, bytes_per_sector=4096)),
         {"TotalAllocationUnits": "100", "CallerAvailableAllocationUnits": "50",
          "ActualAvailableAllocationUnits": "60", "SectorsPerAllocationUnit": "1", "BytesPerSector": "4096"}),
        (volume(7, bytes(31)), {}),
        (volume(4, fs_block("device", device_type=7, characteristics=0x121)),
         {"DeviceType": "Disk", "Characteristics": "Removable, Mounted"}),
        (volume(4, fs_block("device", device_type=0x50)), {"DeviceType": "0x50"}),
        (volume(4, fs_block("device", device_type=45, characteristics=0xFF)),
         {"DeviceType": "ACPI", "Characteristics": "Removable, Read-Only, Floppy, Write-Once, Remote, Mounted, "
                                                   "Virtual, Secure Open"}),
        (volume(4, bytes(7)), {}),
        (volume(5, fs_block("fs_attribute", attributes=0x80000003, max_component_length=255, name="NTFS")),
         {"FileSystemAttributes": "Case Preserved, Case Sensitive, 0x80000000",
          "MaximumComponentNameLength": "255", "FileSystemName": "NTFS"}),
        (volume(5, fs_block("fs_attribute", attributes=0x2700FF, max_component_length=-1)),
         {"FileSystemAttributes": "Case Preserved, Case Sensitive, Unicode, ACLs, Compression, Named Streams, "
                                  "EFS, Object IDs, Reparse Points, Sparse Files, Quotas, Transactions",
          "MaximumComponentNameLength": "-1"}),
        # A name longer than the block is left out.
        (volume(5, fs_block("fs_attribute", name="NTFS", name_length=10)),
         {"FileSystemAttributes": "n/a", "MaximumComponentNameLength": "0"}),
        (volume(5, bytes(11)), {}),
    ])


def test_notify_change_directory(open_capture, psize):
    def notify(flt):
        return fs_event(DIRECTORY_CONTROL, psize, sub_op=2, io=fs_io("notify", psize, filter=flt))

    check(open_capture, psize, [
        (notify(0x3), {"Filter": "FILE_NOTIFY_CHANGE_FILE_NAME, FILE_NOTIFY_CHANGE_DIR_NAME"}),
        (notify(0x880), {"Filter": "FILE_NOTIFY_CHANGE_STREAM_WRITE"}),
        (notify(0x80), {"Filter": "0x80"}),
        (notify(0), {"Filter": "0x0"}),
    ])


def test_control_codes(open_capture, psize):
    def control(op, code):
        io = fs_io("control", psize, write_length=20, read_length=4096, code=code)
        return fs_event(op, psize, io=io)

    check(open_capture, psize, [
        (control(FS_CONTROL, 0x11C017),
         {"Control": "FSCTL_PIPE_TRANSCEIVE", "WriteLength": "20", "ReadLength": "4096"}),
        (control(DEVICE_IO_CONTROL, 0x4D0014), {"Control": "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"}),
        (control(FS_CONTROL, 0x9C040), {"Control": "FSCTL_SET_COMPRESSION"}),
        (control(FS_CONTROL, 0x90073), {"Control": "0x90073 (Device:0x9 Function:28 Method: 3)"}),
        # Known codes without a name print like unknown ones.
        (control(FS_CONTROL, 0x10003C), {"Control": "0x10003c (Device:0x10 Function:15 Method: 0)"}),
        (control(DEVICE_IO_CONTROL, 0xFFFFFFFF),
         {"Control": "0xffffffff (Device:0xffff Function:4095 Method: 3)"}),
    ])


def _directory(psize, info_class, extra=None, pattern=b""):
    return fs_event(DIRECTORY_CONTROL, psize, sub_op=1, path="C:\\dir",
                    io=fs_io("directory", psize, info_class=info_class), after=pattern, extra=extra)


@pytest.mark.parametrize("info_class, name", [
    (1, "FileDirectoryInformation"), (2, "FileFullDirectoryInformation"), (3, "FileBothDirectoryInformation"),
    (12, "FileNamesInformation"), (37, "FileIdBothDirectoryInformation"),
    (38, "FileIdFullDirectoryInformation"),
])
def test_query_directory_listing(open_capture, psize, info_class, name):
    listing = dir_listing(info_class, ["a.txt", "", "sub", "ünï.dat"])
    check(open_capture, psize, [
        (_directory(psize, info_class, listing, fs_search_pattern("*.txt")),
         {"FileInformationClass": name, "Filter": "*.txt", "1": "a.txt", "3": "sub", "4": "ünï.dat"}),
        # At most six names are shown.
        (_directory(psize, info_class, dir_listing(info_class, [f"f{i}" for i in range(10)])),
         {"FileInformationClass": name, **{str(i + 1): f"f{i}" for i in range(6)}}),
        (_directory(psize, info_class, dir_listing(info_class, ["only"])),
         {"FileInformationClass": name, "1": "only"}),
        (_directory(psize, info_class), {"FileInformationClass": name}),
    ])


def test_query_directory_header(open_capture, psize):
    listing = dir_listing(12, ["a"])
    check(open_capture, psize, [
        # A class without a listing layout is shown as a number and lists nothing.
        (_directory(psize, 4, listing, fs_search_pattern("*")), {"FileInformationClass": 4, "Filter": "*"}),
        (_directory(psize, 12, listing, fs_search_pattern(b"*.log\0")),
         {"FileInformationClass": "FileNamesInformation", "Filter": "*.log", "1": "a"}),
        # A pattern that runs past the record is left out.
        (_directory(psize, 12, listing, fs_search_pattern("*.txt")[:-1]),
         {"FileInformationClass": "FileNamesInformation", "1": "a"}),
        (_directory(psize, 12, listing, b"\x00\x00"), {"FileInformationClass": "FileNamesInformation", "1": "a"}),
    ])


def _entry(next_offset, name, index=0):
    data = name.encode("utf-16-le")
    return struct.pack("<III", next_offset, index, len(data)) + data


@pytest.mark.parametrize("listing, want", [
    # Offsets that would lead back (as unsigned values they lead past the end) end the chain.
    (_entry(16, "ab") + _entry(2**32 - 16, "cd") + _entry(0, "ef"), {"1": "ab", "2": "cd"}),
    (_entry(16, "ab") + _entry(0xFFFFFFFF, "cd"), {"1": "ab", "2": "cd"}),
    # A next entry at or past the end of the block ends the chain.
    (_entry(16, "ab") + _entry(16, "cd"), {"1": "ab", "2": "cd"}),
    (_entry(32, "ab") + _entry(0, "cd"), {"1": "ab"}),
    # Overlapping entries still only move forward; this one reads a huge name length.
    (_entry(4, "ab") + _entry(0, "cd"), {"1": "ab"}),
    # A name whose bytes are not all in the block, or an entry too short for its length.
    (_entry(16, "ab") + _entry(0, "cd")[:-1], {"1": "ab"}),
    (_entry(16, "ab") + _entry(0, "")[:10], {"1": "ab"}),
    (_entry(0, "ab")[:7], {}),
    (struct.pack("<III", 0, 0, 2**32 - 2) + b"ab", {}),
])
def test_query_directory_hostile_chains(open_capture, listing, want):
    event = _directory(8, 12, listing)
    assert decode(open_capture, 8, [event]) == [[("FileInformationClass", "FileNamesInformation"),
                                                 *want.items()]]


def test_query_directory_large_entries_need_their_fixed_part(open_capture):
    listing = dir_listing(1, ["a", "b"])
    second = len(dir_listing(1, ["a"]))
    check(open_capture, 8, [
        (_directory(8, 1, listing), {"FileInformationClass": "FileDirectoryInformation", "1": "a", "2": "b"}),
        (_directory(8, 1, listing[:second + 63]), {"FileInformationClass": "FileDirectoryInformation", "1": "a"}),
    ])


# ---- short and odd records ----------------------------------------------------

@pytest.mark.parametrize("operation, sub_op, want", [
    (READ_FILE, 0, {"Offset": "0", "Length": "0"}),
    (CREATE_FILE, 0, {"Desired Access": "None 0x0", "Disposition": "Supersede", "Options": "",
                      "Attributes": "n/a", "ShareMode": "None", "AllocationSize": 0}),
    (CREATE_FILE_MAPPING, 0, {"SyncType": "SyncTypeOther"}),
    (LOCK_UNLOCK, 1, {"Exclusive": "False", "Offset": "0", "Length": "0", "Fail Immediately": "False"}),
    (SET_INFO, 13, {"Delete": "False"}),
    (SET_INFO, 64, {"Delete": "False"}),
    (DIRECTORY_CONTROL, 2, {"Filter": "0x0"}),
    (DIRECTORY_CONTROL, 1, {"FileInformationClass": 0}),
    (FS_CONTROL, 0, {"Control": "0x0 (Device:0x0 Function:0 Method: 0)"}),
    (QUERY_INFO, 4, {}),
    (MDL_READ_COMPLETE, 0, {}),
    (QUERY_SECURITY, 0, {}),
])
@pytest.mark.parametrize("size", [1, 6])
def test_truncated_records(open_capture, psize, operation, sub_op, want, size):
    """A record that ends before its values: they read as zero, and members
    that need their bytes are left out."""
    details = fs_details("C:\\x", sub_op=sub_op, io=bytes([0xFF]) * 60, pointer_size=psize)
    event = Event(process_index=1, event_class=FILE_SYSTEM, operation=operation, details=details[:size])
    assert decode(open_capture, psize, [event]) == [list(want.items())]
