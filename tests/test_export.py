"""Exports: times in timeline form, the destinations an export may write or
must spare, and interruptions that leave nothing behind."""
import csv
import datetime as dt
import json
import os
import signal
import stat
import subprocess
import sys

import pytest

import varnell
from varnell.cli import main
from varnell.testing import Capture, Event, Process, filetime, fs_details

T0 = filetime(2024, 3, 5, 14, 0, 0)
EPOCH = filetime(1970, 1, 1)


@pytest.fixture
def pml(tmp_path):
    events = [Event(process_index=1, event_class=3, operation=20, timestamp=0),
              Event(process_index=1, event_class=3, operation=20, timestamp=EPOCH - 10_000_000),
              Event(process_index=1, event_class=3, operation=20, timestamp=T0, duration=15_000_000,
                    details=fs_details("C:\\a.txt")),
              Event(process_index=1, event_class=3, operation=20, timestamp=T0 + 5,
                    duration=5, result=0x103)]
    return str(Capture(processes=[Process(1, pid=4, process_name="System")],
                       events=events).write(tmp_path / "c.pml"))


def run(capsys, *argv):
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


# ---- times ---------------------------------------------------------------------

# Per event: zero time (unknown), a time before 1970, two ordinary ones; the
# last event's result hides its duration.
@pytest.mark.parametrize("tz, times", [
    ("UTC", [None, "1969-12-31T23:59:59.0000000Z", "2024-03-05T14:00:00.0000000Z",
             "2024-03-05T14:00:00.0000005Z"]),
    ("+01:00", [None, "1970-01-01T00:59:59.0000000+01:00", "2024-03-05T15:00:00.0000000+01:00",
                "2024-03-05T15:00:00.0000005+01:00"]),
    ("-05:30", [None, "1969-12-31T18:29:59.0000000-05:30", "2024-03-05T08:30:00.0000000-05:30",
                "2024-03-05T08:30:00.0000005-05:30"]),
])
def test_export_times(pml, tmp_path, tz, times):
    with varnell.open(pml) as cap:
        assert cap.export(tmp_path / "t.jsonl", fields="timestamp,duration", tz=tz) == 4
        cap.export(tmp_path / "t.csv", fields="timestamp,duration", tz=tz)
    rows = [json.loads(line) for line in (tmp_path / "t.jsonl").read_text().splitlines()]
    assert [r["timestamp"] for r in rows] == times
    assert [r["duration"] for r in rows] == [0.0, 0.0, 1.5, None]
    placed = dt.datetime.fromisoformat(rows[2]["timestamp"])   # what a timeline tool makes of it
    assert placed == dt.datetime(2024, 3, 5, 14, tzinfo=dt.timezone.utc)
    with open(tmp_path / "t.csv", newline="") as f:
        table = list(csv.DictReader(f))
    assert [r["timestamp"] for r in table] == [t or "" for t in times]
    # CSV durations are numeric text to the tick, as the reader writes them
    assert [r["duration"] for r in table] == ["0.0000000", "0.0000000", "1.5000000", ""]


def test_events_times_from_the_command_line(capsys, pml):
    status, out, _ = run(capsys, "events", pml, "--format", "jsonl", "-f", "timestamp,duration",
                         "--tz", "+01:00")
    assert status == 0
    assert json.loads(out.splitlines()[2]) == {
        "event_index": 2, "timestamp": "2024-03-05T15:00:00.0000000+01:00", "duration": 1.5}
    status, out, err = run(capsys, "events", pml, "--format", "local")
    assert status == 2 and "invalid choice: 'local'" in err


# ---- destinations ------------------------------------------------------------------

def _existing(tmp_path, mode=0o640):
    target = tmp_path / "old.csv"
    target.write_text("old\n")
    target.chmod(mode)
    return str(target)


def _linked(tmp_path):
    (tmp_path / "elsewhere").mkdir()
    target = tmp_path / "elsewhere" / "real.csv"
    target.write_text("old\n")
    (tmp_path / "link.csv").symlink_to(target)
    return str(tmp_path / "link.csv")


def _written(path):
    return open(path).read().startswith("event_index,")


def _kept(path):
    return open(path).read() == "old\n"


@pytest.mark.parametrize("make, flags, status, message, check", [
    pytest.param(_linked, ["--force"], 0, "",
                 lambda out, path: os.path.islink(path) and _written(os.path.realpath(path)),
                 id="symlink: the target is replaced, the link stays"),
    pytest.param(_linked, [], 2, "link.csv: already exists (--force replaces it)",
                 lambda out, path: _kept(path), id="symlink, no force"),
    pytest.param(lambda tmp: "/dev/null", ["--format", "csv"], 0, "",
                 lambda out, path: stat.S_ISCHR(os.stat(path).st_mode), id="device"),
    pytest.param(lambda tmp: "-", ["--format", "csv"], 0, "",
                 lambda out, path: out.startswith("event_index,") and out.count("\n") == 5,
                 id="stdout"),
    pytest.param(_existing, [], 2, "old.csv: already exists (--force replaces it)",
                 lambda out, path: _kept(path), id="existing"),
    pytest.param(_existing, ["--force"], 0, "",
                 lambda out, path: _written(path) and stat.S_IMODE(os.stat(path).st_mode) == 0o640,
                 id="existing, forced: replaced, its mode kept"),
    pytest.param(lambda tmp: _existing(tmp, 0o444), ["--force"], 2,
                 "old.csv: Permission denied (the file is read-only)",
                 lambda out, path: _kept(path), id="read-only, forced"),
    pytest.param(lambda tmp: str(tmp / "nodir" / "out.csv"), [], 2,
                 "nodir/out.csv: No such file or directory",
                 lambda out, path: not os.path.exists(os.path.dirname(path)), id="missing directory"),
])
def test_export_destinations(capsys, pml, tmp_path, make, flags, status, message, check):
    path = make(tmp_path)
    before = sorted(os.listdir(tmp_path))
    code, out, err = run(capsys, "export", pml, path, "-q", *flags)
    assert code == status
    if status:
        assert err.count("\n") == 1 and message in err and ".part" not in err
    assert check(out, path)
    assert sorted(os.listdir(tmp_path)) == before   # nothing beside, nothing removed
    if (tmp_path / "elsewhere").exists():
        assert os.listdir(tmp_path / "elsewhere") == ["real.csv"]


def test_export_to_dev_stdout_writes_into_the_redirection(pml, tmp_path):
    """`varnell export c.pml /dev/stdout > f`: the shell's file gets the events,
    and /dev/stdout stays what it was."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(varnell.__file__)))
    before = os.lstat("/dev/stdout")
    with open(tmp_path / "f.jsonl", "w") as f:
        done = subprocess.run([sys.executable, "-m", "varnell", "export", pml, "/dev/stdout",
                               "--format", "jsonl", "-q"], stdout=f, stderr=subprocess.PIPE, env=env)
    # Only what is said of the capture: its pre-1970 time is suspect, and kept.
    assert done.returncode == 0 and done.stderr.count(b"\n") == 1 and b"suspect" in done.stderr
    assert len((tmp_path / "f.jsonl").read_text().splitlines()) == 4
    assert os.lstat("/dev/stdout").st_mode == before.st_mode


def test_export_api_refuses_an_existing_file(pml, tmp_path):
    out = tmp_path / "out.csv"
    out.write_text("old\n")
    with varnell.open(pml) as cap:
        with pytest.raises(FileExistsError, match="overwrite=True"):
            cap.export(out)
        assert out.read_text() == "old\n"
        assert cap.export(out, overwrite=True) == 4
    assert out.read_text().startswith("event_index,")


# ---- interruptions -------------------------------------------------------------------

# The export stops after its first batch until a signal comes.
_SLOW_EXPORT = """
import sys, time
import varnell.core.columns as columns
batches = columns.event_batches
def slow(*args, **kwargs):
    for batch in batches(*args, **kwargs):
        yield batch
        sys.stderr.write("writing\\n"); sys.stderr.flush()
        time.sleep(60)
columns.event_batches = slow
from varnell.cli import main
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, -signal.SIGTERM)])
def test_interrupted_export_leaves_nothing(tmp_path, signum, status):
    events = [Event(process_index=1, event_class=3, operation=20, timestamp=T0 + i,
                    details=fs_details(f"C:\\f{i}")) for i in range(10)]
    path = Capture(processes=[Process(1, pid=4)], events=events).write(tmp_path / "c.pml")
    out = tmp_path / "out" / "x.csv"
    out.parent.mkdir()
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(varnell.__file__)))
    proc = subprocess.Popen([sys.executable, "-c", _SLOW_EXPORT, "export", str(path), str(out)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    assert proc.stderr.readline() == b"writing\n"
    assert len(os.listdir(out.parent)) == 1          # the partial file, hidden beside
    proc.send_signal(signum)
    assert proc.wait(timeout=30) == status
    assert os.listdir(out.parent) == []
    assert b"Traceback" not in proc.stderr.read()
