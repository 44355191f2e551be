"""Evidence in an S3-compatible store (moto on loopback, spoken to over the
S3 protocol): commands over s3:// equal the same over local files; a case in
the store shows readers whole captures only, and its ingests exclude each
other; exports are whole or absent; the spool copies once, checks and evicts;
failures are one line naming the URI."""
import contextlib
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import varnell
from varnell import Case, stores
from varnell.cli import main
from varnell.sources import remote, store
from varnell.sources.ingest import IngestInterrupted

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(varnell.__file__)))


@pytest.fixture(autouse=True)
def _fresh_filesystems():
    yield
    stores.forget()


@pytest.fixture(scope="module")
def evidence(s3, case_captures, ingested_case):
    """The three captures under s3://BUCKET/captures/, and a case of them
    ingested from there into s3://BUCKET/case."""
    bucket = s3.bucket()
    for path in case_captures.values():
        s3.put(bucket, f"captures/{Path(path).name}", path)
    results = varnell.ingest([f"s3://{bucket}/captures/{Path(p).name}" for p in case_captures.values()],
                             f"s3://{bucket}/case", workers=2)
    assert [r.status for r in results] == ["ingested"] * 3
    return {"bucket": bucket, "captures": f"s3://{bucket}/captures/", "case": f"s3://{bucket}/case",
            "local_captures": str(Path(case_captures["srv"]).parent), "local_case": ingested_case}


def run(capsys, argv):
    status = main(argv)
    out, err = capsys.readouterr()
    return status, out, err


# The same command over the store and over local files: {c} the captures'
# directory, {case} the case.
SAME = [
    ["count", "{c}"],
    ["count", "{c}srv.pml", "-w", "pid == 300"],
    ["events", "{c}ws1-a.pml", "-f", "all", "--format", "jsonl"],
    ["timeline", "{c}", "--format", "csv"],
    ["timeline", "{case}", "--format", "jsonl", "--from", "2024-03-05T14:00:02"],
    ["count", "{case}", "-w", "computer == WS01"],
    ["sql", "SELECT computer, capture, operation, count(*), sum(duration) FROM events "
            "GROUP BY ALL ORDER BY ALL", "{case}"],
    ["sql", "SELECT process_name, count(*) FROM processes GROUP BY 1 ORDER BY 1", "{case}"],
    ["summary", "processes", "{case}"],
    ["hunt", str(EXAMPLES / "sigma"), "{case}"],
    ["ps", "{case}"],
]


@pytest.mark.parametrize("argv", SAME, ids=[" ".join(a[:2]) for a in SAME])
def test_commands_over_the_store_equal_the_same_over_local_files(evidence, capsys, argv):
    remote_argv = [a.format(c=evidence["captures"], case=evidence["case"]) for a in argv]
    local_argv = [a.format(c=evidence["local_captures"] + "/", case=evidence["local_case"])
                  for a in argv]
    status, from_store, err = run(capsys, remote_argv)
    assert status == 0, err
    # Captures are named as given: the URI, or the path.
    from_store = from_store.replace(evidence["captures"], evidence["local_captures"] + "/") \
        .replace(evidence["case"], evidence["local_case"])
    assert (0, from_store) == run(capsys, local_argv)[:2]
    assert from_store


def test_the_case_in_the_store_is_the_local_case(evidence):
    mine, theirs = Case(evidence["case"]), Case(evidence["local_case"])
    query = "SELECT * FROM events ORDER BY computer, capture, event_index"
    assert mine.sql(query).fetchall() == theirs.sql(query).fetchall()
    drop = ("file", "ingested_at")
    assert [{k: v for k, v in r.items() if k not in drop} for r in mine.captures] == \
        [{k: v for k, v in r.items() if k not in drop} for r in theirs.captures]
    assert mine.captures[0]["file"] == evidence["captures"] + "srv.pml"
    with varnell.open(evidence["captures"] + "srv.pml") as cap:
        assert (cap.path, cap.count()) == (evidence["captures"] + "srv.pml", 2)
    # Incremental by hash: the same captures again, from disk this time, are skipped.
    again = varnell.ingest(list(Path(evidence["local_captures"]).glob("*.pml")), evidence["case"],
                           workers=1)
    assert {r.status for r in again} == {"skipped"}


def test_exports_to_the_store_are_the_local_files(evidence, s3, capsys, tmp_path):
    bucket = evidence["bucket"]
    for name in ("srv.csv", "srv.parquet", "srv.jsonl.gz"):
        local = tmp_path / name
        assert run(capsys, ["export", f"{evidence['captures']}srv.pml", str(local)])[0] == 0
        assert run(capsys, ["export", f"{evidence['captures']}srv.pml",
                            f"s3://{bucket}/exports/{name}"])[0] == 0
        if name.endswith(".gz"):
            import gzip

            assert gzip.decompress(s3.get(bucket, f"exports/{name}")) == gzip.decompress(local.read_bytes())
        elif not name.endswith(".parquet"):   # Parquet files carry their writer's metadata
            assert s3.get(bucket, f"exports/{name}") == local.read_bytes()
    status, _, err = run(capsys, ["sql", "SELECT count(*) AS n FROM events", evidence["case"],
                                  "-o", f"s3://{bucket}/exports/n.jsonl"])
    assert status == 0, err
    assert json.loads(s3.get(bucket, "exports/n.jsonl")) == {"n": 7}
    # An object is replaced only when asked.
    status, _, err = run(capsys, ["export", evidence["local_case"], f"s3://{bucket}/exports/srv.csv"])
    assert status == 2 and err == f"varnell: error: s3://{bucket}/exports/srv.csv: already exists (--force replaces it)\n"
    assert run(capsys, ["export", evidence["local_case"], f"s3://{bucket}/exports/srv.csv",
                        "--force"])[0] == 0
    assert s3.get(bucket, "exports/srv.csv").count(b"\n") == 8


def test_an_export_that_fails_leaves_no_object(evidence, s3, capsys, monkeypatch):
    import varnell.outputs.rows as rows

    def fail_midway(stream, batches, *args, **kwargs):
        stream.write(b"timestamp,pid\n1,2\n")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(rows, "write_text", fail_midway)
    status, _, err = run(capsys, ["export", evidence["local_case"],
                                  f"s3://{evidence['bucket']}/exports/failed.csv"])
    assert status == 2 and "No space left on device" in err
    assert s3.keys(evidence["bucket"], "exports/failed") == []


def _published(case):
    return sorted((c["computer"], c["capture"]) for c in store.read_manifest(case)["captures"])


def test_an_ingest_interrupted_halfway_leaves_nothing_visible(s3, case_captures, capsys,
                                                              monkeypatch):
    bucket = s3.bucket()
    case = f"s3://{bucket}/case"
    publish = store.publish
    calls = []

    def second_publish_interrupted(uri, manifest, entry):
        calls.append(entry["capture"])
        if len(calls) == 2:   # the files are copied into place; the marker is not yet written
            raise KeyboardInterrupt
        publish(uri, manifest, entry)

    monkeypatch.setattr(store, "publish", second_publish_interrupted)
    # As after a crash: nothing cleans up behind the interrupted ingest.
    monkeypatch.setattr(store, "clean", lambda uri, manifest: None)
    paths = list(case_captures.values())
    with pytest.raises(IngestInterrupted) as stopped:
        varnell.ingest(paths, case, workers=1)
    statuses = sorted(r.status for r in stopped.value.results)
    assert statuses == ["cancelled", "cancelled", "ingested"]
    # The second capture's files are in the store; readers see the first only. (Whether
    # the third capture's upload reached the staging prefix before the interrupt is a
    # race between the worker and the driver, so the staging prefix is not asserted.)
    assert len(s3.keys(bucket, "case/computer=")) == 8
    assert len(_published(case)) == 1
    assert Case(case).sql("SELECT count(DISTINCT capture) FROM events").fetchall() == [(1,)]
    status, out, _ = run(capsys, ["count", case])
    assert status == 0 and out.count("\n") == 1
    # The next ingest removes what was never published and completes the case.
    monkeypatch.undo()
    assert sorted(r.status for r in varnell.ingest(paths, case, workers=1)) == \
        ["ingested", "ingested", "skipped"]
    assert len(s3.keys(bucket, "case/computer=")) == 12 and not s3.keys(bucket, "case/.staging/")
    assert Case(case).sql("SELECT count(*) FROM events").fetchall() == [(7,)]


def test_two_ingests_of_one_case_conflict(s3, case_captures, capsys):
    bucket = s3.bucket()
    case = f"s3://{bucket}/case"
    # Started at the same moment, exactly one takes the case.
    locks = [store.StoreLock(case) for _ in range(4)]
    start = threading.Barrier(len(locks))
    won = []

    def take(lock):
        start.wait()
        try:
            lock.acquire()
            won.append(lock)
        except varnell.VarnellError as exc:
            assert str(exc) == f"{case}: another ingest is writing this case"

    threads = [threading.Thread(target=take, args=(lock,)) for lock in locks]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(won) == 1
    status, _, err = run(capsys, ["ingest", case_captures["srv"], "--case", case, "-j", "1"])
    assert (status, err) == (2, f"varnell: error: {case}: another ingest is writing this case\n")
    assert s3.keys(bucket, "case/computer=") == []
    won[0].release()
    status, _, err = run(capsys, ["ingest", case_captures["srv"], "--case", case, "-j", "1"])
    assert status == 0, err
    assert s3.keys(bucket, "case/.lock") == []


def test_a_lock_whose_lease_ran_out_is_taken_over_and_its_owner_cannot_free_it(s3):
    case = f"s3://{s3.bucket()}/case"
    dead = store.StoreLock(case, lease=0.5)
    dead.acquire()
    dead._stop.set()   # its ingest died: nobody renews the lease
    with pytest.raises(varnell.VarnellError, match="another ingest"):
        store.StoreLock(case).acquire()
    time.sleep(0.6)
    alive = store.StoreLock(case)
    alive.acquire()
    dead.release()   # too late: the lock is no longer the one it wrote
    assert json.loads(s3.get(case.split("/")[2], "case/.lock"))["token"] == alive.token
    # A renewal finds out when the lock is no longer its own; nothing is published then.
    assert alive.renew()
    alive.etag = '"overtaken"'
    assert not alive.renew()
    with pytest.raises(varnell.VarnellError, match="lost its lock"):
        alive.check()
    alive.release()


# ---- the spool ----------------------------------------------------------------------

def test_the_spool_copies_once_checks_and_evicts_the_least_recently_used(s3, case_captures,
                                                                         tmp_path, monkeypatch):
    monkeypatch.setenv("VARNELL_SPOOL", str(tmp_path / "spool"))
    bucket = s3.bucket()
    uris = {name: s3.put(bucket, f"{name}.pml", path) for name, path in case_captures.items()}
    sizes = {name: os.path.getsize(path) for name, path in case_captures.items()}
    copies = []
    copy = remote._copy
    monkeypatch.setattr(remote, "_copy", lambda *a: copies.append(a[2]) or copy(*a))

    first = remote.fetch(uris["ws1-a"])
    assert Path(first.path).read_bytes() == Path(case_captures["ws1-a"]).read_bytes()
    assert remote.fetch(uris["ws1-a"]) == first and copies == [uris["ws1-a"]]
    # A copy that is not the size it was checked to be is never used.
    with open(first.path, "r+b") as f:
        f.truncate(100)
    assert Path(remote.fetch(uris["ws1-a"]).path).stat().st_size == sizes["ws1-a"]
    assert len(copies) == 2
    # Room for two of the three: the least recently used goes.
    monkeypatch.setenv("VARNELL_SPOOL_SIZE", str(sizes["ws1-a"] + sizes["ws1-b"] + sizes["srv"] - 1))
    remote.fetch(uris["ws1-b"])
    time.sleep(0.01)
    remote.fetch(uris["ws1-a"])   # used again: ws1-b is now the oldest
    time.sleep(0.01)
    remote.fetch(uris["srv"])
    assert sorted(e["uri"] for e in remote.entries()) == sorted([uris["ws1-a"], uris["srv"]])
    # An object changed in the store is copied again (known by its size and
    # time, to the second).
    time.sleep(1.1)
    s3.put(bucket, "srv.pml", case_captures["ws1-a"])
    assert remote.fetch(uris["srv"]).sha256 == first.sha256
    # Larger than the whole spool: refused, naming the limit.
    monkeypatch.setenv("VARNELL_SPOOL_SIZE", "1K")
    with pytest.raises(stores.StoreError, match=r"more than the spool holds \(VARNELL_SPOOL_SIZE"):
        remote.fetch(uris["ws1-b"])


def test_a_partial_copy_is_never_used_and_concurrent_readers_copy_once(s3, case_captures,
                                                                      tmp_path, monkeypatch):
    monkeypatch.setenv("VARNELL_SPOOL", str(tmp_path / "spool"))
    uri = s3.put(s3.bucket(), "srv.pml", case_captures["srv"])

    @contextlib.contextmanager
    def interrupted(label, total):
        def report(done, all_):
            raise KeyboardInterrupt   # Ctrl-C in the middle of the copy
        yield report

    monkeypatch.setattr(remote, "progress_hook", interrupted)
    with pytest.raises(KeyboardInterrupt):
        remote.fetch(uri)
    monkeypatch.setattr(remote, "progress_hook", None)
    assert remote.entries() == []
    assert not [p for p in (tmp_path / "spool").rglob("*") if p.suffix in (".part", ".pml")]

    copies = []
    copy = remote._copy
    monkeypatch.setattr(remote, "_copy", lambda *a: copies.append(1) or copy(*a))
    got = []
    threads = [threading.Thread(target=lambda: got.append(remote.fetch(uri))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(copies) == 1 and len(set(got)) == 1


def test_the_spool_command_says_where_it_is_and_empties_it(s3, case_captures, tmp_path,
                                                          monkeypatch, capsys):
    monkeypatch.setenv("VARNELL_SPOOL", str(tmp_path / "spool"))
    uri = s3.put(s3.bucket(), "srv.pml", case_captures["srv"])
    status, _, err = run(capsys, ["count", uri])
    assert status == 0 and f"into the spool {tmp_path / 'spool'}" in err
    status, out, _ = run(capsys, ["spool"])
    assert status == 0 and str(tmp_path / "spool") in out and uri in out
    status, _, err = run(capsys, ["spool", "--clear"])
    assert status == 0 and remote.entries() == []


# ---- failures: one line naming the URI -----------------------------------------------

def _cli(env, *argv):
    return subprocess.run([sys.executable, "-m", "varnell", *argv], capture_output=True, text=True,
                          env=dict(env, PYTHONPATH=PYTHON_DIR), timeout=120)


def test_a_wrong_endpoint_or_missing_credentials_is_one_line_naming_the_uri(evidence, tmp_path):
    uri = evidence["captures"] + "srv.pml"
    env = dict(os.environ, VARNELL_SPOOL=str(tmp_path / "spool"))
    unreachable = dict(env, AWS_ENDPOINT_URL="http://127.0.0.1:9")
    anonymous = {k: v for k, v in env.items()
                 if k not in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY")}
    anonymous["AWS_SHARED_CREDENTIALS_FILE"] = anonymous["AWS_CONFIG_FILE"] = str(tmp_path / "none")
    cases = [
        (unreachable, ["count", uri], f"{uri}: cannot reach the store at http://127.0.0.1:9"),
        (anonymous, ["count", uri], f"{uri}: access denied: check the credentials"),
        (unreachable, ["export", evidence["local_case"], f"s3://{evidence['bucket']}/x.csv"],
         f"s3://{evidence['bucket']}/x.csv: cannot reach the store"),
        (anonymous, ["sql", "SELECT 1", evidence["case"]], f"{evidence['case']}: access denied"),
        (env, ["count", evidence["captures"] + "missing.pml"], "missing.pml: no such object or prefix"),
        (env, ["count", "ftp://host/a.pml"], "ftp://host/a.pml: 'ftp://' is not a store varnell reads"),
    ]
    for environment, argv, words in cases:
        done = _cli(environment, *argv)
        assert done.returncode == 2, (argv, done.stderr)
        assert done.stderr.startswith("varnell: error: ") and done.stderr.count("\n") == 1, done.stderr
        assert words in done.stderr, done.stderr
