"""Conditions the native filter cannot test (detail members, stack traces),
and process_index: what they select alone and mixed with native conditions under
and, or and not, on every reading path; and lists, contains and raw texts."""
import pytest

import varnell
from varnell import QueryError, parse_where
from varnell.cli import main
from varnell.testing import (Capture, Event, Process, fs_details, fs_io, process_create_details,
                             profiling_details)

FS, PROCESS, PROFILING = 3, 1, 4
READ_FILE, WRITE_FILE, PROCESS_CREATE = 23, 24, 1
A1, A2, A3 = 0x7FFE_0000_1000, 0x7FFE_0000_2000, 0x7FF8_1234_0000


def rw(op, path, offset, process_index=3, stack=()):
    return Event(process_index=process_index, event_class=FS, operation=op, stacktrace=stack,
                 details=fs_details(path, io=fs_io("read_write", offset=offset, length=512)))


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    procs = [Process(1, pid=4, process_name="System"),
             Process(2, pid=716, process_name="svchost.exe"),
             Process(3, pid=5128, process_name="notepad.exe")]
    events = [
        rw(READ_FILE, "C:\\Windows\\System32\\drivers\\etc\\hosts", 32768, stack=[A1, A2]),   # 0
        rw(WRITE_FILE, "C:\\Windows\\win.ini", 4096),                                       # 1
        Event(process_index=2, event_class=PROCESS, operation=PROCESS_CREATE, stacktrace=[A3],
              details=process_create_details(5128, "C:\\notepad.exe", "notepad C:\\a b.txt")),  # 2
        Event(process_index=1, event_class=PROFILING, operation=0,
              details=profiling_details(156250, 93750, 24 << 20, 8 << 20)),                  # 3
        rw(READ_FILE, "C:\\Users\\ana\\Offset.txt", 0x8000, process_index=2),               # 4
        Event(process_index=9, event_class=FS, operation=READ_FILE),                        # 5: no process, no detail
    ]
    return str(Capture(processes=procs, events=events).write(tmp_path_factory.mktemp("c") / "c.pml"))


@pytest.fixture
def cap(path):
    with varnell.open(path) as capture:
        yield capture


@pytest.mark.parametrize("expression, expected", [
    # detail members: numbers as numbers whatever their form ("32768", 5128, "0.0156250 seconds")
    ("detail.Offset == 32768", [0, 4]),
    ("detail.offset == 0x8000", [0, 4]),
    ("detail.Offset >= 4096 and detail.Offset < 32768", [1]),
    ("detail.PID == 5128.0", [2]),
    ('detail."User Time" > 0.015', [3]),
    ("'detail.User Time' <= 0.015", []),
    # texts: whole text ignoring case, contains, regular expressions, lists
    ("detail.'command line' == 'NOTEPAD C:\\A B.TXT'", [2]),
    ('detail."Command line" contains "C:\\A B"', [2]),
    ('detail."Command line" ~ r"^notepad C:\\\\a"', [2]),
    ("detail.PID ~ '^51'", [2]),
    ("detail.Offset in (4096, 1, '32768')", [0, 1, 4]),
    # negations hold where the member is missing
    ("detail.Offset != 32768", [1, 2, 3, 5]),
    ("not detail.Offset in (32768, 4096)", [2, 3, 5]),
    ("detail.PID !~ 5", [0, 1, 3, 4, 5]),
    # mixed with native conditions under and / or / not
    ("detail.Offset == 32768 and process_name == notepad.exe", [0]),
    ("detail.Offset == 4096 or pid == 716", [1, 2, 4]),
    ("not (detail.Offset == 32768 or event_class == Process)", [1, 3, 5]),
    ("(pid == 5128 or pid == 4) and not detail.Length == 512", [3]),
    ("pid == 4 and process_index == 1", [3]),
    # process_index, numbers exactly, also for events whose process is not in the table
    ("process_index == 9", [5]),
    # a set of indices, as a behaviour's process tree asks: duplicates and
    # indices no event has are harmless, one beyond 32 bits matches nothing
    ("process_index in (9, 2, 2, 77, 4294967296)", [2, 4, 5]),
    ("not process_index in (3, 9) and event_class == 'File System'", [4]),
    ("process_index in (1, 2) or detail.Offset == 4096", [1, 2, 3, 4]),
    ("process_index > 2", [0, 1, 5]),
    ("process_index < 0 or process_index == 2.5", []),
    ("not process_index <= 2", [0, 1, 5]),
    # stack traces: a frame at an address, or a frame's 0x... text
    (f"stacktrace == {A2}", [0]),
    (f"stacktrace in (0x{A3:x}, 1)", [2]),
    ("stacktrace contains 0x7FFE", [0]),
    ("stacktrace contains 12340", [2]),
    ("stacktrace ~ '^0x7ff8'", [2]),
    (f"stacktrace != 0x{A1:x} and event_class == 'File System'", [1, 4, 5]),
])
def test_checked_conditions_select(cap, expression, expected):
    assert cap.find(expression) == expected
    assert cap.count(expression) == len(expected)
    assert [e["event_index"] for e in cap.events(expression, "pid", batch_size=2)] == expected


@pytest.mark.parametrize("expression, expected", [
    ("process_name in (System, 'SVCHOST.EXE')", [2, 3, 4]),
    ("pid not in (4, 716)", [0, 1, 5]),   # 5: no process, so no pid
    ("event_class in (Process, 4)", [2, 3]),
    ("path contains '\\system32\\'", [0]),
    ("path contains .ini", [1]),
    ("path not contains windows", [2, 3, 4, 5]),
    # a verbatim pattern: one backslash of the path is two in the pattern
    (r"path ~ '^C:\\Windows\\System32\\'", [0]),
    (r'path ~ r"^c:\\windows\\w"', [1]),
    # double quotes as before: "\\" is one backslash, so this is \W, not a backslash
    (r'path ~ "^C:\\Windows"', []),
    ("detail ~ '\"Offset\": \"32768\"'", [0, 4]),
])
def test_lists_contains_and_raw_texts(cap, expression, expected):
    assert cap.find(expression) == expected


def test_narrowing_reaches_the_native_filter():
    """The native tree implies every member test and is exact elsewhere."""
    tree, check = parse_where("pid in (4, 716) and detail.Offset == 1 and "
                              "path contains 'a.b'").plan(0)
    assert tree == {"AND": [{"OR": [["pid", "==", 4], ["pid", "==", 716]]},
                            ["path", "regex", r"a\.b"],
                            ["detail", "regex", '"Offset": ']]}
    assert check.fields == ["detail"]
    # A text compared whole or looked for narrows to that text as the JSON holds it.
    assert parse_where("""detail.Type in (REG_SZ, 'a"b\\c')""").plan(0)[0] == {"OR": [
        ["detail", "regex", '"Type": "REG_SZ"'], ["detail", "regex", r'"Type": "a\\"b\\\\c"']]}
    assert parse_where("detail.Data contains 'C:\\'").plan(0)[0] == {"AND": [
        ["detail", "regex", '"Data": '], ["detail", "regex", r"C:\\\\"]]}
    # Negated, a member test cannot narrow: the native part must keep every event.
    assert parse_where("not detail.Offset == 1").plan(0)[0] is None
    assert parse_where("pid == 4 or not stacktrace contains 0x1").plan(0)[0] is None
    assert parse_where("pid in (1, 2)").plan(0)[1] is None


def test_the_native_tree_alone_refuses_checked_conditions():
    with pytest.raises(QueryError) as info:
        varnell.compile_where("pid == 4 and detail.Offset == 1")
    assert info.value.position == 14 and "ask a Capture" in info.value.message


@pytest.mark.parametrize("expression, column, message", [
    ("pid in 4", 8, "expected '(' and a list of values after 'in', found '4'"),
    ("pid in ()", 8, "expected a value in the list of 'in'"),
    ("pid in (1 2)", 11, "expected ',' or ')' in the list of 'in', found '2'"),
    ("pid in (1,,2)", 11, "expected a value in the list of 'in', found ','"),
    ("pid in (1,", 11, "expected a value in the list of 'in', found end of expression"),
    ("pid in (1, x)", 12, "'pid' takes a whole number, not 'x'"),
    ("pid contains 4", 1, "'contains' needs a text field; 'pid' holds numbers"),
    ("detail. == 4", 1, "expected the name of a detail member after 'detail.'"),
    ("detail.Offset > big", 17, "'>' compares numbers; 'big' is not one"),
    ("detail.Offset ~ '('", 1, "missing closing parenthesis"),
    ("process_index ~ 1", 1, "'~' needs a text field; 'process_index' holds numbers"),
    ("stacktrace < 5", 1, "'<' does not apply to 'stacktrace'"),
    ("stacktrace == main", 15, "'stacktrace' takes an address such as 0x7ffe0000, not 'main'"),
    ("detale.Offset == 4", 1, "unknown field 'detale.Offset'"),
    ("path == 'open", 9, "this quoted text is never closed"),
    ("path == 'it\\'s'", 15, "never closed ('...' texts are verbatim, a backslash included: "
                             "write '' for a ' inside one)"),
])
def test_errors(expression, column, message):
    with pytest.raises(QueryError) as info:
        parse_where(expression).plan(0)
    assert info.value.position == column
    assert message in info.value.message


def test_checked_conditions_in_exports_and_the_cli(capsys, path, tmp_path):
    out = tmp_path / "members.csv"
    assert main(["export", path, str(out), "-q", "-f", "pid,path",
                 "-w", "detail.Offset == 32768 or stacktrace contains 0x7ff8"]) == 0
    assert [line.split(",")[0] for line in out.read_text().splitlines()] == [
        "event_index", "0", "2", "4"]
    assert main(["events", path, "--format", "csv", "-f", "pid", "-w",
                 r"""detail."Command line" contains 'C:\a' and process_index == 2"""]) == 0
    assert capsys.readouterr().out.splitlines() == ["event_index,pid", "2,716"]
    assert main(["events", path, "-w", "detail.Offset > x"]) == 2
    assert "'>' compares numbers; 'x' is not one (column 17)" in capsys.readouterr().err


def test_unreadable_events_are_passed_over(tmp_path):
    capture = Capture(events=[Event(tid=1, event_class=3) for _ in range(3)])
    capture.build()
    capture.offset_entries = [capture.layout.event_offsets[0], 2**33 - 1, capture.layout.size - 51]
    with varnell.open(capture.write(tmp_path / "bad.pml")) as cap, \
            pytest.warns(varnell.DamagedEventWarning):
        assert cap.find("not detail.Offset == 1") == [0]
        assert cap.count("process_index == 0") == 1
