"""Cases: captures ingested into one partitioned Parquet dataset, the captures
table, incremental and interrupted ingests, and SQL over a case."""
import hashlib
import os
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import pytest

import varnell
import varnell.sources.ingest as case_mod
from varnell import Case, ingest
from varnell.cli import main

# Not resolved: a sanitizer build links the sources beside its own module.
PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(varnell.__file__)))


def partitions(case):
    return sorted(str(p.relative_to(case)) for p in Path(case).glob("computer=*/capture=*"))


def test_dataset_and_captures_table(ingested_case, case_captures):
    assert partitions(ingested_case) == ["computer=SRV/capture=srv.pml",
                                         "computer=WS01/capture=ws1-a.pml",
                                         "computer=WS01/capture=ws1-b.pml"]
    rows = {r["capture"]: r for r in Case(ingested_case).captures}
    srv = rows["srv.pml"]
    assert srv["sha256"] == hashlib.sha256(Path(case_captures["srv"]).read_bytes()).hexdigest()
    assert (srv["computer"], srv["computer_name"], srv["file"]) == ("SRV", "SRV", case_captures["srv"])
    assert (srv["declared_events"], srv["readable_events"], srv["damaged_events"]) == (3, 2, 1)
    assert (rows["ws1-a.pml"]["declared_events"], rows["ws1-a.pml"]["damaged_events"]) == (3, 0)
    assert str(srv["first_event"]) == "2024-03-05 14:00:02+00:00"
    assert str(srv["last_event"]) == "2024-03-05 14:00:05+00:00"
    assert all(r["ingested_at"] is not None for r in rows.values())


def test_case_tables_have_the_names_and_columns_of_a_capture(ingested_case):
    case = Case(ingested_case)
    counts = case.sql("SELECT computer, capture, count(*) FROM events GROUP BY ALL ORDER BY ALL")
    assert counts.fetchall() == [("SRV", "srv.pml", 2), ("WS01", "ws1-a.pml", 3),
                                 ("WS01", "ws1-b.pml", 2)]
    # Exact values survive the dataset: ticks of durations and times, 64-bit frames.
    row = case.sql("SELECT duration, epoch_ns(timestamp), stacktrace, tid FROM events "
                   "WHERE capture = 'srv.pml' ORDER BY event_index LIMIT 1").fetchall()[0]
    assert row == (Decimal("0.0001234"), 1709647202 * 10**9, [0xFFFFF80000001000], 300)
    assert case.sql("SELECT computer, process_name FROM processes ORDER BY ALL").fetchall() == [
        ("SRV", "p300.exe"), ("WS01", "p100.exe"), ("WS01", "p200.exe")]
    assert case.sql("SELECT count(*) FROM modules").fetchall()[0] == (3,)
    table = case.to_arrow()
    assert table.num_rows == 7 and {"computer", "capture", "detail", "operation_code"} <= set(
        table.column_names)
    assert varnell.sql("SELECT count(*) FROM captures", ingested_case).fetchall()[0] == (3,)


def test_a_query_on_one_computer_reads_only_its_files(ingested_case):
    rows = Case(ingested_case).sql(
        "EXPLAIN SELECT operation, sum(tid) FROM events WHERE computer = 'SRV' GROUP BY 1").fetchall()
    plan = "\n".join(row[-1] for row in rows)
    assert "File Filters: computer = 'SRV'" in plan
    assert "Scanning Files: 1/3" in plan


def test_sql_errors_and_empty_case(ingested_case, tmp_path):
    with pytest.raises(case_mod.VarnellError, match="nope"):
        Case(ingested_case).sql("SELECT nope FROM events")
    with pytest.raises(case_mod.VarnellError, match="no case here"):
        Case(tmp_path / "missing")
    with pytest.raises(case_mod.VarnellError, match="no captures yet"):
        Case(tmp_path).sql("SELECT 1")


def test_reingest_is_incremental_and_force_redoes(case_captures, tmp_path):
    case = tmp_path / "case"
    first = ingest([case_captures["ws1-a"]], case, workers=1)
    before = Case(case).captures[0]["ingested_at"]
    results = ingest(list(case_captures.values()), case, workers=2)
    assert [r.status for r in results] == ["skipped", "ingested", "ingested"]
    def ingested_at():
        return {r["capture"]: r["ingested_at"] for r in Case(case).captures}

    assert first[0].status == "ingested" and ingested_at()["ws1-a.pml"] == before
    again = ingest([case_captures["ws1-a"]], case, force=True, workers=1)
    assert again[0].status == "ingested"
    assert len(ingested_at()) == 3 and ingested_at()["ws1-a.pml"] > before
    assert Case(case).sql("SELECT count(*) FROM events").fetchall()[0] == (7,)  # no duplicates
    assert not (case / ".staging").exists()


def test_the_same_file_name_twice_gets_two_captures(case_captures, tmp_path):
    other = tmp_path / "elsewhere" / "ws1-a.pml"
    other.parent.mkdir()
    other.write_bytes(Path(case_captures["ws1-b"]).read_bytes())
    ingest([case_captures["ws1-a"], other], tmp_path / "case", workers=1)
    assert partitions(tmp_path / "case") == ["computer=WS01/capture=ws1-a-2.pml",
                                             "computer=WS01/capture=ws1-a.pml"]


def test_unreadable_captures_are_reported_and_the_others_ingested(case_captures, tmp_path, capsys):
    junk = tmp_path / "junk.pml"
    junk.write_bytes(b"not a capture" * 100)
    case = tmp_path / "case"
    status = main(["ingest", case_captures["srv"], str(junk), str(tmp_path / "gone.pml"),
                   "--case", str(case)])
    err = capsys.readouterr().err
    assert status == 1
    assert f"{junk}: " in err and "gone.pml: No such file or directory" in err
    assert f"{case_captures['srv']}: ingested without 1 damaged event" in err
    assert "1 ingested (2 events), 0 already in the case, 2 failed" in err
    assert partitions(case) == ["computer=SRV/capture=srv.pml"]


def test_interrupted_ingest_leaves_no_partial_capture(case_captures, tmp_path, monkeypatch):
    case = str(tmp_path / "case")
    jobs, _ = case_mod.plan([case_captures["ws1-a"]], case)

    def interrupted(path, batches):
        Path(path).write_bytes(b"PAR1 half")
        raise KeyboardInterrupt

    monkeypatch.setattr(case_mod, "_write_parquet", interrupted)
    with pytest.raises(KeyboardInterrupt):
        case_mod.ingest_one(jobs[0])
    assert partitions(case) == [] and os.listdir(os.path.join(case, ".staging")) == []


def test_a_crash_leaves_only_staging_which_the_next_ingest_removes(case_captures, tmp_path):
    case = tmp_path / "case"
    # The process dies (SIGKILL) with everything staged, just before its rename.
    script = (f"import os, signal, varnell.sources.ingest as c\n"
              f"c._commit = lambda *a: os.kill(os.getpid(), signal.SIGKILL)\n"
              f"jobs, _ = c.plan([{case_captures['ws1-a']!r}], {str(case)!r})\n"
              f"c.ingest_one(jobs[0])\n")
    env = {**os.environ, "PYTHONPATH": PYTHON_DIR}
    proc = subprocess.run([sys.executable, "-c", script], env=env)
    assert proc.returncode == -9
    staged = list((case / ".staging").iterdir())
    assert len(staged) == 1 and (staged[0] / "events.parquet").exists()
    assert partitions(case) == []
    results = ingest([case_captures["ws1-b"]], case, workers=1)
    assert results[0].status == "ingested" and not (case / ".staging").exists()
    assert Case(case).sql("SELECT count(*) FROM events").fetchall()[0] == (2,)
