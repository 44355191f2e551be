"""Hunting at the scale of a library: the compiled library kept and read back,
the literal prefilter that only narrows, correlation rules on planted
sequences, file creation without the open result, and what hunters read
around the matches (levels, ATT&CK, Timesketch lines)."""
import json
import struct

import pytest

import varnell.analysis.hunting as hunting
from varnell.analysis.hunting import attack_table, hunt, load_rules
from varnell.cli import main
from varnell.testing import (LOAD_IMAGE, Capture, Event, Process, filetime, fs_create_after,
                             fs_details, fs_io, load_image_details, sid_bytes)

T0 = filetime(2024, 5, 1, 9, 0, 0)
SECOND = 10_000_000
FILE_SYSTEM, PROCESS, CREATE_FILE = 3, 1, 20
SUCCESS, NAME_COLLISION = 0, 0xC0000035
SUPERSEDE, OPEN, CREATE, OPEN_IF, OVERWRITE_IF = 0, 1, 2, 3, 5

RULE = """\
title: {title}
id: {id}
name: {name}
logsource: {{category: {category}, product: windows}}
detection:
{detection}
level: {level}
tags: [{tags}]
"""


def _rule(folder, name, detection, category="image_load", level="low", tags=""):
    n = sum(1 for _ in folder.glob("*.yml"))
    (folder / f"{name}.yml").write_text(RULE.format(
        title=name, id=f"00000000-0000-4000-8000-{n:012d}", name=name, category=category,
        detection=detection, level=level, tags=tags))


@pytest.fixture
def cache(tmp_path, monkeypatch):
    folder = tmp_path / "cache"
    monkeypatch.setenv("XDG_CACHE_HOME", str(folder))
    return folder / "varnell" / "rules"


def _loads(tmp_path, plan):
    """A capture of image loads: (second, process index, library path) each."""
    procs = [Process(i, pid=1000 + i, process_name=f"p{i}.exe", image_path=f"C:\\Tools\\P{i}.EXE",
                     user="HOST\\ana") for i in (1, 2)]
    events = [Event(process_index=proc, event_class=PROCESS, operation=LOAD_IMAGE,
                    timestamp=T0 + int(second * SECOND),
                    details=load_image_details(0x7FF0_0000_0000, 0x1000, path))
              for second, proc, path in plan]
    return str(Capture(computer_name="HOST", processes=procs, events=events).write(tmp_path / "loads.pml"))


# ---- the library, once ------------------------------------------------------------

def test_a_library_is_compiled_once_and_read_back_the_same(tmp_path, cache):
    rules = tmp_path / "rules"
    rules.mkdir()
    _rule(rules, "a", "  s: {ImageLoaded|endswith: '\\x.dll'}\n  condition: s")
    _rule(rules, "b", "  s: {ImageLoaded|re: '(?<=x)y'}\n  condition: s")   # refused by DuckDB
    capture = _loads(tmp_path, [(0, 1, "C:\\x.dll"), (1, 2, "C:\\y.dll")])
    cold = hunt(rules, capture)
    assert cold.costs["rules_from_cache"] == 0.0 and len(list(cache.glob("*.json"))) == 1
    warm = hunt(rules, capture)
    assert warm.costs["rules_from_cache"] == 1.0
    assert warm.matches.equals(cold.matches) and warm.report() == cold.report()
    assert [r.title for r in warm.unsupported] == ["b"]
    # The same bytes elsewhere are the same library; reports name the files where they are now.
    moved = tmp_path / "moved"
    rules.rename(moved)
    again = hunt(moved, capture)
    assert again.costs["rules_from_cache"] == 1.0 and str(moved) in again.unsupported[0].source
    # A changed file is another library; a damaged cache file is compiled over, never trusted.
    (moved / "a.yml").write_text((moved / "a.yml").read_text().replace("x.dll", "y.dll"))
    for entry in cache.glob("*.json"):
        entry.write_text('{"format": 3, "key": "')
    changed = hunt(moved, capture)
    assert changed.costs["rules_from_cache"] == 0.0
    assert changed.matches.column("path").to_pylist() == ["C:\\y.dll"]
    assert hunt(moved, capture, cache=False).costs["rules_from_cache"] == 0.0


def test_no_cache_keeps_nothing(tmp_path, cache, capsys):
    rules = tmp_path / "rules"
    rules.mkdir()
    _rule(rules, "a", "  s: {ImageLoaded|endswith: '\\x.dll'}\n  condition: s")
    capture = _loads(tmp_path, [(0, 1, "C:\\x.dll")])
    assert main(["hunt", str(rules), capture, "--no-cache"]) == 0
    assert not cache.exists()
    assert "1 rules evaluated" in capsys.readouterr().err


# ---- the prefilter narrows, never decides ---------------------------------------------

PATHS = ["C:\\Windows\\System32\\ws2_32.dll", "C:\\Temp\\ÉVIL.DLL", "C:\\Temp\\évil.dll",
         "C:\\Temp\\KELVIN\u212a.dll", "C:\\Temp\\a_b%c.dll", "ws2_32.dll", "C:\\x\\WS2_32.DLL.bak"]


@pytest.mark.parametrize("detection", [
    "  s: {ImageLoaded|endswith: '\\ws2_32.dll'}\n  condition: s",
    "  s: {ImageLoaded: 'ws2_32.dll'}\n  condition: s",
    "  s: {ImageLoaded|startswith: 'c:\\temp\\'}\n  condition: s",
    "  s: {ImageLoaded|contains: 'évil'}\n  condition: s",
    "  s: {ImageLoaded|contains: 'kelvink'}\n  condition: s",
    "  s: {ImageLoaded|contains|cased: 'WS2'}\n  condition: s",
    "  s: {ImageLoaded: 'C:\\Temp\\a?b*.dll'}\n  condition: s",
    "  s: {ImageLoaded|contains: '_b%'}\n  condition: s",
    "  s: {ImageLoaded|contains|all: ['temp', '.dll']}\n  condition: s",
    "  s: {ImageLoaded|endswith: '.dll'}\n  f: {Image|endswith: '\\p2.exe'}\n  condition: s and not f",
    "  s: {ImageLoaded|endswith: ['.bak', 'evil.dll']}\n  t: {User|contains: 'ana'}\n"
    "  condition: s and t",
    "  s: {ImageLoaded|re: '(?i)ws2'}\n  t: {Image|contains: 'p1'}\n  condition: s or t",
])
def test_the_prefilter_only_narrows(tmp_path, cache, monkeypatch, detection):
    # ... and the views built in Arrow say what DuckDB's say (process 3 is
    # unknown), whether DuckDB computes each event's row or each combination's.
    rules = tmp_path / "rules"
    rules.mkdir()
    _rule(rules, "r", detection)
    capture = _loads(tmp_path, [(i, 1 + i % 7 % 3, p) for i, p in enumerate(PATHS * 2)])
    narrowed = hunt(rules, capture).matches
    monkeypatch.setattr(hunting, "PREFILTER", False)
    assert narrowed.equals(hunt(rules, capture).matches)
    monkeypatch.setattr(hunting.ArrowViews, "answers", staticmethod(lambda ls, names: False))
    assert narrowed.equals(hunt(rules, capture).matches)
    monkeypatch.setattr(hunting, "DECIDED_VIEWS", False)
    assert narrowed.equals(hunt(rules, capture).matches)


MATCHER_PATTERNS = [(0, "abc", "contains", 0), (0, "abc", "startswith", 1), (0, ".dll", "endswith", 2),
                    (1, "x", "equals", 3), (0, "abc", "contains", 4), (1, "é", "contains", 4)]
_KINDS = {"contains": lambda v, t: t in v, "startswith": lambda v, t: v.startswith(t),
          "endswith": lambda v, t: v.endswith(t), "equals": lambda v, t: v == t}


def _expected(columns):
    out = []
    for group in range(5):
        for row in range(len(columns[0])):
            if any(columns[c][row] is not None and _KINDS[kind](columns[c][row], text)
                   for c, text, kind, g in MATCHER_PATTERNS if g == group):
                out.append((group, row))
    return out


@pytest.mark.parametrize("kind", ["string", "large_string", "dictionary", "sliced"])
@pytest.mark.parametrize("rows", [7, 70_000])   # the larger is split between threads
def test_the_literal_matcher(kind, rows):
    import array

    import pyarrow as pa

    from varnell.core.native import LiteralMatcher

    first = ["xabc.dll", "abcd", None, "abc", "q.dll.dll", "", "ab"]
    second = ["x", "y", "x", None, "X", "é!", "xx"]
    columns = [(first * (rows // 7 + 1))[:rows], (second * (rows // 7 + 1))[:rows]]

    def arrow(values):
        if kind == "dictionary":
            return pa.array(values).dictionary_encode()
        if kind == "sliced":
            return pa.array(["pad"] + values + ["pad"]).slice(1, len(values))
        return pa.array(values, getattr(pa, kind)())

    rows_bytes, groups_bytes = LiteralMatcher(MATCHER_PATTERNS).match([arrow(c) for c in columns])
    got = list(zip(array.array("I", groups_bytes), array.array("I", rows_bytes)))
    assert got == _expected(columns)
    # Outputs that each need a text of every group they list (a group named twice counts once).
    outputs = [[0, 3], [2], [4, 4], [1, 3, 0]]
    rows_bytes, groups_bytes = LiteralMatcher(MATCHER_PATTERNS, outputs).match([arrow(c) for c in columns])
    got = list(zip(array.array("I", groups_bytes), array.array("I", rows_bytes)))
    found = set(_expected(columns))
    assert got == [(o, row) for o, groups in enumerate(outputs) for row in range(rows)
                   if all((g, row) in found for g in groups)]


def test_what_each_rule_needs(tmp_path, cache):
    rules = tmp_path / "rules"
    rules.mkdir()
    _rule(rules, "a", "  s: {ImageLoaded|endswith: ['\\A.dll', '\\b.dll']}\n"
                      "  t: {Image|contains: 'tools'}\n  condition: s and t")
    _rule(rules, "b", "  s: {ImageLoaded|re: 'x'}\n  condition: s")
    _rule(rules, "c", "  s: {ImageLoaded|contains|cased: 'Q'}\n  condition: not s")
    _rule(rules, "d", "  s: {ImageLoaded|endswith: '\\a.dll'}\n  t: {Image|contains: 'tools'}\n"
                      "  u: {User|contains: 'ana'}\n  condition: (s and t) or u")
    needs = {r.title: r.needs for r in load_rules(rules).rules}
    # An "and" needs a text of each of its parts, the least likely first; an
    # "or" one of its alternatives' texts, each alternative's least likely.
    assert needs == {"a": [[("Image", "tools", "contains", False)],
                           [("ImageLoaded", "\\a.dll", "endswith", False),
                            ("ImageLoaded", "\\b.dll", "endswith", False)]],
                     "b": None, "c": None,
                     "d": [[("ImageLoaded", "\\a.dll", "endswith", False), ("User", "ana", "contains", False)]]}


# ---- correlations ---------------------------------------------------------------------

CORRELATION = """\
title: {title}
id: 10000000-0000-4000-8000-{n:012d}
correlation:
    type: {type}
    rules: [{rules}]
    group-by: [Image]
    timespan: 10s
{extra}level: high
"""


@pytest.mark.parametrize("kind, extra, want", [
    # Three loads of a.dll by p1 within 10 s: at the third (p2's two are too few);
    # counting starts again after it, so 40 s and 60 s are one each.
    ("event_count", "    condition: {gte: 3}\n", [4]),
    # Two distinct libraries by p1 within 10 s: a and b at 3 s, a and c at 43 s.
    ("value_count", "    condition: {gte: 2, field: ImageLoaded}\n", [3, 8]),
    # a and c within 10 s: p1 at 43 s; p2's a (5 s) is too long before its c (41 s).
    ("temporal", "", [8]),
    ("temporal_ordered", "", [8]),
])
def test_correlations_on_planted_sequences(tmp_path, cache, kind, extra, want):
    rules = tmp_path / "rules"
    rules.mkdir()
    for name in "abc":
        _rule(rules, name, f"  s: {{ImageLoaded|endswith: '\\{name}.dll'}}\n  condition: s")
    pair = "a, c" if kind.startswith("temporal") else "a" if kind == "event_count" else "a, b, c"
    (rules / "corr.yml").write_text(CORRELATION.format(title="burst", n=1, type=kind, rules=pair,
                                                       extra=extra))
    plan = [(0, 1, "C:\\a.dll"), (1, 2, "C:\\a.dll"), (2, 1, "C:\\a.dll"), (3, 1, "C:\\b.dll"),
            (4, 1, "C:\\a.dll"), (5, 2, "C:\\a.dll"), (40, 1, "C:\\a.dll"), (41, 2, "C:\\c.dll"),
            (43, 1, "C:\\c.dll"), (60, 1, "C:\\a.dll")]
    # Seconds 40-43: p1 a then c within 10 s; p2 has c only (its a at 5 is too long before).
    capture = _loads(tmp_path, plan)
    result = hunt(rules, capture)
    got = [(r["event_index"], r["process_name"]) for r in result.matches.to_pylist()
           if r["rule_title"] == "burst"]
    assert got == [(i, "p1.exe") for i in want]
    # The base rules feed the correlation without matches of their own.
    assert {r["rule_title"] for r in result.matches.to_pylist()} == {"burst"} | (
        set("abc") - set(pair.replace(", ", "")))


def test_ordered_correlation_needs_the_order(tmp_path, cache):
    rules = tmp_path / "rules"
    rules.mkdir()
    for name in "ac":
        _rule(rules, name, f"  s: {{ImageLoaded|endswith: '\\{name}.dll'}}\n  condition: s")
    (rules / "corr.yml").write_text(CORRELATION.format(title="c then a", n=2, type="temporal_ordered",
                                                       rules="c, a", extra=""))
    capture = _loads(tmp_path, [(0, 1, "C:\\a.dll"), (1, 1, "C:\\c.dll"), (30, 2, "C:\\c.dll"),
                                (45, 2, "C:\\a.dll")])
    assert hunt(rules, capture).matches.num_rows == 0   # p1 in the wrong order, p2 too far apart


# ---- file creation without the open result ------------------------------------------------

def _create(path, disposition, *, result=SUCCESS, open_result=None, sid=b""):
    details = fs_details(path, io=fs_io("create", disposition=disposition, options=0x60,
                                        attributes=0x80, share=3),
                         after=fs_create_after(0x12019F, sid))
    extra = struct.pack("<I", open_result) if open_result is not None else None
    return Event(process_index=1, event_class=FILE_SYSTEM, operation=CREATE_FILE, result=result,
                 details=details, extra=extra, timestamp=T0)


def test_file_creation_without_the_open_result(tmp_path, cache):
    ana = sid_bytes("S-1-5-21-1-2-3-1001")
    events = [
        _create("C:\\t\\0.txt", OPEN, open_result=2),              # recorded: Created
        _create("C:\\t\\1.txt", CREATE, open_result=1),            # recorded: Opened
        _create("C:\\t\\2.txt", CREATE),                           # no extra data: creates
        _create("C:\\t\\3.txt", OVERWRITE_IF),                     # replaces
        _create("C:\\t\\4.txt", SUPERSEDE, sid=ana),               # impersonating: creates
        _create("C:\\t\\5.txt", OPEN),                             # opens only
        _create("C:\\t\\6.txt", OPEN_IF, sid=ana),                 # may open: not counted
        _create("C:\\t\\7.txt", CREATE, result=NAME_COLLISION),    # failed
    ]
    procs = [Process(1, pid=10, process_name="w.exe", image_path="C:\\w.exe")]
    capture = str(Capture(computer_name="H", processes=procs, events=events).write(tmp_path / "f.pml"))
    rules = tmp_path / "rules"
    rules.mkdir()
    _rule(rules, "made", "  s: {TargetFilename|startswith: 'C:\\t\\'}\n  condition: s",
          category="file_event")
    assert hunt(rules, capture).matches.column("event_index").to_pylist() == [0, 2, 3, 4]


# ---- around the matches ----------------------------------------------------------------------

def test_levels_attack_and_timesketch(tmp_path, cache, capsys):
    rules = tmp_path / "rules"
    rules.mkdir()
    _rule(rules, "low one", "  s: {ImageLoaded|endswith: '\\a.dll'}\n  condition: s", level="low",
          tags="attack.execution, attack.t1059.001")
    _rule(rules, "high one", "  s: {ImageLoaded|endswith: '.dll'}\n  condition: s", level="high",
          tags="attack.execution, attack.persistence, attack.t1547, attack.g0016")
    capture = _loads(tmp_path, [(0, 1, "C:\\a.dll"), (1, 2, "C:\\b.dll")])
    table = attack_table(hunt(rules, capture).matches).to_pylist()
    assert [(r["tactic"], r["technique"], r["rules"], r["matches"]) for r in table] == [
        ("execution", "T1059.001", 1, 1), ("execution", "T1547", 1, 2), ("persistence", "T1547", 1, 2)]
    high = hunt(rules, capture, min_level="high")
    assert set(high.matches.column("rule_title").to_pylist()) == {"high one"} and high.evaluated == 1
    assert main(["hunt", str(rules), capture, "--min-level", "high", "--format", "timesketch",
                 "-o", "-"]) == 0
    lines = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert [line["message"] for line in lines] == [
        "[high] high one: p1.exe (1001) Load Image C:\\a.dll",
        "[high] high one: p2.exe (1002) Load Image C:\\b.dll"]
    assert all(line["timestamp_desc"] == "Event Time" and line["rule_level"] == "high" for line in lines)
    assert main(["hunt", str(rules), capture, "--attack", "--format", "csv"]) == 0
    assert capsys.readouterr().out.splitlines()[0] == "tactic,technique,rules,matches,first_match"


def test_sql_from_a_tampered_cache_reaches_no_file(tmp_path, cache):
    rules = tmp_path / "rules"
    rules.mkdir()
    _rule(rules, "a", "  s: {ImageLoaded|endswith: '\\x.dll'}\n  condition: s")
    capture = _loads(tmp_path, [(0, 1, "C:\\x.dll")])
    hunt(rules, capture)
    (entry,) = cache.glob("*.json")
    doc = json.loads(entry.read_text())
    doc["rules"][0]["sql"] = f"(SELECT count(*) FROM read_text('{capture}')) > 0"
    doc["rules"][0]["needs"] = None
    entry.write_text(json.dumps(doc))
    with pytest.raises(Exception, match="external access|disabled"):
        hunt(rules, capture)


def test_the_literal_matcher_refuses_what_it_cannot_read():
    import pyarrow as pa

    from varnell.core.native import LiteralMatcher

    matcher = LiteralMatcher([(0, "a", "contains", 0)])
    with pytest.raises(TypeError, match="utf8"):
        matcher.match([pa.array([1, 2])])
    with pytest.raises(ValueError, match="differ in length"):
        LiteralMatcher([(0, "a", "contains", 0), (1, "b", "contains", 0)]).match(
            [pa.array(["a"]), pa.array(["b", "c"])])
    with pytest.raises(ValueError, match="empty literal"):
        LiteralMatcher([(0, "", "contains", 0)])
    with pytest.raises(ValueError, match="unknown literal kind"):
        LiteralMatcher([(0, "a", "near", 0)])


def test_views_take_unknown_and_null_process_indices_as_unknown():
    # A null index (a case's stored rows may hold one) names no process, nor
    # the last one; an index a hostile table claims near 2**32 costs no more
    # than any other; an index's first row answers for it.
    import pyarrow as pa

    from varnell.analysis.hunting.views import ArrowViews

    huge = 2**32 - 16
    ev = pa.table({"process_index": pa.chunked_array([pa.array([1, None, 5, 2, huge], pa.uint32())])})
    procs = pa.table({"process_index": pa.array([2, 1, None, huge, 1], pa.uint32()),
                      "parent_process_index": pa.array([1, None, 2, 2, 2], pa.uint32())})
    views = ArrowViews(None, ev, procs)
    assert views.process_rows().to_pylist() == [1, None, None, 0, 3]
    assert views.process_rows(parent=True).to_pylist() == [None, None, None, 1, 0]


@pytest.mark.parametrize("repeats", [False, True])
def test_hits_are_ordered_by_key_with_equal_keys_in_the_order_given(repeats):
    import numpy as np

    from varnell.analysis.hunting import _order

    rng = np.random.default_rng(7)
    key = rng.permutation(5000).astype(np.uint64)
    if repeats:   # an event a rule finds twice (a process table naming an index twice)
        key[::7] = key[0]
    assert _order(key).to_pylist() == np.argsort(key, kind="stable").tolist()
