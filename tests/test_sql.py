"""SQL over captures: the three tables, the columns a query reads, several
captures, errors, and the sql command."""
import csv
import io
import json
from decimal import Decimal
from pathlib import Path

import duckdb
import pyarrow.parquet as pq
import pytest

import varnell
from varnell.core.columns import COLUMNS
from varnell.cli import main
from varnell.analysis.sql import columns_used

DEMO = str(Path(__file__).resolve().parent.parent / "examples" / "demo.pml")
GROUP = "SELECT process_name, count(*) AS n FROM events GROUP BY 1 ORDER BY 2 DESC"


def _ns(value):
    """Nanoseconds of a pandas Timestamp or Timedelta, or of seconds as a Decimal."""
    if value is None:
        return None
    return int(value * 10**9) if isinstance(value, Decimal) else value.value


def test_group_by_matches_the_columns():
    with varnell.open(DEMO) as cap:
        names = cap.to_arrow(fields="process_name").column("process_name").to_pylist()
    expected = sorted(((n, names.count(n)) for n in set(names)), key=lambda r: -r[1])
    rel = varnell.sql(GROUP, DEMO)
    assert rel.fetchall() == expected
    assert list(rel.df()["n"]) == [n for _, n in expected]


def test_every_value_survives_duckdb():
    with varnell.open(DEMO) as cap:
        table = cap.to_arrow(fields="all")
        result = varnell.sql("SELECT * FROM events ORDER BY event_index", cap).arrow()
        result = result.read_all() if hasattr(result, "read_all") else result
    # One schema: the events columns, then where each event comes from.
    assert result.column_names == table.column_names + ["computer", "capture"]
    assert result.num_rows == table.num_rows
    for got, expected in zip(result.to_pylist(), table.to_pylist()):
        for name in table.column_names:
            want = expected[name]
            if name in ("duration", "timestamp"):  # exact to the tick
                assert _ns(got[name]) == _ns(want), name
            else:
                assert got[name] == want, name


@pytest.mark.parametrize("query, columns", [
    (GROUP, ["process_name"]),
    ("SELECT count(*) FROM events", ["event_index"]),
    # A name of another table's column counts too: reading more is safe.
    ("SELECT e.pid, p.user FROM events e JOIN processes p USING (process_index)",
     ["process_index", "pid", "user"]),
    ("SELECT detail->>'$.Length' FROM events WHERE operation = 'ReadFile'", ["operation", "detail"]),
    ("SELECT * FROM events", list(COLUMNS)),
    ("SELECT e FROM events e", list(COLUMNS)),
    ("SELECT COLUMNS('p.*') FROM events", list(COLUMNS)),
])
def test_only_the_columns_a_query_names_are_read(query, columns):
    assert columns_used(duckdb.connect(), query, COLUMNS) == columns


def test_tables_twice_and_over_several_captures():
    rel = varnell.sql("SELECT count(*) FROM events a JOIN events b USING (event_index)", DEMO)
    assert rel.fetchall() == [(600,)]
    rows = varnell.sql("SELECT capture, count(*) FROM events GROUP BY 1", [DEMO, Path(DEMO)]).fetchall()
    assert rows == [("demo.pml", 600)]   # a file named twice is read once
    assert varnell.sql("SELECT count(*) FROM modules", DEMO).fetchall() == [(5,)]
    procs = varnell.sql("SELECT process_name FROM processes ORDER BY process_index", DEMO).fetchall()
    assert [p for (p,) in procs] == ["System", "svchost.exe", "notepad.exe", "curl.exe"]


@pytest.mark.parametrize("query, message", [
    ("SELEC 1", r"^Parser Error: syntax error at or near \"SELEC\"$"),
    ("SELECT nope FROM events", r"^Binder Error: Referenced column \"nope\" not found"),
    ("SELECT * FROM nowhere", r"^Catalog Error: Table with name nowhere does not exist"),
])
def test_errors(query, message):
    with pytest.raises(varnell.SQLError, match=message):
        varnell.sql(query, DEMO)


def run(capsys, *argv):
    status = main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def test_cli_outputs(capsys, tmp_path):
    status, out, _ = run(capsys, "sql", GROUP, DEMO)
    assert status == 0 and out.splitlines()[0] == "process_name,n" and "notepad.exe" in out
    status, out, _ = run(capsys, "sql", "SELECT event_index, duration, path FROM events LIMIT 2", DEMO,
                         "--format", "csv")
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0] == ["event_index", "duration", "path"] and rows[1][:2] == ["0", "0.0709520"]
    status, out, _ = run(capsys, "sql", "SELECT event_index, timestamp FROM events LIMIT 1", DEMO,
                         "--format", "jsonl")
    assert json.loads(out) == {"event_index": 0, "timestamp": "2024-03-05T14:00:00.0024466Z"}
    status, out, _ = run(capsys, "sql", "SELECT timestamp, duration FROM events WHERE timestamp "
                         "> '2024-03-05 15:00:00.0024466' LIMIT 1", DEMO, "--format", "jsonl",
                         "--tz", "+01:00")
    # The session's zone: literals read in it, times shown in it, durations numbers.
    assert json.loads(out) == {"timestamp": "2024-03-05T15:00:00.0049306+01:00",
                               "duration": 0.0329582}
    target = tmp_path / "found.parquet"
    status, out, err = run(capsys, "sql", "SELECT pid, path FROM events WHERE pid = 716", DEMO,
                           "-o", str(target))
    assert status == 0 and out == ""
    assert pq.read_table(target).num_rows == varnell.open(DEMO).count("pid == 716")
    assert [p.name for p in tmp_path.iterdir()] == ["found.parquet"]


@pytest.mark.parametrize("argv, message", [
    (["SELEC 1", DEMO], 'Parser Error: syntax error at or near "SELEC"'),
    (["SELECT nope FROM events", DEMO], 'Binder Error: Referenced column "nope" not found in FROM clause!'),
    (["SELECT 1", DEMO, "-o", "/nonexistent/x.csv"], "/nonexistent/x.csv: No such file or directory"),
    (["SELECT 1", DEMO, "-o", "x.txt"], "cannot tell the format of 'x.txt' from its extension: "
                                        "name it .csv or .jsonl or .ndjson or .parquet, or give --format"),
    (["SELECT 1", "missing.pml"], "missing.pml: No such file or directory"),
])
def test_cli_errors(capsys, argv, message):
    status, out, err = run(capsys, "sql", *argv)
    assert status == 2 and out == ""
    assert err == f"varnell: error: {message}\n"
