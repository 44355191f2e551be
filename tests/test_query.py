"""The where language: grammar, quoting, value kinds, exact comparisons, errors
with positions, and what the translated filters select in a real capture."""
import datetime as dt
import struct

import pytest

import varnell
from varnell import QueryError, Ticks, compile_where, parse_where
from varnell.timezones import filetime_of_text
from varnell.testing import Capture, Event, Process, filetime, fs_details

NEVER = {"NOT": ["event_index", ">=", 0]}
A, B, C = ["pid", "==", 1], ["pid", "==", 2], ["pid", "==", 3]


def tree(expression, tz=0):
    return parse_where(expression).tree(tz)


@pytest.mark.parametrize("expression, expected", [
    ("pid == 1 and pid == 2 or pid == 3", {"OR": [{"AND": [A, B]}, C]}),
    ("pid == 1 or pid == 2 and pid == 3", {"OR": [A, {"AND": [B, C]}]}),
    ("not pid == 1 and pid == 2", {"AND": [{"NOT": A}, B]}),
    ("not (pid == 1 or pid == 2)", {"NOT": {"OR": [A, B]}}),
    ("pid == 1 and (pid == 2 or pid == 3)", {"AND": [A, {"OR": [B, C]}]}),
    ("pid == 1 and pid == 2 and pid == 3", {"AND": [A, B, C]}),
    ("pid==1 AND pid=2 Or NOT not pid == 3", {"OR": [{"AND": [A, B]}, {"NOT": {"NOT": C}}]}),
    ("((pid == 1))", A),
    ("  ", None),
])
def test_precedence_and_grouping(expression, expected):
    assert tree(expression) == expected


@pytest.mark.parametrize("expression, pattern", [
    # == on text: anchored, every regex syntax character escaped
    (r'path == "C:\Windows\win.ini"', r"^C:\\Windows\\win\.ini$"),
    (r'path == C:\Windows\win.ini', r"^C:\\Windows\\win\.ini$"),
    (r'path == "C:\\Windows"', r"^C:\\Windows$"),
    # single-quoted and r"..." texts are verbatim; their quote is written twice
    (r"""path == 'it''s (1+1)?'""", r"^it's \(1\+1\)\?$"),
    (r"""path ~ '^C:\\Windows\\System32\\'""", r"^C:\\Windows\\System32\\"),
    (r"""path ~ r"^C:\\Win\d" """, r"^C:\\Win\d"),
    ("path ~ R'\\\"x\"\\' ", '\\"x"\\'),
    ('path == r"say ""hi"""', r'^say "hi"$'),
    ("path == 'C:\\dir\\'", r"^C:\\dir\\$"),
    (r'path == "say \"hi\""', r'^say "hi"$'),
    (r'path == "a and b"', "^a and b$"),
    ("path == ''", "^$"),
    # names of letters, digits, _ and blanks stay as they are: the native exact-name shortcut
    ('operation == "Process Create"', "^Process Create$"),
    ("result == NAME_NOT_FOUND", "^NAME_NOT_FOUND$"),
    # ~ passes the pattern through; a backslash before anything else is kept
    (r'path ~ "\.dll$"', r"\.dll$"),
    (r"path ~ ^C:\\Win", r"^C:\\Win"),
    ('process_name ~ 4', "4"),
])
def test_text_values(expression, pattern):
    field = expression.split()[0]
    assert tree(expression) == [field, "regex", pattern]


def test_negated_text_operators():
    assert tree('result != SUCCESS') == {"NOT": ["result", "regex", "^SUCCESS$"]}
    assert tree('path !~ "tmp"') == {"NOT": ["path", "regex", "tmp"]}
    # aliases of the native vocabulary, quoted when they hold blanks
    assert tree('"Process Name" ~ x and ProcessName ~ y') == {
        "AND": [["process_name", "regex", "x"], ["process_name", "regex", "y"]]}


@pytest.mark.parametrize("expression, expected", [
    # strict comparisons become the inclusive ones, exactly
    ("pid < 5", ["pid", "<=", 4]),
    ("pid > 5", ["pid", ">=", 6]),
    ("pid <= 4.5", ["pid", "<=", 4]),
    ("pid >= 4.5", ["pid", ">=", 5]),
    ("pid < 4.5", ["pid", "<=", 4]),
    ("pid > 4.5", ["pid", ">=", 5]),
    ("pid == 4.5", NEVER),
    ("pid != 4.5", None),
    ("pid != 4", {"NOT": ["pid", "==", 4]}),
    ("tid == 0x1F", ["tid", "==", 31]),
    ("session >= 1e1", ["session", ">=", 10]),
    # bounds past what the field can hold fold to always / never
    ("pid >= -3", None),
    ("pid < 0", NEVER),
    ("pid <= 4294967295", None),
    ("pid > 4294967295", NEVER),
    ("pid < 0 or pid == 7", ["pid", "==", 7]),
    ("pid < 0 and pid == 7", NEVER),
    ("not pid < 0", None),
    ("event_class == 'File System'", ["event_class", "==", 3]),
    ("event_class != registry", {"NOT": ["event_class", "==", 2]}),
    ("event_class > Process", ["event_class", ">=", 2]),
    ("authentication_id == 0:3e7", ["authentication_id", "==", 999]),
    ("authentication_id == 999", ["authentication_id", "==", 999]),
    ("authentication_id > 1:0", ["authentication_id", ">=", 0x100000001]),
    ("authentication_id == ffffffff:ffffffff", ["authentication_id", "==", 2**64 - 1]),
    # durations in seconds, handed over as ticks, exactly
    ("duration >= 0.5", ["duration", ">=", Ticks(5_000_000)]),
    ("duration > 0.5", ["duration", ">=", Ticks(5_000_001)]),
    ("duration < 0.0000021", ["duration", "<=", Ticks(20)]),
    ("duration == 0.00000005", NEVER),
    ("duration > 2", ["duration", ">=", Ticks(20_000_001)]),
    ("virtualized == true", ["virtualized", "==", True]),
    ("is_64_bit == 0", ["is_64_bit", "==", False]),
    ("virtualized != TRUE", {"NOT": ["virtualized", "==", True]}),
])
def test_numeric_values(expression, expected):
    assert tree(expression) == expected


@pytest.mark.parametrize("expression, tz, expected", [
    ("timestamp >= 2024-01-15T10:30:45", 0, [">=", "2024-01-15T10:30:45.0000000"]),
    ("timestamp >= '2024-01-15 10:30:45.1234567'", 0, [">=", "2024-01-15T10:30:45.1234567"]),
    ("timestamp > 2024-01-15T10:30:45.1234567", 0, [">=", "2024-01-15T10:30:45.1234568"]),
    ("timestamp < 2024-01-15T10:30:45", 0, ["<=", "2024-01-15T10:30:44.9999999"]),
    ("timestamp <= 2024-01-15", 0, ["<=", "2024-01-15T00:00:00.0000000"]),
    ("timestamp <= 2024-01-15T10:30", 0, ["<=", "2024-01-15T10:30:00.0000000"]),
    # finer than a tick: the tick it falls in is excluded from >= and included in <=
    ("timestamp >= 2024-01-15T10:30:45.12345671", 0, [">=", "2024-01-15T10:30:45.1234568"]),
    ("timestamp <= 2024-01-15T10:30:45.12345679", 0, ["<=", "2024-01-15T10:30:45.1234567"]),
    # no designator: read at the call's zone
    ("timestamp >= 2024-01-15T10:30:45", 3600, [">=", "2024-01-15T10:30:45.0000000"]),
    # a designator names the zone of the text
    ("timestamp >= 2024-01-15T10:30:45Z", 3600, [">=", "2024-01-15T11:30:45.0000000"]),
    ("timestamp >= 2024-01-15T10:30:45-05:00", 0, [">=", "2024-01-15T15:30:45.0000000"]),
    ("timestamp >= '2024-01-15T10:30:45+0530'", -3600, [">=", "2024-01-15T04:00:45.0000000"]),
])
def test_timestamp_values(expression, tz, expected):
    op, text = expected   # the time the leaf holds, as shown at the call's zone
    assert tree(expression, tz) == ["timestamp", op, Ticks(int(filetime_of_text(text, tz)))]


def test_datetimes_in_native_trees():
    naive = dt.datetime(2024, 1, 15, 10, 30, 45, 123456)
    aware = dt.datetime(2024, 1, 15, 10, 30, 45, tzinfo=dt.timezone.utc)
    given = {"AND": [["timestamp", ">=", naive], ("timestamp", "<=", aware), ["pid", "==", 4]]}
    assert compile_where(given, 3600) == {"AND": [
        ["timestamp", ">=", Ticks(int(filetime_of_text("2024-01-15T10:30:45.123456", 3600)))],  # wall time at the call's zone
        ["timestamp", "<=", Ticks(int(filetime_of_text("2024-01-15T10:30:45Z", 0)))],           # an instant
        ["pid", "==", 4]]}
    assert given["AND"][0][2] is naive   # the caller's tree is not changed


@pytest.mark.parametrize("expression, column, message", [
    ("pid ==", 7, "expected a value after '==', found end of expression"),
    ("pid == 4 and", 13, "expected a field name, 'not' or '(', found end of expression"),
    ("pid 4", 5, "expected an operator (==, !=, <, <=, >, >=, ~, !~, in, contains) after 'pid', "
                 "found '4'"),
    ("(pid == 4", 10, "expected 'and', 'or' or ')' to close the '(' at column 1, found end"),
    ("pid == 4)", 9, "unexpected ')'"),
    ("pid == 4 pid == 5", 10, "expected 'and', 'or' or the end of the expression, found 'pid'"),
    ('path == "C:\\x', 9, "this quoted text is never closed"),
    ("pid ! 4", 5, "unexpected '!'"),
    ("pid == and", 8, "found 'and' (quote it to use it as text)"),
    ("proces_name ~ x", 1, "unknown field 'proces_name' (did you mean 'process_name'?)"),
    ("pid ~ 4", 1, "'~' needs a text field; 'pid' holds numbers"),
    ("path >= a", 1, "'>=' does not apply to the text field 'path'"),
    ("pid == abc", 8, "'pid' takes a whole number, not 'abc'"),
    ("pid == 0x", 8, "'pid' takes a whole number"),
    ("duration > 1s", 12, "'duration' takes a number of seconds"),
    ("event_class == disk", 16, "'event_class' takes an event class"),
    ("virtualized == maybe", 16, "'virtualized' is true or false"),
    ("virtualized < true", 1, "'<' does not apply to the flag 'virtualized'"),
    ("timestamp > yesterday", 13, "is not a date and time"),
    ("timestamp > 2024-02-30", 13, "is not a valid date and time"),
    ("timestamp > 2024-02-03T10:00+25:00", 13, "more than a day away from UTC"),
    ("pid == 1 and " * 30 + "(" * 101 + "pid == 1" + ")" * 101, 13 * 30 + 101, "nests more than 100"),
])
def test_errors_name_the_column(expression, column, message):
    with pytest.raises(QueryError) as info:
        tree(expression)
    err = info.value
    assert isinstance(err, ValueError)
    assert err.position == column
    assert message in err.message
    assert str(err).endswith(f"(column {column})")
    assert err.pointer().splitlines()[1] == " " * (column - 1) + "^"


def test_where_of_the_wrong_type():
    with pytest.raises(QueryError, match="not int"):
        compile_where(42)
    with pytest.raises(QueryError, match="nests more than"):
        deep = ["pid", "==", 1]
        for _ in range(150):
            deep = {"NOT": deep}
        compile_where(deep)


# ---- what the filters select --------------------------------------------------

T0 = filetime(2024, 1, 15, 10, 30, 45)


@pytest.fixture
def cap(tmp_path):
    """Events whose durations and times sit on awkward ticks: 21 and 42 ticks
    are values a double-based reading truncates to one tick less."""
    procs = [Process(1, pid=4, process_name="System"),
             Process(2, pid=716, process_name="svchost.exe", virtualized=2),
             Process(3, pid=5128, process_name="notepad.exe", virtualized=1)]
    events = [
        Event(process_index=2, event_class=2, operation=0, timestamp=T0, duration=21,       # RegOpenKey
              details=struct.pack("<H", 0x8000 | 4) + bytes(6) + b"HKLM"),
        Event(process_index=3, event_class=3, operation=20, timestamp=T0 + 1, duration=42,  # CreateFile
              result=0xC0000034, details=fs_details("C:\\notes.txt")),
        Event(process_index=3, event_class=3, operation=20, timestamp=T0 + 2, duration=5_000_000,
              details=fs_details("C:\\notesXtxt")),
        Event(process_index=1, event_class=1, operation=0, timestamp=T0 + 10_000_000,       # Process Defined
              duration=5_000_001),
    ]
    path = Capture(processes=procs, events=events).write(tmp_path / "q.pml")
    with varnell.open(path) as capture:
        yield capture


@pytest.mark.parametrize("expression, expected", [
    ("duration == 0.0000021", [0]),
    ("duration == 0.0000042", [1]),
    ("duration > 0.0000021 and duration < 0.5", [1]),
    ("duration >= 0.5", [2, 3]),
    ("duration > 0.5", [3]),
    ("timestamp > 2024-01-15T10:30:45", [1, 2, 3]),
    ("timestamp < 2024-01-15T10:30:45.0000002", [0, 1]),
    ("timestamp == 2024-01-15T10:30:45.0000001", [1]),
    ("timestamp >= 2024-01-15T11:30:46+01:00", [3]),
    # exact names: whole text, any case, regex characters taken literally
    ("operation == createfile", [1, 2]),
    ("operation == Create", []),
    ("operation ~ Create", [1, 2]),
    ('path == "C:\\notes.txt"', [1]),
    ("path ~ notes.txt", [1, 2]),
    ("result == 'NAME NOT FOUND'", [1]),
    ("result != SUCCESS", [1]),
    ("process_name == SVCHOST.EXE or pid < 5", [0, 3]),
    ("not (pid > 4 and pid < 5128)", [1, 2, 3]),
    ("event_class == 'file system' and not path ~ notesx", [1]),
    ("virtualized == true", [1, 2]),
    ("virtualized != false", [0, 1, 2]),     # svchost's "n/a" is neither
    ("pid < 0 or pid > 5128", []),
])
def test_filters_select(cap, expression, expected):
    assert cap.find(expression) == expected
    assert cap.count(expression) == len(expected)


def test_timestamps_follow_the_zone(cap):
    assert cap.find("timestamp >= 2024-01-15T11:30:46", tz="+01:00") == [3]
    assert cap.find("timestamp >= 2024-01-15T11:30:46") == []
    when = dt.datetime(2024, 1, 15, 10, 30, 46, tzinfo=dt.timezone.utc)
    assert cap.find(["timestamp", ">=", when], tz=-18000) == [3]


def test_native_failures_become_query_errors(cap):
    with pytest.raises(QueryError) as info:
        cap.find('pid == 4 and path ~ "(unclosed"')
    assert info.value.position == 14
    assert "missing closing parenthesis" in str(info.value)
    with pytest.raises(QueryError, match="Unknown field: 'nope'"):
        cap.find(["nope", "==", 1])
    with pytest.raises(QueryError, match="Unknown filter key"):
        cap.find({"XOR": [A, B]})
