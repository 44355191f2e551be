"""Triage summaries, checked against counts worked out by hand on the capture
of triage_capture (see the comments there for who did what)."""
import datetime as dt
import json

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import varnell
from varnell.cli import main
from triage_capture import capture

UTC = dt.timezone.utc


def at(second):
    return dt.datetime(2024, 3, 5, 14, 0, second, tzinfo=UTC)


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    return str(capture().write(tmp_path_factory.mktemp("triage") / "triage.pml"))


@pytest.fixture
def cap(path):
    with varnell.open(path) as c:
        yield c


def rows(table, *columns):
    return [tuple(r[c] for c in columns) for r in table.to_pylist()]


def test_processes(cap):
    t = cap.summary("processes")
    assert rows(t, "process_name", "pid", "events", "process_events", "file_events",
                "registry_events", "network_events", "profiling_events") == [
        ("app.exe", 100, 11, 0, 4, 4, 3, 0), ("tool.exe", 200, 4, 1, 1, 1, 1, 0),
        ("System", 4, 1, 0, 0, 0, 0, 1)]
    # app.exe read a.txt, wrote b.txt and a.txt (a superseding create); set
    # and deleted values of one key; sent 200 and received 700 + 300 bytes.
    assert rows(t, "files_read", "files_written", "registry_keys_set", "bytes_sent",
                "bytes_received", "children") == [(1, 2, 1, 200, 1000, 2), (0, 1, 1, 40, 0, 0),
                                                  (0, 0, 0, 0, 0, 1)]
    assert rows(t, "first_activity", "last_activity") == [(at(0), at(10)), (at(11), at(14)),
                                                          (at(15), at(15))]
    # idle.exe did nothing: no row.
    assert t.schema.field("first_activity").type == pa.timestamp("ns", tz="UTC")


def test_files(cap):
    t = cap.summary("files")
    assert rows(t, "path", "events", "opens", "reads", "writes", "bytes_read", "bytes_written",
                "first_access", "last_access", "processes") == [
        ("C:\\data\\a.txt", 3, 1, 2, 0, 150, 0, at(0), at(2), "app.exe"),
        ("C:\\data\\b.txt", 2, 0, 0, 2, 0, 50, at(3), at(11), "app.exe, tool.exe")]


def test_registry(cap):
    # Value operations count against their key.
    assert rows(cap.summary("registry"), "key", "events", "reads", "writes", "deletes",
                "values_set", "processes") == [
        ("HKCU\\Software\\X", 4, 2, 2, 1, 1, "app.exe"),
        ("HKCU\\Software\\Y", 1, 0, 1, 1, 0, "tool.exe")]


def test_network(cap):
    assert rows(cap.summary("network"), "local", "remote", "protocol", "events", "bytes_sent",
                "bytes_received", "packets_sent", "packets_received", "processes") == [
        ("10.0.0.1:5000", "10.0.0.2:80", "TCP", 3, 200, 1000, 1, 2, "app.exe"),
        ("10.0.0.1:53", "10.0.0.9:53", "UDP", 1, 40, 0, 1, 0, "tool.exe")]


@pytest.mark.parametrize("field, where, expected", [
    # Most frequent first; ties by value.
    ("event_class", None, [("File System", 5), ("Registry", 5), ("Network", 4), ("Process", 1),
                           ("Profiling", 1)]),
    ("Process Name", "event_class == Registry", [("app.exe", 4), ("tool.exe", 1)]),
    ("operation", "process_name == tool.exe",
     [("Process Create", 1), ("RegDeleteKey", 1), ("UDP Send", 1), ("WriteFile", 1)]),
    # Lists count each item: the one frame inside app.exe's module, per event.
    ("stack", "process_name == app.exe and operation == ReadFile",
     [("app.exe+0x11", 1), ("app.exe+0x12", 1)]),
])
def test_count(cap, field, where, expected):
    t = cap.summary("count", where, field=field)
    assert rows(t, t.column_names[0], "count") == expected


def test_where_narrows_every_summary(cap):
    t = cap.summary("files", "process_name == tool.exe")
    assert rows(t, "path", "writes", "bytes_written", "processes") == [
        ("C:\\data\\b.txt", 1, 20, "tool.exe")]
    assert cap.summary("network", "pid == 4").num_rows == 0


@pytest.mark.parametrize("kind, field, message", [
    ("bogus", None, "unknown summary 'bogus'"),
    ("count", None, "needs a field"),
    ("count", "oepration", "did you mean 'operation'"),
    ("files", "path", "only a count summary takes a field"),
])
def test_summary_errors(cap, kind, field, message):
    with pytest.raises(varnell.VarnellError, match=message):
        cap.summary(kind, field=field)


def test_cli_formats(capsys, path, tmp_path):
    assert main(["summary", "files", path, "--format", "csv"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "path,events,opens,reads,writes,bytes_read,bytes_written,first_access," \
                       "last_access,processes"
    assert lines[1] == "C:\\data\\a.txt,3,1,2,0,150,0,2024-03-05T14:00:00.0000000Z," \
                       "2024-03-05T14:00:02.0000000Z,app.exe"
    # Times in the zone asked for, like every command.
    assert main(["summary", "count", "operation", path, "--format", "jsonl", "--limit", "1",
                 "-w", "event_class == Network", "--tz", "+01:00"]) == 0
    assert [json.loads(x) for x in capsys.readouterr().out.splitlines()] == [
        {"operation": "TCP Receive", "count": 2}]
    assert main(["summary", "processes", path, "--format", "parquet", "-o",
                 str(tmp_path / "p.parquet")]) == 0
    back = pq.read_table(tmp_path / "p.parquet")
    assert back.column("process_name").to_pylist() == ["app.exe", "tool.exe", "System"]
    assert main(["summary", "network", path]) == 0
    out = capsys.readouterr().out
    assert "10.0.0.1:5000" in out and "UDP" in out


@pytest.mark.parametrize("argv, message", [
    (["summary", "count", "PATH"], "usage: varnell summary count FIELD TARGET..."),
    (["summary", "files", "PATH", "b.pml"], "b.pml: No such file or directory"),
    (["summary", "count", "nosuch", "PATH"], "unknown field 'nosuch'"),
])
def test_cli_errors(capsys, path, argv, message):
    assert main([path if a == "PATH" else a for a in argv]) == 2
    err = capsys.readouterr().err
    assert message in err and len(err.strip().splitlines()) == 1
