"""Interrupted work stops: Ctrl-C during an ingest commits nothing more and
says what was done; what a killed export left is removed by the next write to
the same place."""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import varnell

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
import make_capture  # noqa: E402


def _partitions(case):
    return sorted(p.name for p in Path(case).glob("computer=*/capture=*"))


def test_ctrl_c_during_an_ingest_commits_nothing_after_the_signal(tmp_path):
    paths = []
    for i in range(3):
        path = tmp_path / f"c{i}.pml"
        make_capture.build(250_000, i + 1, f"HOST{i}").write(path)
        paths.append(str(path))
    case = tmp_path / "case"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(varnell.__file__)))
    proc = subprocess.Popen([sys.executable, "-m", "varnell", "ingest", *paths, "--case", str(case),
                             "-j", "1", "-q"], stderr=subprocess.PIPE, env=env)
    deadline = time.monotonic() + 120
    while not _partitions(case) and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.01)
    proc.send_signal(signal.SIGINT)
    err = proc.communicate(timeout=120)[1].decode()
    assert proc.returncode == 130, err
    done = _partitions(case)
    last = err.strip().splitlines()[-1]
    assert last.startswith(f"interrupted: {len(done)} ingested"), err
    assert f"{3 - len(done)} not ingested" in last and "Traceback" not in err
    time.sleep(3)   # nothing queued before the signal is committed after it
    assert _partitions(case) == done
    assert not (case / ".staging").exists() or not any((case / ".staging").iterdir())


def test_a_killed_exports_partial_file_goes_with_the_next_write(tmp_path):
    out = tmp_path / "x.csv"
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait()
    stale = tmp_path / f".x.csv.{dead.pid}.0.part"
    stale.write_text("half")
    mine = tmp_path / f".x.csv.{os.getpid()}.7.part"   # a live process's own: kept
    mine.write_text("busy")
    with varnell.open(Path(__file__).resolve().parent.parent / "examples" / "demo.pml") as cap:
        cap.export(out)
    assert not stale.exists() and mine.exists() and out.read_text().startswith("event_index,")
