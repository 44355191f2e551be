"""Filtering: the tree form, the vocabulary of leaves, compiled rules, range
narrowing and the parallel scan."""
import struct
import threading
import time

import pytest

from varnell import Ticks, VarnellReaderCore
from varnell.testing import (Capture, Event, Process, filetime, fs_details, ipv4_key,
                             network_details)

T0 = filetime(2024, 1, 15, 10, 30, 45)


@pytest.fixture
def small(open_capture):
    """Six events of four classes in three processes, one second apart."""
    procs = [Process(1, pid=4, process_name="System", user="NT AUTHORITY\\SYSTEM", session=0),
             Process(2, pid=716, process_name="svchost.exe", session=0, authentication_id=0x3E7),
             Process(3, pid=5128, process_name="Notepad.exe", session=1, virtualized=1,
                     authentication_id=2**64 - 1)]
    events = [
        Event(process_index=2, tid=10, event_class=2, operation=0, result=0,           # RegOpenKey
              timestamp=T0, details=struct.pack("<H", 0x8000 | 4) + bytes(6) + b"HKLM"),
        Event(process_index=3, tid=11, event_class=3, operation=20, result=0xC0000034,  # CreateFile
              timestamp=T0 + 10_000_000, duration=5_000_000, details=fs_details("C:\\notes.txt"),
              extra=struct.pack("<I", 2)),
        Event(process_index=3, tid=11, event_class=3, operation=25, result=0,          # QueryInformationFile
              timestamp=T0 + 20_000_000, details=fs_details("C:\\notes.txt", sub_op=5)),
        Event(process_index=1, tid=4, event_class=1, operation=0, result=0xC00000BE,   # Process Defined
              timestamp=T0 + 30_000_000),
        Event(process_index=2, tid=12, event_class=5, operation=2, result=0xC00000C1,  # TCP Send
              timestamp=T0 + 40_000_000,
              details=network_details("10.0.0.5", 49712, "93.184.216.34", 443)),
        Event(process_index=9, tid=13, event_class=3, operation=47, result=0x103,      # PlugAndPlay, sub 0
              timestamp=T0 + 50_000_000, details=fs_details("", sub_op=0)),
    ]
    return open_capture(Capture(processes=procs, events=events,
                                hostnames={ipv4_key("93.184.216.34"): "example.com"},
                                ports={(443, True): "https"}))


# ---- the tree form ----------------------------------------------------------------

LEAF = ["pid", "==", 4]


@pytest.mark.parametrize("tree, exc, message", [
    ({"AND": (LEAF, LEAF)}, ValueError, "'AND' value must be a list"),
    ({"or": [LEAF]}, ValueError, "'OR' requires at least 2 children"),
    ({"AND": [LEAF, LEAF], "OR": [LEAF, LEAF]}, ValueError,
     "Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'"),
    ({}, ValueError, "Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'"),
    ({"any": [LEAF, LEAF]}, ValueError, "Unknown filter key: 'ANY'. Expected 'AND', 'OR', or 'NOT'"),
    ({"NOT": [LEAF]}, ValueError, "Leaf rule must be [field, op, value] (3 elements), got 1"),
    (["pid", "==", 4, 5], ValueError, "Leaf rule must be [field, op, value] (3 elements), got 4"),
    ({"AND": [None, LEAF]}, ValueError, "Unexpected None in filter tree node"),
    ({"OR": [42, LEAF]}, ValueError, "Filter element must be a dict, list, or tuple"),
    (["pid", "==", True], ValueError, "Invalid integer for 'pid': 'True'"),
    (["timestamp", ">=", 1.5], ValueError, "Invalid timestamp: '1.500000'"),
    (["timestamp", ">=", Ticks(0)], ValueError, "Invalid timestamp: 0 ticks"),
    (["duration", ">=", Ticks(-1)], ValueError, "Invalid duration: -1 ticks"),
    (["pid", "==", Ticks(4)], ValueError, "Field 'pid' takes no tick count"),
    (["pid", "==", None], RuntimeError, None),
    ([5, "==", 4], RuntimeError, None),
    (["pid", "==", 2**63], RuntimeError, None),
])
def test_tree_refusals(small, tree, exc, message):
    with pytest.raises(exc) as info:
        small.filter_events(tree, 0)
    if message is not None:
        assert str(info.value) == message


def test_tree_forms(small):
    assert small.filter_events(None, 0) == [0, 1, 2, 3, 4, 5]
    assert small.filter_events(("pid", "==", 5128), 0, 1) == [1, 2]
    for key in ("and", "And", "AND"):
        assert small.filter_events({key: [["pid", "==", 5128], ["tid", "==", 11]]}, 0) == [1, 2]
    assert small.filter_events({"NOT": {"OR": [["pid", "==", 716], ["pid", "==", 4]]}}, 0) == [1, 2, 5]
    assert small.filter_events([b"pid", bytearray(b"=="), "716"], 0) == [0, 4]


def test_nesting_limit(small):
    tree = ["pid", "==", 4]
    for _ in range(200):
        tree = {"NOT": tree}
    assert small.filter_events(tree, 0) == [3]
    for _ in range(100):
        tree = {"NOT": tree}
    with pytest.raises(ValueError, match="nested too deeply"):
        small.filter_events(tree, 0)


def test_empty_and_closed_readers_skip_compilation(open_capture, small):
    empty = open_capture(Capture(), "empty.pml")
    assert empty.filter_events(None, 0) == []
    assert empty.filter_events(["no such field", "==", 1], 0) == []
    with pytest.raises(ValueError):
        empty.filter_events({"AND": [LEAF]}, 0)
    small.close()
    assert small.filter_events(["no such field", "==", 1], 0) == []


# ---- the vocabulary ---------------------------------------------------------------

@pytest.mark.parametrize("leaf, message", [
    (["process id", ">=", 4], "Unknown field: 'process id'"),
    (["process-name", "regex", "x"], "Unknown field: 'process-name'"),
    (["STACK TRACE", "==", 1], "Field 'STACK TRACE' is not filterable"),
    (["process_index", "regex", "1"], "Operator 'regex' not supported for 'process_index'"),
    (["process_index", "==", "abc"], "Invalid integer for 'process_index': 'abc'"),
    (["pid", "<", 4], "Unknown operator: '<'"),
    (["process_name", "==", "x"], "Operator '==' not supported for 'process_name'"),
    (["Process Name", "==", "x"], "Operator '==' not supported for 'Process Name'"),
    (["pid", "regex", "4"], "Operator 'regex' not supported for 'pid'"),
    (["pid", "==", "abc"], "Invalid integer for 'pid': 'abc'"),
    (["thread id", "==", ""], "Invalid integer for 'tid': ''"),
    (["pid", "==", -1.0], "Invalid integer for 'pid': '-1.000000'"),
    (["event_class", "==", "nope"], "Unknown event_class: 'nope'"),
    (["event_class", "==", "-2"], "Unknown event_class: '-2'"),
    (["duration", ">=", "abc"], "Invalid duration: 'abc'"),
    (["duration", ">=", -0.5], "Invalid duration: '-0.500000'"),
    (["duration", ">=", float("inf")], "Invalid duration: 'inf'"),
    (["timestamp", ">=", "2024-01-15"], "Invalid timestamp: '2024-01-15'"),
    (["timestamp", ">=", "1969-12-31T23:59:59"], "Invalid timestamp: '1969-12-31T23:59:59'"),
    (["virtualized", "==", "yes"], "Invalid bool for 'virtualized': 'yes'"),
])
def test_leaf_refusals(small, leaf, message):
    with pytest.raises(ValueError) as info:
        small.filter_events({"AND": [["pid", ">=", 0], leaf]}, 0)
    assert str(info.value) == message


def test_leftmost_bad_leaf_is_reported(small):
    with pytest.raises(ValueError, match="'first'"):
        small.filter_events({"OR": [["first", "==", 1], ["second", "==", 1]]}, 0)


@pytest.mark.parametrize("leaf, expected", [
    (["pid", "==", "0x2cC"], [0, 4]),
    (["pid", "is", " 716 "], [0, 4]),
    (["pid", "equals", "716abc"], [0, 4]),
    (["pid", "==", 716.9], [0, 4]),
    (["parent_pid", "==", -1], []),
    (["event_class", "==", "registry"], [0]),
    (["event class", "==", "file_system"], [1, 2, 5]),
    (["event_class", "==", "File System"], [1, 2, 5]),
    (["event_class", "ge", "3"], [1, 2, 4, 5]),
    (["duration", ">=", 0.5], [1]),
    (["duration", " MORE_EQUAL ", "0.5"], [1]),
    (["duration", "le", "0.4999999"], [0, 2, 3, 4, 5]),
    (["authentication_id", "==", "0:3E7"], [0, 4]),
    (["authentication_id", "==", "00000000:000003e7"], [0, 4]),
    (["authentication_id", "==", 999], [0, 4]),
    (["authentication_id", "==", 2**64 - 1], [1, 2]),   # beyond int64: compared by its bits
    (["virtualized", "==", True], [1, 2]),
    # Event 5's process is not in the table: beyond the mask, no process test holds.
    (["virtualized", "is_not", " true "], [0, 3, 4]),
    (["is_64_bit", "==", 1], [0, 1, 2, 3, 4]),
    (["session", "less_equal", 0], [0, 3, 4]),
    # Header comparisons are unsigned: -1 is the largest value.
    (["tid", ">=", -1], []),
    (["tid", "<=", -1], [0, 1, 2, 3, 4, 5]),
    # Process comparisons are signed.
    (["pid", ">=", -1], [0, 1, 2, 3, 4]),
    # Times worked out by the caller, as ticks
    (["timestamp", ">=", Ticks(T0 + 10_000_000)], [1, 2, 3, 4, 5]),
    (["timestamp", "==", Ticks(T0 + 10_000_000)], [1]),
    (["duration", ">=", Ticks(5_000_000)], [1]),
    (["duration", "<=", Ticks(4_999_999)], [0, 2, 3, 4, 5]),
])
def test_leaf_values(small, leaf, expected):
    assert small.filter_events(leaf, 0) == expected


@pytest.mark.parametrize("text, tz, expected", [
    ("2024-01-15T10:30:46", 0, [1]),
    ("2024-01-15T11:30:46", 3600, [1]),
    ("2024-01-15 10:30:46", 0, [1]),
    ("2024-01-15T10:30:46Z", 0, [1]),
    ("2024-01-15T10:30:46+02:00", 0, [1]),
    ("2024/01/15T10-30-46", 0, [1]),
    ("2024-01-15T10:30:46.0000001", 0, []),
])
def test_timestamp_values(small, text, tz, expected):
    assert small.filter_events(["timestamp", "==", text], tz) == expected


def test_duration_values_are_exact(open_capture):
    # 21 ticks: through a double, "0.0000021" * 10^7 would truncate to 20.
    reader = open_capture(Capture(events=[Event(duration=d) for d in (20, 21, 22, 123456789)]))
    assert reader.filter_events(["duration", "==", "0.0000021"], 0) == [1]
    assert reader.filter_events(["duration", "==", 21e-7], 0) == [1]
    assert reader.filter_events(["duration", "==", "12.3456789"], 0) == [3]
    assert reader.filter_events(["duration", "==", "12.34567891"], 0) == [3]   # digits past a tick are cut
    assert reader.filter_events(["duration", ">=", "2.2e-6"], 0) == [2, 3]
    assert reader.filter_events(["duration", "<=", " .0000021xyz"], 0) == [0, 1]


def test_timestamp_fraction_is_exact(open_capture):
    # ".0000057" is 57 ticks; through a double it would come out as 56.
    stamps = [T0 + 56, T0 + 57, T0 + 1234567]
    reader = open_capture(Capture(events=[Event(timestamp=t) for t in stamps]))
    for i, ev in enumerate(reader.read_events_batch([0, 1, 2], ["timestamp"], 3600)):
        assert reader.filter_events(["timestamp", "==", ev["timestamp"]], 3600) == [i]
    assert reader.filter_events(["timestamp", "==", "2024-01-15T10:30:45.0000057"], 0) == [1]
    assert reader.filter_events(["timestamp", ">=", "2024-01-15 10:30:45.5"], 0) == []


# ---- compiled rules -----------------------------------------------------------------

@pytest.mark.parametrize("leaf, expected", [
    # Exact names compare class and number: operation 0 exists in every class.
    (["operation", "regex", "^RegOpenKey$"], [0]),
    (["operation", "regex", "^regopenkey$"], [0]),
    (["operation", "regex", "^Process_Defined$"], [3]),
    (["operation", "regex", "^Send$"], [4]),
    (["operation", "regex", "^QueryInformationFile$"], [2]),
    (["operation", "regex", "^PlugAndPlay$"], [5]),
    (["operation", "regex", "^QueryStandardInformationFile$"], [2]),
    (["operation", "regex", "^TCP Send$"], [4]),
    (["operation", "regex", "^Reg"], [0]),
    (["operation", "regex", "reg"], [0]),
    (["operation", "regex", "FILE"], [1, 2]),
    (["operation", "regex", "StartDevice"], []),
    # Results: the exact name, either code of a two-code name, no "_" retry.
    (["result", "regex", "^name not found$"], [1]),
    (["result", "regex", "^NAME_NOT_FOUND$"], []),
    (["result", "regex", "^BAD NETWORK PATH$"], [3, 4]),
    (["result", "regex", "^$"], [5]),
    (["result", "regex", "success"], [0, 2]),
    (["path", "regex", ""], [0, 1, 2, 3, 4, 5]),
    (["path", "regex", "notes.TXT"], [1, 2]),
    (["path", "regex", "^c:\\\\notes\\.txt$"], [1, 2]),
    (["path", "regex", "hklm"], [0]),
    # The filter sees the numeric network path and the base category.
    (["path", "regex", "93.184.216.34:443"], [4]),
    (["path", "regex", "example.com"], []),
    (["category", "regex", "^Write$"], []),
    (["category", "regex", "^Read Metadata$"], [2]),
    (["category", "regex", "^$"], [1, 3, 4, 5]),
    (["detail", "regex", "^\\{"], [0, 1, 2, 3, 4, 5]),
    (["process_name", "regex", "^notepad"], [1, 2]),
    (["user", "regex", "authority"], [3]),
])
def test_text_rules(small, leaf, expected):
    assert small.filter_events(leaf, 0) == expected


def test_operation_names_of_one_code_in_one_scan(open_capture):
    # One class and code names several operations (by sub-operation and by
    # protocol): a scan that remembers answers by name must keep them apart,
    # and answer as the same events read one by one do.
    events = [Event(event_class=3, operation=25, details=fs_details("a", sub_op=sub)) for sub in (5, 4, 0, 5)]
    events += [Event(event_class=5, operation=2, details=network_details("10.0.0.1", 1, "10.0.0.2", 2, tcp=tcp))
               for tcp in (True, False, False, True)]
    reader = open_capture(Capture(events=events))
    alone = [open_capture(Capture(events=[e]), f"alone-{i}.pml") for i, e in enumerate(events)]
    names = sorted({r["operation"] for r in reader.read_events_batch(list(range(8)), ["operation"], 0)})
    assert len(names) == 5
    for chosen in (names[:1], names[1:3], names[::2]):
        leaves = [["operation", "regex", f"^{n}$"] for n in chosen]
        tree = leaves[0] if len(leaves) == 1 else {"OR": leaves}
        expected = [i for i, one in enumerate(alone) if one.filter_events(tree, 0)]
        assert 0 < len(expected) < 8
        assert reader.filter_events(tree, 0) == expected
        assert reader.filter_events({"NOT": tree}, 0) == [i for i in range(8) if i not in expected]


def test_batch_and_filter_differ_where_meant(small):
    rec = small.read_events_batch([1, 4, 5], ["category", "path", "operation"], 0)
    assert rec[0]["category"] == "Write"
    assert rec[1]["path"] == "10.0.0.5:49712 -> example.com:https"
    assert rec[2]["operation"] == "StartDevice"


def test_regex_engine(open_capture):
    names = ["C:\\Windows\\System32\\kernel32.DLL", "line\nbreak", "a\rb", "ABC"]
    reader = open_capture(Capture(events=[Event(event_class=3, operation=20, details=fs_details(n))
                                          for n in names]))
    assert reader.filter_events(["path", "regex", r"\\system32\\.*\.dll$"], 0) == [0]
    assert reader.filter_events(["path", "regex", "e.b"], 0) == []          # "." stops at LF
    assert reader.filter_events(["path", "regex", "a.b"], 0) == []          # and at CR
    assert reader.filter_events(["path", "regex", r"\u0041[b]"], 0) == [3]  # ECMAScript \u escapes
    assert reader.filter_events(["path", "regex", "^break"], 0) == []       # no multi-line mode
    assert reader.filter_events(["path", "regex", "[^]"], 0) == [0, 1, 2, 3]


def test_regex_errors(open_capture):
    reader = open_capture(Capture(events=[Event(event_class=3, operation=20,
                                                details=fs_details("a" * 30000))]))
    with pytest.raises(RuntimeError, match="offset 2"):
        reader.filter_events(["path", "regex", "(["], 0)
    with pytest.raises(RuntimeError, match="missing terminating"):
        reader.filter_events(["process_name", "regex", "["], 0)
    with pytest.raises(RuntimeError, match="too costly"):
        reader.filter_events(["path", "regex", "(a+)+[^a]"], 0)
    # A long text with a pattern that overflows recursive matchers is fine.
    assert reader.filter_events(["path", "regex", "(a|b)*c"], 0) == []


def test_process_masks(open_capture):
    events = [Event(process_index=i) for i in (0, 1, 0xFFFFFFFF, 7)]
    sparse = open_capture(Capture(processes=[Process(0, pid=10), Process(1, pid=11),
                                             Process(0xFFFFFFFF, pid=12, process_name="far")],
                                  events=events), "sparse.pml")
    assert sparse.filter_events(["pid", ">=", 11], 0) == [1, 2]
    assert sparse.filter_events(["process_name", "regex", "far"], 0) == [2]
    assert sparse.filter_events({"NOT": ["pid", "==", 10]}, 0) == [1, 2, 3]
    # Without a process table every process condition holds.
    none = open_capture(Capture(events=events), "none.pml")
    assert none.filter_events(["pid", "==", 12345], 0) == [0, 1, 2, 3]
    # process_index is the record's own, table or not; a set of them (an OR
    # of ==) is one look-up, compact or sparse.
    for reader in (sparse, none):
        assert reader.filter_events(["process_index", ">=", 7], 0) == [2, 3]
        assert reader.filter_events({"OR": [["process_index", "==", i] for i in (7, 0xFFFFFFFF)]}, 0) == [2, 3]
        assert reader.filter_events({"OR": [["process_index", "==", i] for i in (0, 7, 7)]}, 0) == [0, 3]
        assert reader.filter_events({"NOT": {"OR": [["process_index", "==", i] for i in (0, 5)]}}, 0) == [1, 2, 3]


# ---- narrowing and the scan -----------------------------------------------------------

@pytest.mark.parametrize("tree, expected", [
    ({"AND": [["event_index", ">=", 2], ["event_index", "<=", 4]]}, [2, 3, 4]),
    (["event_index", "==", 5], [5]),
    (["event_index", "==", 6], []),
    (["event_index", "!=", 5], [0, 1, 2, 3, 4]),
    ({"OR": [["event_index", "==", 1], ["event_index", "==", 3]]}, [1, 3]),
    (["event_index", ">=", -1], []),
    (["event_index", "<=", -1], []),
    (["event_index", "<=", 2**63 - 1], [0, 1, 2, 3, 4, 5]),
    (["event_index", "==", 2**63 - 1], []),
    ({"AND": [["timestamp", ">=", "2024-01-15T10:30:46"],
              ["timestamp", "<=", "2024-01-15T10:30:48"]]}, [1, 2, 3]),
    (["timestamp", ">=", "2024-01-15T10:31:00"], []),
    ({"AND": [["timestamp", "<=", "2024-01-15T10:30:46"], {"NOT": ["event_index", "==", 0]}]}, [1]),
])
def test_narrowing(small, tree, expected):
    assert small.filter_events(tree, 0) == expected


def test_invalid_offsets_never_match(open_capture):
    cap = Capture(events=[Event(tid=1), Event(tid=1), Event(tid=1)])
    cap.build()
    cap.offset_entries = [cap.layout.event_offsets[0], 2**33 - 1, cap.layout.size - 51]
    reader = open_capture(cap)
    assert reader.filter_events(["tid", "==", 1], 0) == [0]
    assert reader.filter_events({"NOT": ["tid", "==", 1]}, 0) == []
    assert reader.filter_events(["timestamp", ">=", "1980-01-01T00:00:00"], 0) == []


@pytest.fixture(scope="module")
def big_path(tmp_path_factory):
    """450,000 events: enough for the scan to split across threads."""
    n = 450_000
    path = tmp_path_factory.mktemp("big") / "big.pml"
    Capture(processes=[Process(i, pid=100 + i) for i in range(4)],
            events=[Event(process_index=i % 4, tid=i % 7, timestamp=T0 + i, event_class=3,
                          operation=20 + i % 5, details=fs_details(f"C:\\dir\\file{i % 1000}.txt"))
                    for i in range(n)]).write(path)
    return str(path)


@pytest.fixture(scope="module")
def big(big_path):
    reader = VarnellReaderCore(big_path)
    yield reader
    reader.close()


@pytest.mark.parametrize("tree", [
    ["tid", "==", 3],
    {"AND": [["pid", "==", 101], {"NOT": ["operation", "regex", "^ReadFile$"]}]},
    {"OR": [["operation", "regex", "write"], ["event_index", "<=", 1000]]},
])
def test_threaded_scan_equals_single(big, tree):
    single = big.filter_events(tree, 0, 1)
    assert single == sorted(set(single))
    for threads in (0, 2, 3, 100):
        assert big.filter_events(tree, 0, threads) == single


def test_close_waits_for_running_scans(big_path):
    # close() on one Python thread while another scans: the scan finishes on
    # the mapped file (close waits for it) or finds the reader closed; it
    # never reads unmapped bytes and never returns a partial result.
    tree = ["path", "regex", "(f|g)+ile9"]
    expected = VarnellReaderCore(big_path).filter_events(tree, 0, 1)
    assert expected
    outcomes = []
    for _ in range(5):
        reader = VarnellReaderCore(big_path)
        started = threading.Event()
        out = []

        def scan():
            started.set()
            out.append(reader.filter_events(tree, 0, 2))

        scanner = threading.Thread(target=scan)
        scanner.start()
        started.wait()
        time.sleep(0.002)
        reader.close()
        scanner.join()
        assert out[0] in (expected, [])
        assert reader.event_count == 0
        outcomes.append(out[0] == expected)
    assert any(outcomes)


def test_checked_conditions_across_windows(big_path):
    # process_index and pid say the same here, window by window.
    import varnell

    with varnell.open(big_path) as cap:
        native = cap.find("pid == 101 and tid == 3")
        assert len(native) > 10_000
        assert cap.find("process_index == 1 and tid == 3") == native
        assert cap.count("not process_index != 1 and tid in (3)") == len(native)
