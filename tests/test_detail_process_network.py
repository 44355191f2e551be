"""The detail column of process, network and profiling events."""
import struct

import pytest

from varnell.testing import (
    LOAD_IMAGE, NET_ACCEPT, NET_CONNECT, NET_SEND, PROCESS_CREATE, PROCESS_DEFINED, PROCESS_EXIT,
    PROCESS_START, PROCESS_STATISTICS, SYSTEM_STATISTICS, THREAD_CREATE, THREAD_EXIT, THREAD_PROFILE,
    Capture, Event, Process, load_image_details, network_details, process_create_details,
    process_exit_details, process_start_details, profiling_details, thread_exit_details, utf16,
)

EC_PROCESS, EC_PROFILING, EC_NETWORK = 1, 4, 5
SECOND = 10_000_000


def event(event_class, operation, details, **kw):
    return Event(process_index=1, event_class=event_class, operation=operation, details=details, **kw)


def proc(operation, details, **kw):
    return event(EC_PROCESS, operation, details, **kw)


def net(operation, details):
    return event(EC_NETWORK, operation, details)


def read_details(open_capture, events, is_64bit=True):
    reader = open_capture(Capture(is_64bit=is_64bit, processes=[Process(1)], events=events))
    return [r["detail"] for r in reader.read_events_batch(list(range(len(events))), ["detail"], 0)]


def check(open_capture, ev, want, is_64bit=True):
    [got] = read_details(open_capture, [ev], is_64bit)
    assert isinstance(got, dict), got
    assert list(got.items()) == list(want.items())  # same members, same order


# ---- process, thread and image events ---------------------------------------

CMD = "C:\\Windows\\system32\\svchost.exe -k netsvcs -p \"quoted\""
EXIT = process_exit_details(exit_status=0xC0000005, kernel_time=15 * SECOND // 10, user_time=156250,
                            working_set=1 << 20, peak_working_set=3 << 20, private_bytes=2 << 20,
                            peak_private_bytes=5 << 20)
EXIT_MEMBERS = {
    "Exit Status": 0xC0000005, "User Time": "0.0156250 seconds", "Kernel Time": "1.5000000 seconds",
    "Private Bytes": "2097152", "Peak Private Bytes": "5242880", "Working Set": "1048576",
    "Peak Working Set": "3145728",
}


@pytest.mark.parametrize("ev, want", [
    (proc(PROCESS_CREATE, process_create_details(4321, "C:\\a.exe", CMD, item_a=b"\1" * 12, item_b=b"\2" * 28)),
     {"PID": 4321, "Command line": CMD}),
    (proc(PROCESS_DEFINED, process_create_details(8, b"C:\\a.exe", b"a.exe /x\0\0")),
     {"PID": 8, "Command line": "a.exe /x"}),
    (proc(PROCESS_CREATE, process_create_details(8, "C:\\a.exe", b"\0\0")), {"PID": 8, "Command line": ""}),
    (proc(PROCESS_CREATE, process_create_details(8, "C:\\a.exe")), {"PID": 8}),
    (proc(PROCESS_CREATE, process_create_details(8, "C:\\a.exe", "abc")[:-1]), {"PID": 8}),
    (proc(PROCESS_CREATE, process_create_details(8, (0x7FFF, b""), "abc")), {"PID": 8}),
    (proc(PROCESS_CREATE, struct.pack("<II", 0, 77)[:7]), {"PID": 0}),
    (proc(THREAD_CREATE, struct.pack("<I", 5120)), {"Thread ID": 5120}),
    (proc(THREAD_CREATE, b"\1\2"), {"Thread ID": 0}),
    # The exiting thread is the event's own; the times carry no unit.
    (proc(THREAD_EXIT, thread_exit_details(kernel_time=SECOND, user_time=156250), tid=912),
     {"Thread ID": 912, "User Time": "0.0156250", "Kernel Time": "1.0000000"}),
    (proc(THREAD_EXIT, b"\0\0", tid=913), {"Thread ID": 913, "User Time": "0.0000000", "Kernel Time": "0.0000000"}),
    (proc(PROCESS_START, process_start_details(4, CMD, "C:\\Windows\\", ["A=1", "PATH=C:\\x;C:\\y"])),
     {"Parent PID": 4, "Command line": CMD, "Current directory": "C:\\Windows\\",
      "Environment": "\n\n\tA=1\n\n\tPATH=C:\\x;C:\\y"}),
    # A directory that does not fit leaves the cursor after the command line.
    (proc(PROCESS_START, process_start_details(4, "cmd", (0x7FFF, b""), ["B=2"])),
     {"Parent PID": 4, "Command line": "cmd", "Environment": "\n\n\tB=2"}),
    (proc(PROCESS_START, process_start_details(4, "", "", utf16("\0A=1\0"))), {"Parent PID": 4}),
    (proc(PROCESS_START, process_start_details(4, environment=utf16("A=1\0B=22"))),
     {"Parent PID": 4, "Environment": "\n\n\tA=1\n\n\tB=22"}),
    (proc(PROCESS_START, process_start_details(4, environment=["A=1"], environment_length=6)),
     {"Parent PID": 4}),
    (proc(PROCESS_START, process_start_details(4, "cmd", environment=["A=1"], environment_length=2)),
     {"Parent PID": 4, "Command line": "cmd", "Environment": "\n\n\tA="}),
    (proc(PROCESS_START, b"\x09\x00"), {"Parent PID": 0}),
    (proc(PROCESS_EXIT, EXIT), EXIT_MEMBERS),
    (proc(PROCESS_STATISTICS, EXIT), EXIT_MEMBERS),
    (proc(PROCESS_EXIT, EXIT[:15]),
     {"Exit Status": 0xC0000005, "User Time": "0.0000000 seconds", "Kernel Time": "1.5000000 seconds",
      "Private Bytes": "0", "Peak Private Bytes": "0", "Working Set": "0", "Peak Working Set": "0"}),
    (proc(THREAD_PROFILE, EXIT), {}),
    (proc(SYSTEM_STATISTICS, EXIT), {}),
    (proc(6000, EXIT), {}),
])
def test_process_details(open_capture, ev, want):
    check(open_capture, ev, want)


@pytest.mark.parametrize("is_64bit, base", [(True, 0x7FF8A1B20000), (False, 0x77120000)])
def test_load_image_by_pointer_size(open_capture, is_64bit, base):
    # Stack entries are pointer-sized too: the detail starts after them.
    ev = proc(LOAD_IMAGE, load_image_details(base, 0x1F000, "C:\\x.dll", 8 if is_64bit else 4),
              stacktrace=[0x1000, 0x2000])
    check(open_capture, ev, {"Image Base": hex(base), "Image Size": "0x1f000"}, is_64bit)


def test_load_image_short_block(open_capture):
    # The failed 8-byte base read leaves the size to be read at offset 0.
    check(open_capture, proc(LOAD_IMAGE, struct.pack("<I", 0x2000) + b"\1"),
          {"Image Base": "0x0", "Image Size": "0x2000"})


# ---- network ---------------------------------------------------------------

def tcp(operation=NET_SEND, length=1460, **kw):
    return net(operation, network_details("10.0.0.5", 49712, "93.184.216.34", 443, length=length, **kw))


@pytest.mark.parametrize("ev, want", [
    (net(NET_SEND, struct.pack("<HHI", 7, 0, 512)[:7]), {}),
    (net(NET_SEND, struct.pack("<HHI", 7, 0, 512)), {"Length": 512}),
    (tcp(length=9, raw_pairs=b"\0"), {"Length": 9}),
    (tcp(pairs=[("mss", "1460"), ("rcvwin", "65535"), ("rcvwinscale", "8"), ("opt", "1.5"), ("tag", "a7"),
                ("empty", "")]),
     {"Length": 1460, "mss": 1460, "rcvwin": 65535, "rcvwinscale": 8, "opt": "1.5", "tag": "a7", "empty": ""}),
    (tcp(pairs=[("big", "18446744073709551615"), ("bigger", "18446744073709551616"), ("huge", "9" * 25)]),
     {"Length": 1460, "big": 2**64 - 1, "bigger": "18446744073709551616", "huge": "9" * 25}),
    (tcp(NET_CONNECT, pairs=[("mss", "1460"), ("sndwinscale", "8"), ("seqnum", "0"), ("connid", "0"),
                             ("SeqNum", "1")]),
     {"Length": 1460, "mss": 1460, "SeqNum": 1}),
    (tcp(NET_ACCEPT, pairs=[("seqnum", "0"), ("connid", "0"), ("sndwinscale", "2")]), {"Length": 1460}),
    (tcp(NET_SEND, pairs=[("seqnum", "0"), ("connid", "3"), ("sndwinscale", "2")]),
     {"Length": 1460, "seqnum": 0, "connid": 3, "sndwinscale": 2}),
    (tcp(raw_pairs=b"\0\0" + utf16("mss\0001\0")), {"Length": 1460}),
    # A key without its NUL, or without room for a value, is dropped; a value runs to the block's end.
    (tcp(raw_pairs=utf16("a\0001\0mss")), {"Length": 1460, "a": 1}),
    (tcp(raw_pairs=utf16("a\0001\0mss\0")), {"Length": 1460, "a": 1}),
    (tcp(raw_pairs=utf16("a\0001\0mss\0003")), {"Length": 1460, "a": 1, "mss": 3}),
    (tcp(raw_pairs=utf16("a\0001\0mss\0003") + b"\0"), {"Length": 1460, "a": 1, "mss": 3}),
    (tcp(pairs=[("naïve", "☃")]), {"Length": 1460, "naïve": "☃"}),
    # Keys come from the file: escaped like values, never able to add members.
    (tcp(pairs=[('x": 5, "Length', "7"), ('back\\slash', "q\"uote"), ("tab\tnl\n", "\x01")]),
     {"Length": 1460, 'x": 5, "Length': 7, "back\\slash": 'q"uote', "tab\tnl\n": "\x01"}),
])
def test_network_details(open_capture, ev, want):
    check(open_capture, ev, want)


def test_network_block_sizes(open_capture):
    full = network_details("::1", 1, "::1", 2, length=3, pairs=[("k", "v")])
    sizes = range(0, len(full) + 1)
    got = read_details(open_capture, [net(NET_SEND, full[:n]) for n in sizes])
    for n, detail in zip(sizes, got):
        if n < 8:
            assert detail == {}
        elif n < 50:  # a pair needs its key, the NUL and one unit of value
            assert detail == {"Length": 3}
        else:
            assert detail == {"Length": 3, "k": "v"}


# ---- profiling -------------------------------------------------------------

def test_profiling_details(open_capture):
    full = profiling_details(user_time=156250, kernel_time=3 * SECOND, working_set=4096, private_bytes=1 << 20)
    evs = [event(EC_PROFILING, op, d) for op, d in [(0, full), (1, full + b"\xff"), (2, full[:31])]]
    want = {"User Time": "0.0156250 seconds", "Kernel Time": "3.0000000 seconds", "Private Bytes": "1048576",
            "Working Set": "4096"}
    got = read_details(open_capture, evs)
    assert [list(d.items()) for d in got] == [list(want.items()), list(want.items()), []]


# ---- short blocks ----------------------------------------------------------

FULL_RECORDS = [
    proc(PROCESS_CREATE, process_create_details(1, "C:\\a.exe", "a b", item_a=b"\1\2")),
    proc(PROCESS_START, process_start_details(1, "a b", "C:\\", ["A=1"])),
    proc(THREAD_EXIT, thread_exit_details(1, 2)),
    proc(LOAD_IMAGE, load_image_details(1, 2, "C:\\a.dll")),
    proc(PROCESS_EXIT, EXIT),
    tcp(pairs=[("mss", "1460"), ("x", "y")]),
    event(EC_PROFILING, 0, profiling_details(1, 2, 3, 4)),
]


@pytest.mark.parametrize("ev", FULL_RECORDS, ids=lambda e: f"{e.event_class}-{e.operation}")
def test_truncated_records_never_fail(open_capture, ev):
    cuts = [event(ev.event_class, ev.operation, ev.details[:n]) for n in range(1, len(ev.details) + 1)]
    for detail in read_details(open_capture, cuts):
        assert isinstance(detail, dict)
