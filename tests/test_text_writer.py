"""The native text writer: Arrow batches as CSV, JSON Lines and table cells."""

import csv
import io
import json
import random
from concurrent.futures import ThreadPoolExecutor
from decimal import Decimal

import pyarrow as pa
import pytest

from varnell.core.native import TextWriter as _TextWriter

TS = pa.timestamp("ns", tz="UTC")
T0 = 1_709_647_200 * 10**9 + 1_234_567_00  # 2024-03-05T14:00:00.1234567Z


def render(fmt, columns, **options):
    """The rendered text of a batch made of ``columns`` (name: array)."""
    return _TextWriter(fmt, **options).render(pa.record_batch(columns)).decode()


def cell(fmt, array, **options):
    """One value rendered after a leading column, as its cell's text."""
    text = render(fmt, {"k": pa.array([0], pa.int8()), "v": array}, **options)
    if fmt == "jsonl":
        assert text.startswith('{"k":0,"v":') and text.endswith("}\n"), text
        return text[len('{"k":0,"v":'):-2]
    sep, end = (",", "\n") if fmt == "csv" else ("\x1f", "\x1e")
    assert text.startswith("0" + sep) and text.endswith(end), text
    return text[2:-1]


def invalid_utf8(raw: bytes) -> pa.Array:
    """A string array holding bytes that are not UTF-8 (Arrow does not check)."""
    offsets = pa.py_buffer(bytes(memoryview(pa.array([0, len(raw)], pa.int32()).buffers()[1])))
    return pa.Array.from_buffers(pa.string(), 1, [None, offsets, pa.py_buffer(raw)])


# (array of one value, tz offset, CSV and cells text, JSON text)
VALUES = [
    (pa.array([-5], pa.int8()), 0, "-5", "-5"),
    (pa.array([2**64 - 1], pa.uint64()), 0, "18446744073709551615", "18446744073709551615"),
    (pa.array([None], pa.int32()), 0, "", "null"),
    (pa.array([None], pa.null()), 0, "", "null"),
    (pa.array([True]), 0, "true", "true"),
    (pa.array([False]), 0, "false", "false"),
    (pa.array([0.1]), 0, "0.1", "0.1"),
    (pa.array([0.1], pa.float32()), 0, "0.1", "0.1"),
    (pa.array([1e20]), 0, "1e+20", "1e+20"),
    (pa.array([float("nan")]), 0, "", "null"),
    (pa.array([float("-inf")]), 0, "", "null"),
    (pa.array(["x"], pa.large_string()), 0, "x", '"x"'),
    (pa.array(["a longer text than twelve bytes"], pa.string_view()), 0,
     "a longer text than twelve bytes", '"a longer text than twelve bytes"'),
    # times: exact to the tick, at the writer's offset
    (pa.array([T0], TS), 0, "2024-03-05T14:00:00.1234567Z", '"2024-03-05T14:00:00.1234567Z"'),
    (pa.array([T0], TS), 19800, "2024-03-05T19:30:00.1234567+05:30", '"2024-03-05T19:30:00.1234567+05:30"'),
    (pa.array([T0], TS), -14 * 3600, "2024-03-05T00:00:00.1234567-14:00", '"2024-03-05T00:00:00.1234567-14:00"'),
    (pa.array([T0], TS), -(15 * 3600 + 15), "2024-03-04T22:59:45.1234567-15:00:15",
     '"2024-03-04T22:59:45.1234567-15:00:15"'),
    (pa.array([T0], pa.timestamp("ns", tz="Europe/Paris")), 0, "2024-03-05T14:00:00.1234567Z",
     '"2024-03-05T14:00:00.1234567Z"'),
    (pa.array([T0], pa.timestamp("ns")), 3600, "2024-03-05T14:00:00.1234567",  # naive: wall time
     '"2024-03-05T14:00:00.1234567"'),
    (pa.array([149], TS), 0, "1970-01-01T00:00:00.0000001Z", '"1970-01-01T00:00:00.0000001Z"'),
    (pa.array([-1], TS), 0, "1969-12-31T23:59:59.9999999Z", '"1969-12-31T23:59:59.9999999Z"'),
    (pa.array([-1], TS), 3600, "1970-01-01T00:59:59.9999999+01:00", '"1970-01-01T00:59:59.9999999+01:00"'),
    (pa.array([-(2**63)], TS), 0, "1677-09-21T00:12:43.1452241Z", '"1677-09-21T00:12:43.1452241Z"'),
    (pa.array([2**63 - 1], TS), 0, "2262-04-11T23:47:16.8547758Z", '"2262-04-11T23:47:16.8547758Z"'),
    (pa.array([-1], pa.timestamp("us", tz="UTC")), 0, "1969-12-31T23:59:59.9999990Z",
     '"1969-12-31T23:59:59.9999990Z"'),
    (pa.array([-1], pa.timestamp("ms", tz="UTC")), 0, "1969-12-31T23:59:59.9990000Z",
     '"1969-12-31T23:59:59.9990000Z"'),
    (pa.array([10**10], pa.timestamp("s", tz="UTC")), 0, "2286-11-20T17:46:40.0000000Z",
     '"2286-11-20T17:46:40.0000000Z"'),
    (pa.array([-(10**12)], pa.timestamp("s")), 0, "-29719-04-05T22:13:20.0000000",
     '"-29719-04-05T22:13:20.0000000"'),
    (pa.array([None], TS), 0, "", "null"),
    # durations: seconds to the tick, floored
    (pa.array([1_500_000_000], pa.duration("ns")), 0, "1.5000000", "1.5000000"),
    (pa.array([100], pa.duration("ns")), 0, "0.0000001", "0.0000001"),
    (pa.array([-500_000_000], pa.duration("ns")), 0, "-0.5000000", "-0.5000000"),
    (pa.array([-150], pa.duration("ns")), 0, "-0.0000002", "-0.0000002"),
    (pa.array([3], pa.duration("s")), 0, "3.0000000", "3.0000000"),
    (pa.array([1], pa.duration("ms")), 0, "0.0010000", "0.0010000"),
    (pa.array([-1], pa.duration("us")), 0, "-0.0000010", "-0.0000010"),
    (pa.array([2**63 - 1], pa.duration("s")), 0, "9223372036854775807.0000000", "9223372036854775807.0000000"),
    # decimals: exact
    (pa.array([Decimal("123.45")], pa.decimal128(10, 2)), 0, "123.45", "123.45"),
    (pa.array([Decimal("-0.05")], pa.decimal128(10, 2)), 0, "-0.05", "-0.05"),
    (pa.array([Decimal("0.000")], pa.decimal128(5, 3)), 0, "0.000", "0.000"),
    (pa.array([Decimal("42")], pa.decimal128(5, 0)), 0, "42", "42"),
    (pa.array([Decimal("-" + "9" * 38)], pa.decimal128(38, 0)), 0, "-" + "9" * 38, "-" + "9" * 38),
    (pa.array([Decimal("0." + "1" * 37)], pa.decimal128(38, 37)), 0, "0." + "1" * 37, "0." + "1" * 37),
    # dictionaries: any index type, null indices and null entries
    (pa.DictionaryArray.from_arrays(pa.array([1], pa.int8()), pa.array(["a", "b,c"])), 0, '"b,c"', '"b,c"'),
    (pa.DictionaryArray.from_arrays(pa.array([0], pa.uint64()), pa.array(["x"], pa.large_string())), 0,
     "x", '"x"'),
    (pa.DictionaryArray.from_arrays(pa.array([None], pa.int32()), pa.array(["x"])), 0, "", "null"),
    (pa.DictionaryArray.from_arrays(pa.array([1], pa.int32()), pa.array(["x", None])), 0, "", "null"),
    (pa.DictionaryArray.from_arrays(pa.array([0], pa.int8()), pa.array(["skip", "x"]).slice(1)), 0, "x", '"x"'),
    # lists: addresses and named frames
    (pa.array([[1, 0xFFFFF80012345678]], pa.list_(pa.uint64())), 0, "0x1 0xfffff80012345678",
     f"[1,{0xFFFFF80012345678}]"),
    (pa.array([[]], pa.large_list(pa.uint64())), 0, "", "[]"),
    (pa.array([None], pa.large_list(pa.uint64())), 0, "", "null"),
    (pa.array([[7, None]], pa.list_(pa.int64())), 0, "0x7 ", "[7,null]"),
    (pa.array([["ntdll.dll!Wait", "x,y"]], pa.large_list(pa.string())), 0, '"ntdll.dll!Wait\nx,y"',
     '["ntdll.dll!Wait","x,y"]'),
    (pa.array([[None, "a"]], pa.list_(pa.large_string())), 0, '"\na"', '[null,"a"]'),
    (pa.ListArray.from_arrays(pa.array([0, 2], pa.int32()), pa.array([9, 1, 2], pa.uint64()).slice(1)), 0,
     "0x1 0x2", "[1,2]"),
]


@pytest.mark.parametrize("array, tz, text, json_text", VALUES, ids=[str(v[0].type) for v in VALUES])
def test_values(array, tz, text, json_text):
    assert cell("csv", array, tz_offset_seconds=tz) == text
    # the same value at an offset into its array's buffers
    assert cell("csv", pa.concat_arrays([array, array]).slice(1), tz_offset_seconds=tz) == text
    assert cell("jsonl", array, tz_offset_seconds=tz) == json_text
    if text.startswith('"'):  # quoted only in CSV; frames between bars in a table
        text = text[1:-1].replace("\n", " | ")
    assert cell("cells", array, tz_offset_seconds=tz) == text


def test_rows_of_a_sliced_batch_with_a_repeated_dictionary():
    names = pa.array(["svchost.exe", "a,b", "svchost.exe", None, "a,b"]).dictionary_encode()
    batch = pa.record_batch({"i": pa.array([0, 1, 2, 3, 4], pa.uint32()), "name": names}).slice(1, 4)
    w = _TextWriter("csv")
    assert w.render(batch) == b'1,"a,b"\n2,svchost.exe\n3,\n4,"a,b"\n'
    assert _TextWriter("jsonl").render(batch).splitlines()[2] == b'{"i":3,"name":null}'
    assert w.render(batch.slice(0, 0)) == b""


def test_times_of_a_batch_across_days():
    day = 86_400 * 10**9
    times = pa.array([day - 100, day, None, day - 1, 2 * day + 100, -day], TS)
    assert render("csv", {"t": times}, tz_offset_seconds=-3600).split("\n") == [
        "1970-01-01T22:59:59.9999999-01:00", "1970-01-01T23:00:00.0000000-01:00", '""',
        "1970-01-01T22:59:59.9999999-01:00", "1970-01-02T23:00:00.0000001-01:00",
        "1969-12-30T23:00:00.0000000-01:00", ""]


def test_a_sliced_struct_array_with_null_rows():
    # Offsets and nulls at the struct's level rather than its children's.
    rows = pa.StructArray.from_arrays(
        [pa.array([0, 1, 2, 3, 4]), pa.array(list("abcde")).dictionary_encode()], names=["i", "d"],
        mask=pa.array([False, False, True, False, False]))
    assert _TextWriter("csv").render(rows.slice(1, 3)) == b"1,b\n,\n3,d\n"
    assert _TextWriter("jsonl").render(rows.slice(2, 1)) == b'{"i":null,"d":null}\n'


# ---- CSV ------------------------------------------------------------------------

@pytest.mark.parametrize("value, safe, unsafe", [
    ("plain", "plain", "plain"),
    ("a,b", '"a,b"', '"a,b"'),
    ('say "hi"', '"say ""hi"""', '"say ""hi"""'),
    ("two\nlines", '"two\nlines"', '"two\nlines"'),
    ("cr\r", '"cr\r"', '"cr\r"'),
    ("=SUM(A1:A9)", "'=SUM(A1:A9)", "=SUM(A1:A9)"),
    ("+1", "'+1", "+1"),
    ("-2+3", "'-2+3", "-2+3"),
    ("@cmd", "'@cmd", "@cmd"),
    ("\tx", "'\tx", "\tx"),
    ("\rx", "\"'\rx\"", '"\rx"'),
    ('=HYPERLINK("http://x","y")', '"\'=HYPERLINK(""http://x"",""y"")"', '"=HYPERLINK(""http://x"",""y"")"'),
    ("a=b", "a=b", "a=b"),
    ("", "", ""),
])
def test_csv_quoting_and_formulas(value, safe, unsafe):
    assert cell("csv", pa.array([value])) == safe
    assert cell("csv", pa.array([value]).dictionary_encode()) == safe
    assert cell("csv", pa.array([value]), csv_safe=False) == unsafe


def test_csv_header_and_untouched_numbers():
    assert _TextWriter("csv").header(["a", "b,c", "=x", 'q"']) == b'a,"b,c",\'=x,"q"""\n'
    assert _TextWriter("jsonl").header(["a"]) == b""
    assert _TextWriter("cells").header(["a"]) == b""
    # negative numbers and durations are values, not formulas
    batch = {"n": pa.array([-1]), "d": pa.array([-10**9], pa.duration("ns")), "f": pa.array([-0.5])}
    assert render("csv", batch) == "-1,-1.0000000,-0.5\n"


def test_csv_lone_empty_cell_is_not_a_blank_line():
    assert render("csv", {"v": pa.array(["", None, "x"])}) == '""\n""\n' + "x\n"


# ---- JSON Lines -------------------------------------------------------------------

@pytest.mark.parametrize("value, expected", [
    ('"\\', r'"\"\\"'),
    ("\b\f\n\r\t", r'"\b\f\n\r\t"'),
    ("\x00\x1b\x1f", r'"\u0000\u001b\u001f"'),
    ("\x7f", r'"\u007f"'),
    ("\u0080\u0085\u009b\u009f\u00a0", '"\\u0080\\u0085\\u009b\\u009f\u00a0"'),
    ("\u2028\u2029", r'"\u2028\u2029"'),
    ("é€😀/", '"é€😀/"'),
])
def test_json_string_escapes(value, expected):
    got = cell("jsonl", pa.array([value]))
    assert got == expected
    assert json.loads(got) == value


def test_invalid_utf8_is_kept_as_escapes():
    bad = b"a\xffb\xc3(\xed\xa0\x80"  # a stray byte, a cut sequence, a UTF-8 surrogate
    assert cell("jsonl", invalid_utf8(bad)) == r'"a\\xffb\\xc3(\\xed\\xa0\\x80"'
    assert cell("csv", invalid_utf8(bad)) == r"a\xffb\xc3(\xed\xa0\x80"
    assert cell("cells", invalid_utf8(bad)) == r"a\xffb\xc3(\xed\xa0\x80"
    assert json.loads(render("jsonl", {"v": invalid_utf8(bad)}))["v"] == r"a\xffb\xc3(\xed\xa0\x80"


@pytest.mark.parametrize("text, expected", [
    ('{"a":1,"b":[true,null,-1.5e3]}', '{"a":1,"b":[true,null,-1.5e3]}'),
    (' {"a":\n1}\r\n', ' {"a": 1}  '),  # breaks between tokens become blanks
    ('{"k":"x\x7f\u0085\u2028"}', '{"k":"x\\u007f\\u0085\\u2028"}'),
    ('{"k":"\\u001b\\ud83d\\ude00"}', '{"k":"\\u001b\\ud83d\\ude00"}'),
    ("", "null"),
    (None, "null"),
    ('{"a":', r'"{\"a\":"'),
    ('{"a":1} x', r'"{\"a\":1} x"'),
    ('{"a":1}{}', r'"{\"a\":1}{}"'),
    ('{"a":"\x01"}', r'"{\"a\":\"\u0001\"}"'),
    ('{"a":01}', r'"{\"a\":01}"'),
    ('{"a":1,}', r'"{\"a\":1,}"'),
    ("[1 2]", r'"[1 2]"'),
    ("NaN", r'"NaN"'),
    ('{"a":"\\x"}', r'"{\"a\":\"\\x\"}"'),
    ("[" * 100_000 + "]" * 100_000, "[" * 100_000 + "]" * 100_000),
    ("[" * 100_000, '"' + "[" * 100_000 + '"'),
])
def test_json_columns_raw_when_valid(text, expected):
    line = render("jsonl", {"detail": pa.array([text], pa.string())}, json_columns=["detail"])
    assert line == '{"detail":' + expected + "}\n"
    assert "\n" not in line[:-1]
    if len(line) < 1000:
        json.loads(line)


def test_json_columns_only_those_named():
    batch = {"detail": pa.array(['{"a":1}']), "path": pa.array(['{"a":1}']).dictionary_encode()}
    assert render("jsonl", batch, json_columns=["path"]) == '{"detail":"{\\"a\\":1}","path":{"a":1}}\n'


# ---- terminals ----------------------------------------------------------------------

HOSTILE = "\x1b[2J\x1b]0;pwned\x07evil.exe\u009b31m\x7f\x00"
SHOWN = r"\x1b[2J\x1b]0;pwned\x07evil.exe\x9b31m\x7f\x00"


def _no_controls(text, allowed=""):
    return not any((ord(ch) < 0x20 or 0x7F <= ord(ch) <= 0x9F) and ch not in allowed for ch in text)


def test_terminal_escaping():
    assert cell("csv", pa.array([HOSTILE]), terminal=True) == SHOWN
    assert cell("csv", pa.array(["a\tb\nc\rd"]), terminal=True) == '"a\tb\nc\\x0dd"'
    assert cell("csv", pa.array([HOSTILE])) == HOSTILE  # not for files
    assert cell("cells", pa.array([HOSTILE])) == SHOWN
    assert cell("cells", pa.array([HOSTILE]).dictionary_encode()) == SHOWN
    assert cell("cells", pa.array(["a\tb\nc\rd\x1fe\x1ef"])) == r"a b c d\x1fe\x1ef"
    frames = pa.array([["evil\x1b[0m", "x\u009b"]], pa.list_(pa.string()))
    assert cell("cells", frames) == r"evil\x1b[0m | x\x9b"
    text = render("cells", {"a": pa.array([HOSTILE, "x"]), "b": pa.array(["y\x1e", None])})
    assert text.split("\x1e") == [SHOWN + "\x1fy\\x1e", "x\x1f", ""]
    assert _no_controls(text, "\x1e\x1f")


@pytest.mark.parametrize("detail, shown", [
    ('{"path": "C:\\\\Windows", "n": 3, "ok": true, "none": null, "sub": {"a": [1, 2]}}',
     'path: C:\\Windows, n: 3, ok: true, none: null, sub: {"a":[1,2]}'),
    ('{"t": "tab\\there", "esc": "\\u001b[31m\\u009b", "pair": "\\ud83d\\ude00", "lone": "\\ud800"}',
     "t: tab here, esc: \\x1b[31m\\x9b, pair: 😀, lone: \\ud800"),
    ('{"k\\"ey": "v, w"}', 'k"ey: v, w'),
    ("{}", ""),
    (" { } ", ""),
    ("[1, {\"a\": 2}]", '[1,{"a":2}]'),
    ("", ""),
    (None, ""),
    ("not json\x1b", "not json\\x1b"),
])
def test_cells_detail_column(detail, shown):
    text = render("cells", {"detail": pa.array([detail], pa.string())}, json_columns=["detail"])
    assert text == shown + "\x1e"


# ---- round trips -----------------------------------------------------------------------

def test_round_trip_through_csv_and_json_readers():
    rng = random.Random(7)
    alphabet = "ab ,\"\n\r\t=+-@'\\é€😀\u2028\u0085\x1b\x7f{}"
    values = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12))) for _ in range(400)]
    values += ["", "=1", "-", "\r\n"]
    batch = pa.record_batch({"s": pa.array(values), "d": pa.array(values).dictionary_encode(),
                             'n"\n\u2028': pa.array(range(len(values)), pa.int64())})
    text = _TextWriter("csv", csv_safe=False).render(batch).decode()
    rows = list(csv.reader(io.StringIO(text, newline="")))
    assert rows == [[v, v, str(i)] for i, v in enumerate(values)]

    safe = list(csv.reader(io.StringIO(_TextWriter("csv").render(batch).decode(), newline="")))
    assert [r[0] for r in safe] == ["'" + v if v[:1] in ("=", "+", "-", "@", "\t", "\r") else v for v in values]

    lines = _TextWriter("jsonl").render(batch).decode().split("\n")
    assert lines.pop() == ""
    assert [json.loads(line) for line in lines] == [{"s": v, "d": v, 'n"\n\u2028': i} for i, v in enumerate(values)]


def test_threads_share_one_writer():
    names = pa.array([f"p{i % 7}.exe" for i in range(20_000)]).dictionary_encode()
    batches = [pa.record_batch({"n": pa.array(range(k, k + 20_000)), "name": names}) for k in range(4)]
    w = _TextWriter("jsonl")
    want = [w.render(b) for b in batches]
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda k: [w.render(batches[k]) for _ in range(10)], range(4)))
    assert got == [[text] * 10 for text in want]


# ---- errors ------------------------------------------------------------------------------

@pytest.mark.parametrize("array, named", [
    (pa.array([1.5], pa.float16()), "'e'"),
    (pa.array([b"x"]), "'z'"),
    (pa.array([{"a": 1}]), "'+s'"),
    (pa.array([[1.5]], pa.list_(pa.float64())), "g"),
    (pa.array([Decimal("1")], pa.decimal256(40, 0)), "d:40,0,256"),
    (pa.DictionaryArray.from_arrays(pa.array([0], pa.int8()), pa.array([5])), "dictionary"),
])
def test_unsupported_types_name_the_column(array, named):
    with pytest.raises(TypeError, match="'odd'.*" + named.replace("+", r"\+")):
        _TextWriter("csv").render(pa.record_batch({"ok": pa.array([1]), "odd": array}))


def test_bad_arguments():
    with pytest.raises(ValueError, match="unknown text format"):
        _TextWriter("xml")
    with pytest.raises(TypeError, match="__arrow_c_array__"):
        _TextWriter("csv").render([1, 2])
    bad = pa.DictionaryArray.from_arrays(pa.array([0, 3], pa.int8()), pa.array(["x"]), safe=False)
    with pytest.raises(ValueError, match="dictionary index 3"):
        _TextWriter("csv").render(pa.record_batch({"d": bad}))


# ---- Timesketch lines ------------------------------------------------------------------

def sketch_lines(columns, **options):
    return [json.loads(line) for line in render("timesketch", columns, **options).splitlines()]


# (process_name, pid, operation, path, result) -> message; None is a null
MESSAGES = [
    (("svchost.exe", 716, "CreateFile", "C:\\x", "SUCCESS"), "svchost.exe (716) CreateFile C:\\x: SUCCESS"),
    (("svchost.exe", None, "CreateFile", "C:\\x", "SUCCESS"), "svchost.exe CreateFile C:\\x: SUCCESS"),
    (("", 4, "", "", ""), " (4)"),
    ((None, None, "RegOpenKey", None, None), "RegOpenKey"),
    ((None, None, "", "C:\\x", ""), "C:\\x"),
    (("a.exe", 1, "", "", "ACCESS DENIED"), "a.exe (1): ACCESS DENIED"),
    (("", None, "", "", "SUCCESS"), ": SUCCESS"),
    (("", None, "", "", ""), "event"),
    ((None, None, None, None, None), "event"),
    (("a\"b", 0, "Op\n", "C:\\é", "0xC0000001"), "a\"b (0) Op\n C:\\é: 0xC0000001"),
]


def test_timesketch_messages():
    parts = list(zip(*(case for case, _ in MESSAGES)))
    lines = sketch_lines({
        "process_name": pa.array(parts[0]).dictionary_encode(),
        "pid": pa.array(parts[1], pa.uint32()),
        "operation": pa.array(parts[2]).dictionary_encode(),
        "path": pa.array(parts[3], pa.large_string()),
        "result": pa.array(parts[4], pa.string()).dictionary_encode(),
    })
    assert [line["message"] for line in lines] == [message for _, message in MESSAGES]
    # The path's member is the path, escaped once for both.
    assert [line["path"] for line in lines] == list(parts[3])
    # Columns that are absent count as empty.
    assert sketch_lines({"operation": pa.array(["ReadFile"]), "k": pa.array([1])})[0]["message"] == "ReadFile"
    assert sketch_lines({"k": pa.array([1])})[0]["message"] == "event"


def test_timesketch_members_and_times():
    detail = '{"Length": 5}'
    lines = sketch_lines({
        "event_index": pa.array([0, 1, 2], pa.uint32()),
        "timestamp": pa.array([T0, -1_500, None], TS),
        "pid": pa.array([4, None, 8], pa.uint32()),
        "detail": pa.array([detail, None, ""]),
    }, tz_offset_seconds=3600, json_columns=["detail"])
    assert [list(line) for line in lines] == [
        ["message", "datetime", "timestamp_desc", "timestamp", "event_index", "pid", "detail"]] * 3
    first, before_1970, no_time = lines
    assert first["datetime"] == "2024-03-05T15:00:00.1234567+01:00"
    assert first["timestamp"] == T0 // 1000 and first["timestamp_desc"] == "Event Time"
    assert first["detail"] == {"Length": 5} and first["message"] == " (4)"
    assert before_1970["timestamp"] == -2  # floored, as the microsecond it falls in
    assert before_1970["datetime"] == "1970-01-01T00:59:59.9999985+01:00"
    assert no_time["datetime"] is None and no_time["timestamp"] is None
    with pytest.raises(TypeError, match="'timestamp'.*Timesketch lines take their times"):
        render("timesketch", {"timestamp": pa.array(["yesterday"])})


def test_cells_with_widths_make_an_aligned_table():
    batch = pa.record_batch({"n": pa.array([7, 1234], pa.uint32()),
                             "name": pa.array(["a\x1bb", "漢字"]).dictionary_encode(),
                             "tail": pa.array(["x", ""])})
    w = _TextWriter("cells", widths=[4, 5, 3], right=[True, False, False])
    # Numbers right, texts left, wide characters two cells, escapes shown,
    # nothing cut, no blanks at a line's end.
    assert w.render(batch).decode() == "   7  a\\x1bb  x\n1234  漢字\n"
    with pytest.raises(ValueError, match="one width per column"):
        _TextWriter("cells", widths=[1]).render(batch)
