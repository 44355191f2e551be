"""Texts from a capture are the attacker's: through every command to a
terminal they show escaped, in CSV for people they are never live formulas,
and JSON Lines and Parquet keep them exact."""
import csv
import io
import json
import os
import pty
import select
import subprocess
import sys
from pathlib import Path

import pyarrow.parquet as pq
import pytest

import varnell
from varnell.testing import (Capture, Event, Module, Process, filetime, fs_details, fs_io,
                             network_details)

T0 = filetime(2024, 3, 5, 14)
NAME = "\x1b[2J\x1b]0;pwned\x07evil.exe"
C1 = "\u009b31mred"
FORMULA = "=cmd|' /C calc'!A0"
LONG = "A" * (1 << 20)
# What must never reach a terminal raw: the sequences the texts carry.
RAW = [b"\x1b[2J", b"\x1b]0;pwned", b"\x07", "\u009b".encode()]
RULES = Path(__file__).resolve().parent.parent / "examples" / "sigma"


@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    procs = [Process(1, pid=4, process_name="System"),
             Process(2, pid=666, parent_pid=4, parent_process_index=1, process_name=NAME,
                     image_path="C:\\" + NAME, command_line=FORMULA, user="+" + C1,
                     modules=[Module(0x7FF00000, 0x1000, "C:\\" + NAME)]),
             Process(3, pid=667, parent_pid=666, parent_process_index=2, process_name="long.exe",
                     command_line=LONG)]
    events = [Event(process_index=2, event_class=3, operation=23, timestamp=T0 + i,
                    details=fs_details(f"C:\\{NAME}\\@{C1}-{i}.txt", io=fs_io("read_write", length=9)))
              for i in range(4)]
    events.append(Event(process_index=3, event_class=5, operation=2, timestamp=T0 + 9,
                        details=network_details("10.0.0.1", 1, "10.0.0.2", 2, length=1)))
    path = tmp_path_factory.mktemp("hostile") / "hostile.pml"
    Capture(processes=procs, events=events).write(path)
    return str(path)


def on_terminal(*argv):
    """Run the command with its standard output on a pseudo-terminal; what it wrote."""
    master, slave = pty.openpty()
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(varnell.__file__)),
               COLUMNS="200", NO_COLOR="1")
    proc = subprocess.Popen([sys.executable, "-m", "varnell", *map(str, argv)], stdout=slave,
                            stderr=slave, stdin=subprocess.DEVNULL, env=env)
    os.close(slave)
    out = b""
    while True:
        ready, _, _ = select.select([master], [], [], 30)
        if not ready:
            break
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    proc.wait(timeout=60)
    os.close(master)
    return proc.returncode, out


@pytest.mark.parametrize("argv", [
    ["info"], ["ps"], ["ps", "--tree"], ["ps", "--modules"], ["events"],
    ["events", "--format", "csv"], ["events", "--format", "jsonl"], ["timeline"],
    ["summary", "processes"], ["summary", "files"], ["summary", "count", "process_name"],
    ["sql", "SELECT process_name, user, command_line FROM processes"],
    ["sql", "SELECT * FROM events"], ["hunt", str(RULES)], ["count", "-w", "process_name ~ pwned"],
    ["check"], ["events", "-w", "process_name == x", "-f", "all"],
    ["behavior", "-p", "666"], ["behavior", "-p", "666", "--format", "markdown"],
    ["behavior", "-p", "666", "--format", "json"], ["behavior", "-p", "666", "--format", "dot"],
], ids=lambda a: " ".join(a)[:40])
def test_no_escape_sequence_reaches_the_terminal(hostile, argv):
    if argv[0] in ("sql", "summary") and len(argv) > 1 and argv[0] == "summary":
        full = ["summary", argv[1], *argv[2:], hostile]
    elif argv[0] == "sql":
        full = ["sql", argv[1], hostile]
    elif argv[0] == "hunt":
        full = ["hunt", argv[1], hostile]
    else:
        full = [argv[0], hostile, *argv[1:]]
    status, out = on_terminal(*full)
    assert status in (0, 1), out[-300:]
    for raw in RAW:
        assert raw not in out, (raw, out[:400])
    if argv[:1] in (["ps"], ["events"]) and "-w" not in argv:
        assert b"\\x1b" in out or b"\\u001b" in out   # shown, escaped


def test_csv_for_people_has_no_live_formula_and_raw_keeps_it(hostile, tmp_path):
    csv.field_size_limit(1 << 24)
    with varnell.open(hostile) as cap:
        cap.export(tmp_path / "safe.csv", fields="process_name,command_line,user,path")
        cap.export(tmp_path / "raw.csv", fields="process_name,command_line,user,path", raw=True)
        cap.export(tmp_path / "x.jsonl", fields="process_name,command_line,user,path")
        cap.export(tmp_path / "x.parquet", fields="process_name,command_line,user,path")
    safe = list(csv.DictReader(io.StringIO((tmp_path / "safe.csv").read_text())))
    raw = list(csv.DictReader(io.StringIO((tmp_path / "raw.csv").read_text())))
    assert safe[0]["command_line"] == "'" + FORMULA and raw[0]["command_line"] == FORMULA
    assert safe[0]["user"] == "'+" + C1 and safe[0]["path"].startswith("C:\\")
    assert safe[0]["process_name"] == NAME          # a file keeps the exact text
    lines = [json.loads(line) for line in (tmp_path / "x.jsonl").read_text().splitlines()]
    assert lines[0]["command_line"] == FORMULA and lines[0]["user"] == "+" + C1
    assert "\\u009b" in (tmp_path / "x.jsonl").read_text()   # JSON escapes C1 too
    table = pq.read_table(tmp_path / "x.parquet")
    assert table.column("command_line")[0].as_py() == FORMULA
    assert table.column("process_name")[0].as_py() == NAME


@pytest.mark.parametrize("argv", [
    ["summary", "count", "command_line", "{p}", "--format", "csv"],
    ["sql", "SELECT command_line FROM processes", "{p}"],
    ["events", "{p}", "-f", "process_name,command_line"],
    ["timeline", "{p}", "-f", "command_line"],
    ["ps", "{p}", "--format", "csv"],
])
def test_every_csv_output_neutralises_formulas(hostile, capsys, argv):
    from varnell.cli import main

    assert main([a.replace("{p}", hostile) for a in argv]) == 0
    out = capsys.readouterr().out
    assert FORMULA in out and ("'" + FORMULA) in out.replace('"', "")
    assert "\n" + FORMULA not in out and "," + FORMULA not in out


def test_a_megabyte_text_goes_through_whole(hostile, tmp_path):
    with varnell.open(hostile) as cap:
        cap.export(tmp_path / "x.jsonl", "pid == 667", fields="command_line")
    (line,) = (tmp_path / "x.jsonl").read_text().splitlines()
    assert json.loads(line)["command_line"] == LONG
