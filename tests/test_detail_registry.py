"""The detail column of registry events: request fields, key and value
information from the extra details, and value data of every type."""
import struct

import pytest

from varnell.testing import (
    REG_BINARY, REG_CLOSE_KEY, REG_CREATE_KEY, REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_ENUM_KEY,
    REG_ENUM_VALUE, REG_EXPAND_SZ, REG_LINK, REG_LOAD_KEY, REG_MULTI_SZ, REG_NONE, REG_OPEN_KEY,
    REG_QUERY_KEY, REG_QUERY_VALUE, REG_QWORD, REG_RENAME_KEY, REG_RESOURCE_LIST, REG_SET_INFO_KEY,
    REG_SET_VALUE, REG_SZ, Capture, Event, Process, key_basic_info, key_cached_info, key_full_info,
    key_name_info, key_node_info, reg_details, reg_multi_sz, reg_sz, utf16, value_full_info,
    value_partial_info,
)

KEY = "HKLM\\Software\\Contoso"
TYPE_NAMES = [
    "REG_NONE", "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", "REG_DWORD", "REG_DWORD_BIG_ENDIAN", "REG_LINK",
    "REG_MULTI_SZ", "REG_RESOURCE_LIST", "REG_FULL_RESOURCE_DESCRIPTOR", "REG_RESOURCE_REQUIREMENTS_LIST",
    "REG_QWORD",
]


def reg(op, extra=None, details=None, **fields):
    """A registry event; ``details`` replaces the record built from ``fields``."""
    fields.setdefault("key", KEY)
    return Event(process_index=1, event_class=2, operation=op, extra=extra,
                 details=reg_details(op, **fields) if details is None else details)


def read_details(open_capture, events, is_64bit=True, **capture):
    reader = open_capture(Capture(is_64bit=is_64bit, processes=[Process(1)], events=events, **capture))
    return [r["detail"] for r in reader.read_events_batch(list(range(len(events))), ["detail"], 0)]


def assert_same(got, want):
    """Equal, with the members in the same order."""
    assert isinstance(got, dict), got
    assert list(got.items()) == list(want.items())


def check(open_capture, cases):
    got = read_details(open_capture, [event for event, _ in cases])
    for detail, (_, want) in zip(got, cases):
        assert_same(detail, want)


def u32s(*values):
    return struct.pack(f"<{len(values)}I", *values)


# ---- opening and creating keys ---------------------------------------------

@pytest.mark.parametrize("event, want", [
    (reg(REG_OPEN_KEY, access=0x20019), {"Desired Access": "Read"}),
    (reg(REG_OPEN_KEY, details=reg_details(REG_OPEN_KEY, access=0x20019)[:7]),
     {"Desired Access": "None 0x0"}),
    (reg(REG_CREATE_KEY, access=0x2000000, extra=u32s(0x20019, 1)),
     {"Desired Access": "Maximum Allowed", "Granted Access": "Read", "Disposition": "REG_CREATED_NEW_KEY"}),
    # Granted access is only shown when the maximum was asked for and not given.
    (reg(REG_CREATE_KEY, access=0x20019, extra=u32s(0xF003F, 2)),
     {"Desired Access": "Read", "Disposition": "REG_OPENED_EXISTING_KEY"}),
    (reg(REG_OPEN_KEY, access=0x2000000, extra=u32s(0x2000000, 3)), {"Desired Access": "Maximum Allowed"}),
    # 4 to 7 extra bytes hold the disposition alone.
    (reg(REG_OPEN_KEY, access=0xF003F, extra=u32s(2) + b"\xff\xff"),
     {"Desired Access": "All Access", "Disposition": "REG_OPENED_EXISTING_KEY"}),
    (reg(REG_OPEN_KEY, access=0x20006, extra=b"\x01\x00\x00"), {"Desired Access": "Write"}),
], ids=["no-extra", "short", "max-allowed", "granted-hidden", "disposition-3", "extra-4", "extra-3"])
def test_open_create(open_capture, event, want):
    check(open_capture, [(event, want)])


@pytest.mark.parametrize("op", [REG_CLOSE_KEY, 9, 10, 11, 13, 15, 19, 300])
def test_operations_without_detail(open_capture, op):
    event = reg(op, details=reg_details(REG_OPEN_KEY, access=0x20019), extra=u32s(0x20019, 1))
    assert read_details(open_capture, [event]) == [{}]


# ---- key queries and enumeration -------------------------------------------

@pytest.mark.parametrize("event, want", [
    (reg(REG_QUERY_KEY, info_class=12, length=8, extra=key_full_info(1, 2)), {}),
    (reg(REG_QUERY_KEY, info_class=2, length=260), {"Query": "Full", "Length": "260"}),
    (reg(REG_QUERY_KEY, info_class=7, length=4), {"Query": "HandleTags", "Length": "4"}),
    (reg(REG_QUERY_KEY, info_class=8, length=4), {"Query": "Trust"}),
    (reg(REG_QUERY_KEY, info_class=9, length=4), {"Query": "Layer"}),
    (reg(REG_QUERY_KEY, info_class=0, extra=key_basic_info("Contoso")), {"Query": "Basic", "Name": "Contoso"}),
    (reg(REG_QUERY_KEY, info_class=1, extra=key_node_info("Contoso")), {"Query": "Node", "Name": "Contoso"}),
    (reg(REG_QUERY_KEY, info_class=3, extra=key_name_info(KEY)), {"Query": "Name"}),
    (reg(REG_QUERY_KEY, info_class=2, extra=key_full_info(3, 7)), {"Query": "Full", "SubKeys": 3, "Values": 7}),
    (reg(REG_QUERY_KEY, info_class=2, extra=key_full_info(3, 7)[:30]),
     {"Query": "Full", "SubKeys": 3, "Values": 0}),
    (reg(REG_QUERY_KEY, info_class=2, extra=key_full_info(3, 7)[:27]), {"Query": "Full"}),
    (reg(REG_QUERY_KEY, info_class=4, extra=key_cached_info(5, 6)),
     {"Query": "Cached", "SubKeys": 5, "Values": 6}),
    (reg(REG_QUERY_KEY, info_class=4, extra=key_cached_info(5, 6)[:22]),
     {"Query": "Cached", "SubKeys": 5, "Values": 0}),
    (reg(REG_QUERY_KEY, info_class=4, extra=key_cached_info(5, 6)[:19]), {"Query": "Cached"}),
    (reg(REG_QUERY_KEY, info_class=5, extra=u32s(0x11)), {"Query": "Flags", "UserFlags": "0x11"}),
    (reg(REG_QUERY_KEY, info_class=5, extra=b"\x11\x00"), {"Query": "Flags", "UserFlags": "0x0"}),
    (reg(REG_QUERY_KEY, info_class=7, extra=u32s(0xABC)), {"Query": "HandleTags", "HandleTags": "0xabc"}),
    (reg(REG_QUERY_KEY, info_class=6, extra=u32s(1)), {"Query": "Virtualization"}),
    (reg(REG_ENUM_KEY, index=3, info_class=0, extra=key_basic_info("Software")),
     {"Index": "3", "Name": "Software"}),
    (reg(REG_ENUM_KEY, index=3, info_class=1, extra=key_node_info("Wow6432Node")),
     {"Index": "3", "Name": "Wow6432Node"}),
    (reg(REG_ENUM_KEY, index=3, info_class=3, extra=key_name_info("\\REGISTRY\\MACHINE")),
     {"Index": "3", "Name": "\\REGISTRY\\MACHINE"}),
    (reg(REG_ENUM_KEY, index=3, info_class=0), {"Index": "3", "Length": "0"}),
    (reg(REG_ENUM_KEY, index=3, info_class=2, extra=key_full_info(1, 1)), {"Index": "3", "Length": "0"}),
    (reg(REG_ENUM_KEY, index=4294967295, info_class=40, length=12, extra=u32s(1)),
     {"Index": "4294967295", "Length": "12"}),
    # A name that does not fit in the block, or an empty one, is left out.
    (reg(REG_ENUM_KEY, index=1, info_class=0, extra=key_basic_info("Software")[:-1]), {"Index": "1"}),
    (reg(REG_ENUM_KEY, index=1, info_class=1, extra=key_node_info("")), {"Index": "1"}),
    (reg(REG_ENUM_KEY, index=1, info_class=3, extra=u32s(0xFFFFFFFE) + utf16("ab")), {"Index": "1"}),
    (reg(REG_ENUM_KEY, index=1, info_class=1, extra=bytes(23)), {"Index": "1"}),
])
def test_query_enum_key(open_capture, event, want):
    check(open_capture, [(event, want)])


# ---- value data of every type (partial information) ------------------------

def query_partial(value_type, data, **kw):
    return reg(REG_QUERY_VALUE, info_class=2, length=64, extra=value_partial_info(value_type, data, **kw))


@pytest.mark.parametrize("value_type, data, kw, shown", [
    (REG_NONE, b"\x01\x02", {}, None),
    (REG_SZ, reg_sz("hello"), {}, "hello"),
    (REG_EXPAND_SZ, reg_sz("%SystemRoot%\\x"), {}, "%SystemRoot%\\x"),
    (REG_SZ, utf16("no terminator"), {}, "no terminator"),
    (REG_SZ, reg_sz("héllo ☃"), {}, "héllo ☃"),
    (REG_SZ, reg_sz("cut"), {"data_length": 100}, None),  # claims more than there is
    (REG_BINARY, b"\x01\xab\x00\xff", {}, "01ab00ff"),
    (REG_BINARY, b"\x01\xab", {"data_length": 40}, "01ab"),  # cut to the bytes present
    (REG_DWORD, u32s(0xDEADBEEF), {}, 0xDEADBEEF),
    (REG_DWORD, b"", {"data_length": 4}, 0),
    (REG_DWORD, b"\x01\x00", {}, None),
    (REG_DWORD_BIG_ENDIAN, u32s(1), {}, None),
    (REG_LINK, reg_sz("\\REGISTRY\\x"), {}, None),
    (REG_MULTI_SZ, reg_multi_sz("a", "b"), {}, "a, b"),
    (REG_MULTI_SZ, reg_multi_sz("a", "", "b"), {}, "a, , b"),
    (REG_MULTI_SZ, reg_multi_sz("a", "x" * 60, "b"), {}, "a, " + "x" * 60 + ", b"),
    (REG_MULTI_SZ, reg_multi_sz(), {}, ""),
    (REG_MULTI_SZ, reg_multi_sz("a"), {"data_length": 200}, None),
    (REG_RESOURCE_LIST, b"\x01" * 8, {}, None),
    (REG_QWORD, struct.pack("<Q", 1), {}, ""),
    (REG_QWORD, u32s(1), {}, None),
    (20, u32s(1), {}, ""),
])
def test_value_data_by_type(open_capture, value_type, data, kw, shown):
    type_name = TYPE_NAMES[value_type] if value_type < len(TYPE_NAMES) else f"<Unknown: {value_type}>"
    want = {"Type": type_name, "Length": str(kw.get("data_length", len(data)))}
    if shown is not None:
        want["Data"] = shown
    check(open_capture, [(query_partial(value_type, data, **kw), want)])


BIG = bytes(range(256)) + bytes(44)  # 300 bytes


@pytest.mark.parametrize("event, want", [
    (reg(REG_QUERY_VALUE, length=16), {"Length": "16"}),
    (reg(REG_ENUM_VALUE, index=2, length=16), {"Index": "2", "Length": "16"}),
    (reg(REG_ENUM_VALUE, index=2, info_class=2, extra=u32s(0, REG_DWORD)), {"Index": "2"}),
    (reg(REG_ENUM_VALUE, index=2, info_class=0, extra=value_partial_info(REG_DWORD, u32s(5))),
     {"Index": "2", "Type": "REG_DWORD"}),
    (reg(REG_ENUM_VALUE, index=2, info_class=2, extra=value_partial_info(REG_DWORD, u32s(5))),
     {"Index": "2", "Type": "REG_DWORD", "Length": "4", "Data": 5}),
    # Other classes of a query are read as partial information.
    (reg(REG_QUERY_VALUE, info_class=0, extra=value_partial_info(REG_DWORD, u32s(5))),
     {"Type": "REG_DWORD", "Length": "4", "Data": 5}),
    (reg(REG_QUERY_VALUE, info_class=2, extra=value_partial_info(REG_DWORD, u32s(1))[:12]),
     {"Type": "REG_DWORD", "Length": "4", "Data": 0}),
    # Long data is shown only when the block ends with it (or before it).
    (query_partial(REG_BINARY, BIG + b"\0"), {"Type": "REG_BINARY", "Length": "301", "Data": BIG.hex() + "00"}),
    (query_partial(REG_BINARY, BIG + b"\0", data_length=300),
     {"Type": "REG_BINARY", "Length": "300", "Data": ""}),
    (query_partial(REG_BINARY, BIG[:250], data_length=300),
     {"Type": "REG_BINARY", "Length": "300", "Data": BIG[:250].hex()}),
    (query_partial(REG_BINARY, BIG[:192] + bytes(8), data_length=192),
     {"Type": "REG_BINARY", "Length": "192", "Data": BIG[:192].hex()}),
    (query_partial(REG_MULTI_SZ, reg_multi_sz("y" * 150) + bytes(8), data_length=304),
     {"Type": "REG_MULTI_SZ", "Length": "304", "Data": "y" * 150}),
    (query_partial(REG_SZ, b"", data_length=0), {"Type": "REG_SZ", "Length": "0"}),
])
def test_query_enum_value_partial(open_capture, event, want):
    check(open_capture, [(event, want)])


# ---- value full information --------------------------------------------------

def enum_full(index=0, value_type=REG_SZ, data=b"", name="val", key=KEY, **kw):
    return reg(REG_ENUM_VALUE, key=key, index=index, info_class=1, length=512,
               extra=value_full_info(value_type, data, name, **kw))


def query_full(value_type=REG_SZ, data=b"", name="val", **kw):
    return reg(REG_QUERY_VALUE, info_class=1, length=512, extra=value_full_info(value_type, data, name, **kw))


def enumerated(name="val", **members):
    return {"Index": "0", "Name": name, **members}


EXPAND_100 = reg_sz("e" * 49)  # 100 bytes


@pytest.mark.parametrize("event, want", [
    (query_full(REG_SZ, reg_sz("value")), {"Type": "REG_SZ", "Length": "12", "Data": "value"}),
    (enum_full(7, REG_DWORD, u32s(42), "Count"),
     {"Index": "7", "Name": "Count", "Type": "REG_DWORD", "Length": "4", "Data": 42}),
    (enum_full(0, REG_BINARY, b"\x00\x10"), enumerated(Type="REG_BINARY", Length="2", Data="0010")),
    (enum_full(0, REG_QWORD, struct.pack("<Q", 9)), enumerated(Type="REG_QWORD", Length="8", Data="")),
    (enum_full(0, REG_SZ, b""), enumerated(Type="REG_SZ", Length="0", Data="")),
    (enum_full(0, REG_DWORD, u32s(1), data_length=0), enumerated(Type="REG_DWORD", Length="0", Data="")),
    # At most extra size - 24 bytes of data are read: with no name, the last 4 bytes of the data are lost.
    (enum_full(0, REG_SZ, reg_sz("xyz"), ""), enumerated("", Type="REG_SZ", Length="8", Data="xy")),
    # The name budget: 200 - (len("REG_SZ") + len("0") + len("10") + 41 + 10 / 2 - 1) = 146 bytes.
    (enum_full(0, REG_SZ, reg_sz("abcd"), "n" * 146), enumerated("n" * 146, Type="REG_SZ", Length="10", Data="abcd")),
    (enum_full(0, REG_SZ, reg_sz("abcd"), "n" * 147), enumerated("", Type="REG_SZ", Length="10", Data="abcd")),
    (enum_full(0, REG_MULTI_SZ, reg_multi_sz("a"), "m" * 80),
     enumerated("m" * 80, Type="REG_MULTI_SZ", Length="6", Data="a")),
    (enum_full(0, REG_MULTI_SZ, reg_multi_sz("a"), "m" * 81), enumerated("", Type="REG_MULTI_SZ", Length="6", Data="a")),
    # Enumeration leaves out list entries over 48 units; a query keeps them.
    (enum_full(0, REG_MULTI_SZ, reg_multi_sz("a", "x" * 48, "y" * 49, "b")),
     enumerated(Type="REG_MULTI_SZ", Length="208", Data="a, " + "x" * 48 + ", , b")),
    (enum_full(0, REG_MULTI_SZ, reg_multi_sz("y" * 49, "b")), enumerated(Type="REG_MULTI_SZ", Length="106", Data="b")),
    (query_full(REG_MULTI_SZ, reg_multi_sz("a", "y" * 49, "b")),
     {"Type": "REG_MULTI_SZ", "Length": "110", "Data": "a, " + "y" * 49 + ", b"}),
    # Two 0xFF bytes right after the data mark a cut capture.
    (query_full(REG_EXPAND_SZ, reg_sz("e" * 9), tail=b"\xff\xff"),
     {"Type": "REG_EXPAND_SZ", "Length": "20", "Data": ""}),
    (query_full(REG_EXPAND_SZ, reg_sz("e" * 9), tail=b"\x00\xff"),
     {"Type": "REG_EXPAND_SZ", "Length": "20", "Data": "e" * 9}),
    (query_full(REG_SZ, reg_sz("e" * 9), tail=b"\xff\xff"), {"Type": "REG_SZ", "Length": "20", "Data": "e" * 9}),
    # Enumerated expandable strings: 80 bytes at most for a complete capture or a .default key, else 128.
    (enum_full(0, REG_EXPAND_SZ, EXPAND_100), enumerated(Type="REG_EXPAND_SZ", Length="100", Data="")),
    (enum_full(0, REG_EXPAND_SZ, EXPAND_100, tail=bytes(4)),
     enumerated(Type="REG_EXPAND_SZ", Length="100", Data="e" * 49)),
    (enum_full(0, REG_EXPAND_SZ, EXPAND_100, tail=b"\xff\xff"),
     enumerated(Type="REG_EXPAND_SZ", Length="100", Data="")),
    (enum_full(0, REG_EXPAND_SZ, EXPAND_100, tail=bytes(4), key="HKU\\.DEFAULT\\Environment"),
     enumerated(Type="REG_EXPAND_SZ", Length="100", Data="")),
    (enum_full(0, REG_EXPAND_SZ, EXPAND_100, tail=bytes(4), key=b"HKU\\.default"),
     enumerated(Type="REG_EXPAND_SZ", Length="100", Data="")),
    (enum_full(0, REG_EXPAND_SZ, reg_sz("e" * 39), tail=bytes(4), key="HKU\\.Default"),
     enumerated(Type="REG_EXPAND_SZ", Length="80", Data="e" * 39)),
    (enum_full(0, REG_EXPAND_SZ, reg_sz("e" * 64), tail=bytes(4)),
     enumerated(Type="REG_EXPAND_SZ", Length="130", Data="")),
    # A listed string-list value is shown whatever its size.
    (enum_full(0, REG_MULTI_SZ, reg_multi_sz("z" * 40, "z" * 40), tail=bytes(4)),
     enumerated(Type="REG_MULTI_SZ", Length="166", Data="z" * 40 + ", " + "z" * 40)),
    # Long data of an incomplete capture is hidden; so is data at or past the block's end.
    (query_full(REG_BINARY, bytes(200), tail=b"\0"), {"Type": "REG_BINARY", "Length": "200", "Data": ""}),
    (query_full(REG_BINARY, bytes(200)), {"Type": "REG_BINARY", "Length": "200", "Data": "00" * 200}),
    (query_full(REG_BINARY, b"\x07" * 128, tail=b"\0"), {"Type": "REG_BINARY", "Length": "128", "Data": "07" * 128}),
    (query_full(REG_BINARY, b"", data_offset=40, data_length=4), {"Type": "REG_BINARY", "Length": "4", "Data": ""}),
    (reg(REG_ENUM_VALUE, index=5, info_class=1, extra=value_full_info(REG_SZ, reg_sz("x"))[:19]), {"Index": "5"}),
    # A name that does not fit in the block is empty.
    (reg(REG_ENUM_VALUE, info_class=1, extra=value_full_info(REG_SZ, b"", "abc")[:24]),
     enumerated("", Type="REG_SZ", Length="0", Data="")),
])
def test_query_enum_value_full(open_capture, event, want):
    check(open_capture, [(event, want)])


def test_value_data_runs_past_the_block_but_never_past_the_file(open_capture):
    # The data claims more than the block holds: the block ends 10 bytes into
    # it, and at most extra size - 24 = 16 bytes are read.
    record = value_full_info(REG_BINARY, bytes(range(1, 11)), "name1", data_length=100)
    assert len(record) == 40
    inside = reg(REG_QUERY_VALUE, info_class=1, extra=record)
    at_end = reg(REG_QUERY_VALUE, info_class=1, extra=record)
    # The second event's block is moved to the very end of the file, behind
    # an empty hosts and ports table.
    cap = Capture(processes=[Process(1)], events=[inside, at_end],
                  hosts_and_ports=u32s(0, 0) + struct.pack("<H", len(record)) + record)
    cap.build()
    at_end.extra_offset = cap.layout.size - len(record) - 2 - cap.layout.event_offsets[1]
    data = cap.build()
    follows = data[cap.layout.event_offsets[0] + 52 + len(inside.details) + 2 + len(record):][:6]

    reader = open_capture(cap)
    got = [r["detail"] for r in reader.read_events_batch([0, 1], ["detail"], 0)]
    want = {"Type": "REG_BINARY", "Length": "100"}
    assert_same(got[0], dict(want, Data=(bytes(range(1, 11)) + follows).hex()))
    assert_same(got[1], dict(want, Data=bytes(range(1, 11)).hex()))


# ---- setting values and key information ------------------------------------

@pytest.mark.parametrize("event, want", [
    (reg(REG_SET_VALUE, value_type=REG_SZ, after=reg_sz("abc")), {"Type": "REG_SZ", "Length": "8", "Data": "abc"}),
    (reg(REG_SET_VALUE, key=b"HKCU\\Ascii", value_type=REG_SZ, after=reg_sz("abc")),
     {"Type": "REG_SZ", "Length": "8", "Data": "abc"}),
    (reg(REG_SET_VALUE, value_type=REG_EXPAND_SZ, after=reg_sz("%TEMP%")),
     {"Type": "REG_EXPAND_SZ", "Length": "14", "Data": "%TEMP%"}),
    (reg(REG_SET_VALUE, value_type=REG_MULTI_SZ, after=reg_multi_sz("a", "b")),
     {"Type": "REG_MULTI_SZ", "Length": "10", "Data": "a, b"}),
    (reg(REG_SET_VALUE, value_type=REG_DWORD, after=u32s(7)), {"Type": "REG_DWORD", "Length": "4", "Data": 7}),
    (reg(REG_SET_VALUE, value_type=REG_QWORD, after=bytes(8)), {"Type": "REG_QWORD", "Length": "8", "Data": ""}),
    (reg(REG_SET_VALUE, value_type=REG_BINARY, after=b"\xca\xfe\xba\xbe", data_length=2),
     {"Type": "REG_BINARY", "Length": "2", "Data": "cafe"}),
    (reg(REG_SET_VALUE, value_type=REG_BINARY, after=b"\xca\xfe", data_length=1000),
     {"Type": "REG_BINARY", "Length": "1000", "Data": "cafe"}),
    (reg(REG_SET_VALUE, value_type=REG_LINK, after=reg_sz("x")), {"Type": "REG_LINK", "Length": "4"}),
    (reg(REG_SET_VALUE, value_type=20, data_length=4), {"Type": "<Unknown: 20>", "Length": "4"}),
    (reg(REG_SET_VALUE, value_type=REG_BINARY, data_length=16, captured=0),
     {"Type": "REG_BINARY", "Length": "16", "Data": ""}),
    (reg(REG_SET_VALUE, value_type=REG_BINARY, data_length=4, captured=4),  # nothing after the path
     {"Type": "REG_BINARY", "Length": "4", "Data": ""}),
    (reg(REG_SET_VALUE, value_type=REG_SZ, after=reg_sz("abc")[:4], data_length=8, captured=8),
     {"Type": "REG_SZ", "Length": "8"}),
    (reg(REG_SET_VALUE, value_type=REG_NONE), {"Type": "REG_NONE", "Length": "0"}),
    # With extra details the captured data is there, not after the path.
    (reg(REG_SET_VALUE, value_type=REG_DWORD, data_length=4, captured=4, after=u32s(1), extra=u32s(2)),
     {"Type": "REG_DWORD", "Length": "4", "Data": 2}),
    (reg(REG_SET_VALUE, value_type=REG_SZ, data_length=6, captured=6, extra=reg_sz("hi")),
     {"Type": "REG_SZ", "Length": "6", "Data": "hi"}),
    (reg(REG_SET_VALUE, value_type=REG_DWORD, data_length=4, captured=0, extra=u32s(2)),
     {"Type": "REG_DWORD", "Length": "4", "Data": ""}),
])
def test_set_value(open_capture, event, want):
    check(open_capture, [(event, want)])


@pytest.mark.parametrize("event, want", [
    (reg(REG_SET_INFO_KEY, info_class=1, after=u32s(1)),
     {"KeySetInformationClass": "KeyWow64FlagsInformation", "Length": 4, "Wow64Flags": 1}),
    (reg(REG_SET_INFO_KEY, info_class=0, after=struct.pack("<Q", 133497000000000000)),
     {"KeySetInformationClass": "KeyWriteTimeInformation", "Length": 8, "LastWriteTime": 133497000000000000}),
    (reg(REG_SET_INFO_KEY, info_class=5, length=4, extra=u32s(0x20)),
     {"KeySetInformationClass": "KeySetHandleTagsInformation", "Length": 4, "HandleTags": 32}),
    (reg(REG_SET_INFO_KEY, info_class=5, after=b"\x01\x02"),
     {"KeySetInformationClass": "KeySetHandleTagsInformation", "Length": 2, "HandleTags": 0}),
    (reg(REG_SET_INFO_KEY, info_class=0, length=8),
     {"KeySetInformationClass": "KeyWriteTimeInformation", "Length": 8}),
    (reg(REG_SET_INFO_KEY, info_class=3, after=u32s(1)), {"KeySetInformationClass": "<Unknown>", "Length": 4}),
    (reg(REG_SET_INFO_KEY, info_class=1, length=0, after=u32s(1)),
     {"KeySetInformationClass": "KeyWow64FlagsInformation", "Length": 0}),
])
def test_set_info_key(open_capture, event, want):
    check(open_capture, [(event, want)])


@pytest.mark.parametrize("event, want", [
    (reg(REG_LOAD_KEY, second="C:\\Users\\a\\NTUSER.DAT"), {"Hive Path": "C:\\Users\\a\\NTUSER.DAT"}),
    (reg(REG_LOAD_KEY, key=b"HKU\\S-1", second="C:\\hive"), {"Hive Path": "C:\\hive"}),
    (reg(REG_LOAD_KEY), {}),
    (reg(REG_RENAME_KEY, second="b"), {"New Name": "b"}),
    # Single-byte text is taken as it is, trailing zero bytes included.
    (reg(REG_RENAME_KEY, second=b"b\0"), {"New Name": "b\0"}),
    (reg(REG_RENAME_KEY, second=(3, utf16("bc"))), {}),
    (reg(REG_RENAME_KEY, details=b"\0\0\x01"), {}),
])
def test_load_rename_key(open_capture, event, want):
    check(open_capture, [(event, want)])


FULL_RECORDS = [
    reg(REG_OPEN_KEY, access=0x2000000, extra=u32s(0x20019, 1)),
    reg(REG_QUERY_KEY, info_class=0, extra=key_basic_info("Name")),
    reg(REG_ENUM_KEY, index=1, info_class=1, extra=key_node_info("Name")),
    reg(REG_SET_VALUE, value_type=REG_MULTI_SZ, after=reg_multi_sz("a", "b")),
    reg(REG_QUERY_VALUE, info_class=2, extra=value_partial_info(REG_MULTI_SZ, reg_multi_sz("a"))),
    reg(REG_ENUM_VALUE, info_class=1, extra=value_full_info(REG_BINARY, b"\1\2\3", "v")),
    reg(REG_SET_INFO_KEY, info_class=0, after=bytes(8)),
    reg(REG_LOAD_KEY, second="C:\\hive"),
    reg(REG_RENAME_KEY, second="new"),
]


@pytest.mark.parametrize("event", FULL_RECORDS, ids=lambda e: str(e.operation))
def test_truncated_records_never_fail(open_capture, event):
    # Every cut of the detail record and of the extra block still decodes to an object.
    events = [reg(event.operation, details=event.details[:n], extra=event.extra)
              for n in range(1, len(event.details) + 1)]
    if event.extra:
        events += [reg(event.operation, details=event.details, extra=event.extra[:n])
                   for n in range(1, len(event.extra) + 1)]
    for detail in read_details(open_capture, events):
        assert isinstance(detail, dict)
