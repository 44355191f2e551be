"""The varnell command: each command's output, exit statuses and one-line
errors, help, and a closed pipe."""
import csv
import gzip
import io
import json
import os
import subprocess
import sys

import pytest

import varnell
from varnell.cli import main
from varnell.testing import Capture, Event, Module, Process, filetime, fs_details

T0 = filetime(2024, 3, 5, 14, 0, 0)


@pytest.fixture
def pml(tmp_path):
    procs = [Process(1, pid=4, process_name="System"),
             Process(2, pid=716, parent_pid=4, parent_process_index=1, process_name="svchost.exe",
                     command_line="svchost.exe -k netsvcs",
                     modules=[Module(0x7FF0_0000, 0x1000, "C:\\svchost.exe")]),
             Process(3, pid=5128, parent_pid=716, parent_process_index=2, process_name="notepad.exe"),
             Process(4, pid=77, parent_pid=4, parent_process_index=1, process_name="smss.exe")]
    events = [Event(process_index=2 if i % 3 else 3, event_class=3 if i % 2 else 2,
                    operation=20 if i % 2 else 0, timestamp=T0 + i * 100_000, duration=i,
                    details=fs_details(f"C:\\Windows\\file{i}.txt") if i % 2 else b"")
              for i in range(40)]
    return str(Capture(processes=procs, events=events).write(tmp_path / "c.pml"))


def run(capsys, *argv):
    status = main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def test_info(capsys, pml):
    status, out, err = run(capsys, "info", pml, "--tz", "+01:00")
    assert status == 0 and err == ""
    assert "Computer Name       WORKSTATION" in out
    assert "Events              40" in out
    assert "First event         2024-03-05T15:00:00.0000000" in out
    assert "Span                0:00:00.390000" in out
    assert "Events by class\n  Registry     20\n  File System  20\n" in out
    assert out.endswith("Busiest processes\n  26  svchost.exe (pid 716)\n  14  notepad.exe (pid 5128)\n")


def test_ps_tree(capsys, pml):
    status, out, _ = run(capsys, "ps", pml, "--modules")
    assert status == 0
    assert out.splitlines() == [
        "System (4)",
        "├─ svchost.exe (716)  svchost.exe -k netsvcs",
        "│  │  · C:\\svchost.exe  0x7ff00000",
        "│  └─ notepad.exe (5128)",
        "└─ smss.exe (77)",
    ]


def test_ps_survives_a_parent_loop(capsys, tmp_path):
    procs = [Process(1, pid=10, parent_process_index=2, process_name="a"),
             Process(2, pid=20, parent_pid=10, parent_process_index=1, process_name="b"),
             Process(3, pid=30, parent_process_index=3, process_name="c")]
    path = Capture(processes=procs).write(tmp_path / "loop.pml")
    status, out, _ = run(capsys, "ps", str(path))
    assert status == 0
    assert out.splitlines() == ["c (30)", "a (10)", "└─ b (20)"]


def test_ps_marks_a_parent_pid_the_tree_does_not_show(capsys, tmp_path):
    # By index, 5128 was started by 716; it recorded 3120, a process that has
    # gone (or whose PID 716 re-used). 900's parent 640 is not in the capture.
    procs = [Process(1, pid=4, process_name="System"),
             Process(2, pid=716, parent_pid=4, parent_process_index=1, process_name="svchost.exe"),
             Process(3, pid=5128, parent_pid=3120, parent_process_index=2, process_name="notepad.exe",
                     command_line="notepad.exe a.txt"),
             Process(4, pid=6240, parent_pid=5128, parent_process_index=3, process_name="curl.exe"),
             Process(5, pid=900, parent_pid=640, parent_process_index=77, process_name="orphan.exe")]
    path = Capture(processes=procs).write(tmp_path / "ps.pml")
    status, out, _ = run(capsys, "ps", str(path))
    lines = out.splitlines()
    assert status == 0
    assert lines[:6] == [
        "System (4)",
        "└─ svchost.exe (716)",
        "   └─ notepad.exe (5128) [parent pid 3120]  notepad.exe a.txt",
        "      └─ curl.exe (6240)",
        "orphan.exe (900) [parent pid 640]",
        "",
    ]
    legend = " ".join(lines[6:])
    assert legend.startswith("[parent pid N]: the recorded parent PID, where it is not the PID")
    assert "a re-used PID, or a parent that exited" in legend
    assert all(len(line) <= 80 and line == line.rstrip() for line in lines)


def test_events_table_fits_the_terminal(capsys, pml, monkeypatch):
    monkeypatch.setenv("COLUMNS", "70")
    monkeypatch.setenv("NO_COLOR", "1")
    monkeypatch.setattr(sys.stdout, "isatty", lambda: True)
    status, out, _ = run(capsys, "events", pml, "--limit", "5", "-w", "event_class == 'File System'")
    lines = out.splitlines()
    assert status == 0 and len(lines) == 6
    assert lines[0].split()[:2] == ["#", "2024-03-05"]   # all on one day: times only
    assert lines[1].split()[:2] == ["1", "14:00:00.0100000Z"] and " 716 " in lines[1]
    assert all(len(line) <= 70 for line in lines)
    assert "…" in lines[1]   # the path did not fit


def _long_paths(tmp_path, count):
    events = [Event(process_index=1, event_class=3, operation=20, timestamp=T0 + i,
                    details=fs_details(f"C:\\{'x' * 150}\\{i}.txt")) for i in range(count)]
    return str(Capture(processes=[Process(1, pid=4, process_name="System")], events=events).write(
        tmp_path / "long.pml"))


def test_events_off_a_terminal_keep_every_value(capsys, tmp_path):
    path = _long_paths(tmp_path, 3)
    status, out, _ = run(capsys, "events", path, "-f", "path")   # CSV by default
    assert status == 0
    assert [r["path"] for r in csv.DictReader(io.StringIO(out))] == [
        f"C:\\{'x' * 150}\\{i}.txt" for i in range(3)]
    status, out, _ = run(capsys, "events", path, "-f", "pid,path", "--format", "table")
    assert out.splitlines() == ["#  pid  path"] + [
        f"{i}    4  C:\\{'x' * 150}\\{i}.txt" for i in range(3)]


def test_the_event_index_is_never_cut(capsys, tmp_path, monkeypatch):
    monkeypatch.setenv("COLUMNS", "30")
    monkeypatch.setenv("NO_COLOR", "1")
    monkeypatch.setattr(sys.stdout, "isatty", lambda: True)
    status, out, _ = run(capsys, "events", _long_paths(tmp_path, 1100), "-f", "path")
    lines = out.splitlines()
    assert status == 0 and len(lines) == 1101
    assert [line.split()[0] for line in lines[1:]] == [str(i) for i in range(1100)]
    assert all(len(line) <= 30 for line in lines)
    assert lines[-1].endswith("…")


def test_events_csv_and_jsonl(capsys, pml):
    status, out, _ = run(capsys, "events", pml, "-w", "pid == 5128 and duration > 0.0000005",
                         "-f", "timestamp,pid,path", "--format", "csv", "--tz", "-05:00")
    rows = list(csv.DictReader(io.StringIO(out)))
    assert status == 0
    assert [r["event_index"] for r in rows] == [str(i) for i in range(6, 40, 3)]
    assert rows[0] == {"event_index": "6", "timestamp": "2024-03-05T09:00:00.0600000-05:00",
                       "pid": "5128", "path": ""}
    status, out, _ = run(capsys, "events", pml, "--format", "jsonl", "--limit", "2", "-f", "all")
    with varnell.open(pml) as cap:
        expected = cap.read([0, 1], "all")
    rows = [json.loads(line) for line in out.splitlines()]
    assert [r["detail"] for r in rows] == [e["detail"] for e in expected]
    assert [r["timestamp"] for r in rows] == [e["timestamp"] + "Z" for e in expected]


def test_export(capsys, pml, tmp_path):
    out = tmp_path / "x.jsonl.gz"
    status, stdout, err = run(capsys, "export", pml, str(out), "-w", "operation == CreateFile")
    assert status == 0 and stdout == ""
    assert err == f"wrote 20 events to {out}\n"
    with gzip.open(out, "rt") as f:
        assert len(f.readlines()) == 20
    status, _, err = run(capsys, "export", pml, str(tmp_path / "y.csv"), "-q", "--limit", "3")
    assert status == 0 and err == ""
    assert len((tmp_path / "y.csv").read_text().splitlines()) == 4


@pytest.mark.parametrize("argv, message", [
    (["info", "{dir}/missing.pml"], "varnell: error: {dir}/missing.pml: No such file or directory"),
    (["info", "{bad}"], "varnell: error: {bad}: Not a PML capture file (signature missing)."),
    (["events", "{pml}", "-w", "pid == "],
     "varnell: error: expected a value after '==', found end of expression (column 8)"),
    (["events", "{pml}", "-w", "path ~ '(('"], "missing closing parenthesis at offset 2 (column 1)"),
    (["events", "{pml}", "-f", "pid,proces_name"],
     "varnell: error: unknown field 'proces_name' (did you mean 'process_name'?)"),
    (["events", "{pml}", "--tz", "Mars/Olympus"], "varnell: error: unknown time zone 'Mars/Olympus'"),
    (["events", "{pml}", "--limit", "-1"], "argument --limit: the number must not be negative"),
    (["events", "{pml}", "--format", "xml"], "argument --format: invalid choice: 'xml'"),
    (["export", "{pml}", "{dir}/out.txt"], "cannot tell the format of '{dir}/out.txt'"),
    (["export", "{pml}", "{dir}/nodir/out.csv"], "No such file or directory"),
    (["export", "{pml}", "{bad}", "--format", "csv", "--force"],
     "varnell: error: {bad}: will not write an export over a capture"),
    (["events"], "varnell events: error: the following arguments are required: TARGET "
                 "(see 'varnell events --help')"),
    (["frobnicate"], "varnell: error: argument COMMAND: invalid choice: 'frobnicate'"),
])
def test_errors_are_one_line_with_status_2(capsys, pml, tmp_path, argv, message):
    bad = tmp_path / "bad.pml"
    bad.write_bytes(b"NOPE" + bytes(2000))
    fill = {"pml": pml, "dir": str(tmp_path), "bad": str(bad)}
    status, out, err = run(capsys, *[a.format(**fill) for a in argv])
    assert status == 2
    assert out == ""
    assert err.count("\n") == 1 and "Traceback" not in err
    assert message.format(**fill) in err


@pytest.mark.parametrize("argv", [[], ["info"], ["ps"], ["events"], ["export"], ["count"]])
def test_help_everywhere(capsys, argv):
    status, out, _ = run(capsys, *argv, "--help")
    assert status == 0
    assert "examples:\n  varnell " in out


def test_module_run_survives_a_closed_pipe(tmp_path):
    """python -m varnell, its output cut short by a reader that stops."""
    events = [Event(process_index=1, event_class=3, operation=20, timestamp=T0 + i,
                    details=fs_details("C:\\" + "x" * 200)) for i in range(3000)]
    path = Capture(processes=[Process(1, pid=4, process_name="System")], events=events).write(
        tmp_path / "big.pml")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(varnell.__file__)))
    proc = subprocess.Popen([sys.executable, "-m", "varnell", "events", str(path), "--format", "jsonl"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    first = json.loads(proc.stdout.readline())
    proc.stdout.close()
    err = proc.stderr.read().decode()
    assert proc.wait(timeout=60) == 0
    assert first["event_index"] == 0
    assert err == ""
