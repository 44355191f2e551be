"""A case: many captures kept as one Parquet dataset, and SQL over it.

On disk a case is Hive-partitioned by computer and capture::

    CASE/computer=WS01/capture=day1.pml/events.parquet
                                       /processes.parquet
                                       /modules.parquet
                                       /capture.parquet     (one row: the captures table)

Each capture is written into a hidden staging directory of the case and moved
into place with one rename, so it is there completely or not at all; staging
left by a crash is removed by the next ingest. Ingests of one case take a lock,
so two of them never interleave.
"""

from __future__ import annotations

import concurrent.futures as _futures
import contextlib
import datetime as _dt
import fcntl
import hashlib
import multiprocessing
import os
import re
import shutil
import signal
import uuid
import warnings
from dataclasses import dataclass
from typing import (TYPE_CHECKING, Any, Callable, Dict, Iterable, Iterator, List, Optional,
                    Sequence, Tuple)

from .capture import Capture
from .errors import CaptureError, DamagedEventWarning, VarnellError

if TYPE_CHECKING:  # pragma: no cover
    import duckdb
    import pyarrow as pa

__all__ = ["Case", "IngestResult", "ingest", "sql", "TABLES"]

#: Tables of a case: the events and the small tables of a single capture,
#: and one row per capture.
TABLES = ("events", "processes", "modules", "captures")
_FILES = {"events": "events.parquet", "processes": "processes.parquet",
          "modules": "modules.parquet", "captures": "capture.parquet"}
_STAGING = ".staging"
_LOCK = ".lock"
_HASH_CHUNK = 1 << 22
# Characters kept in a partition's directory name; the others become "_" so
# that every reader (DuckDB, Spark, Hive) reads the value back unchanged.
_UNSAFE = re.compile(r"[^A-Za-z0-9._\-]")
_PARTITION_TYPES = "hive_types={'computer': 'VARCHAR', 'capture': 'VARCHAR'}"


# ---- event columns -------------------------------------------------------------

def _events_schema(cap: Capture) -> "pa.Schema":
    """The schema of every event column of ``cap``."""
    from .arrow import columns_for, schema_of

    return schema_of(cap, columns_for("all"))


def _event_batches(cap: Capture, where: Any = None, *, batch_size: int = 1 << 16,
                   progress: Optional[Callable[[int, int], None]] = None) -> "pa.RecordBatchReader":
    """Every column of the matching readable events of ``cap``, a batch at a
    time; damaged events are skipped and recorded on the capture."""
    return cap.arrow_batches(where, "all", batch_size=batch_size, progress=progress)


def _processes_table(cap: Capture) -> "pa.Table":
    return cap.processes_table(tz="UTC")


def _modules_table(cap: Capture) -> "pa.Table":
    return cap.modules_table()


def _write_parquet(path: str, batches: "pa.RecordBatchReader") -> int:
    """Write a stream of batches to a new Parquet file; returns the rows."""
    from .parquet import write_parquet

    with open(path, "wb") as f:
        return write_parquet(f, batches)


# ---- the captures table ----------------------------------------------------------

def captures_schema() -> "pa.Schema":
    import pyarrow as pa

    stamp = pa.timestamp("ns", tz="UTC")
    return pa.schema([
        ("file", pa.string()), ("file_name", pa.string()), ("sha256", pa.string()),
        ("size", pa.int64()), ("computer_name", pa.string()),
        ("first_event", stamp), ("last_event", stamp),
        ("declared_events", pa.int64()), ("readable_events", pa.int64()),
        ("damaged_events", pa.int64()), ("recovered", pa.bool_()),
        ("ingested_at", stamp),
    ])


def partition_value(text: str, fallback: str) -> str:
    """``text`` as a directory name every Hive reader reads back as it is."""
    value = _UNSAFE.sub("_", text.strip()).lstrip(".")
    return value or fallback


def sha256_of(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(_HASH_CHUNK), b""):
            digest.update(chunk)
    return digest.hexdigest()


def _partition_dir(case_dir: str, computer: str, capture: str) -> str:
    return os.path.join(case_dir, f"computer={computer}", f"capture={capture}")


def _existing(case_dir: str) -> List[Dict[str, Any]]:
    """The rows of the captures table, with the partition of each."""
    import pyarrow.parquet as pq

    rows = []
    for computer_dir in sorted(os.listdir(case_dir)) if os.path.isdir(case_dir) else []:
        if not computer_dir.startswith("computer="):
            continue
        for capture_dir in sorted(os.listdir(os.path.join(case_dir, computer_dir))):
            path = os.path.join(case_dir, computer_dir, capture_dir, _FILES["captures"])
            if not capture_dir.startswith("capture=") or not os.path.isfile(path):
                continue
            for row in pq.read_table(path).to_pylist():
                row["computer"] = computer_dir.partition("=")[2]
                row["capture"] = capture_dir.partition("=")[2]
                rows.append(row)
    return rows


# ---- ingesting ---------------------------------------------------------------------

@dataclass
class IngestResult:
    """What became of one capture: ``status`` is "ingested", "skipped" (its
    hash is in the case already) or "failed" (``message`` says why)."""

    path: str
    status: str
    computer: str = ""
    capture: str = ""
    events: int = 0
    damaged_events: int = 0
    message: str = ""


@dataclass
class _Job:
    path: str
    case_dir: str
    capture: str
    sha256: str
    recover: bool
    replace: Optional[Tuple[str, str]]  # the partition of this capture already in the case


_progress_queue: Any = None
_busy = False


def _worker_init(queue: Any) -> None:
    global _progress_queue
    _progress_queue = queue
    signal.signal(signal.SIGINT, _interrupted)


def _interrupted(signum: int, frame: Any) -> None:
    # Ctrl-C reaches the workers too: one at work stops (and removes its
    # staging), an idle one just ends, without a traceback.
    if _busy:
        raise KeyboardInterrupt
    raise SystemExit(130)


def _hash_job(path: str) -> Tuple[str, Optional[str], str]:
    try:
        return path, sha256_of(path), ""
    except OSError as exc:
        return path, None, f"{exc.strerror or exc}"


def ingest_one(job: _Job, progress: Optional[Callable[[int, int], None]] = None) -> IngestResult:
    """Ingest one capture into the case: staged, then moved into place."""
    staging_root = os.path.join(job.case_dir, _STAGING)
    os.makedirs(staging_root, exist_ok=True)
    stage = os.path.join(staging_root, uuid.uuid4().hex)
    try:
        # Damage is counted in the captures table and reported by the caller.
        with warnings.catch_warnings(), \
                Capture(job.path, recover=job.recover, errors="skip") as cap:
            warnings.simplefilter("ignore", DamagedEventWarning)
            computer_name = cap.system.get("Computer Name", "")
            computer = partition_value(computer_name, "unknown")
            os.mkdir(stage)
            batches = _event_batches(cap, progress=progress)
            events = _write_parquet(os.path.join(stage, _FILES["events"]), batches)
            import pyarrow as pa
            import pyarrow.parquet as pq

            pq.write_table(_processes_table(cap), os.path.join(stage, _FILES["processes"]),
                           compression="zstd")
            pq.write_table(_modules_table(cap), os.path.join(stage, _FILES["modules"]),
                           compression="zstd")
            health = cap._open_core().health()
            damaged = len(cap.damaged)
            times = cap.time_range
            row = {"file": os.path.abspath(job.path), "file_name": os.path.basename(job.path),
                   "sha256": job.sha256, "size": os.path.getsize(job.path),
                   "computer_name": computer_name, "first_event": times.first,
                   "last_event": times.last, "declared_events": health["declared_events"],
                   "readable_events": events, "damaged_events": damaged,
                   "recovered": bool(health["recovered"]),
                   "ingested_at": _dt.datetime.now(_dt.timezone.utc)}
            pq.write_table(pa.Table.from_pylist([row], schema=captures_schema()),
                           os.path.join(stage, _FILES["captures"]))
        _commit(job, stage, computer)
    except BaseException as exc:
        shutil.rmtree(stage, ignore_errors=True)
        if isinstance(exc, (CaptureError, OSError)):
            return IngestResult(job.path, "failed", capture=job.capture, message=_reason(exc))
        raise
    return IngestResult(job.path, "ingested", computer, job.capture, events, damaged)


def _reason(exc: BaseException) -> str:
    if isinstance(exc, CaptureError) and exc.recoverable:
        return f"{exc.reason} (--recover reads the events it holds)"
    if isinstance(exc, CaptureError):
        return exc.reason or str(exc)
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    return str(exc)


def _commit(job: _Job, stage: str, computer: str) -> None:
    """Move the staged capture into place: one rename. A capture ingested
    again is first moved out (into staging, removed after)."""
    for name in os.listdir(stage):
        with open(os.path.join(stage, name), "rb") as f:
            os.fsync(f.fileno())
    target = _partition_dir(job.case_dir, computer, job.capture)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    old = None
    if job.replace is not None:
        previous = _partition_dir(job.case_dir, *job.replace)
        if os.path.isdir(previous):
            old = stage + ".old"
            os.rename(previous, old)
    if os.path.isdir(target):  # a capture of the same name left by an older ingest
        old = old or stage + ".old"
        os.rename(target, old)
    os.rename(stage, target)
    if old is not None:
        shutil.rmtree(old, ignore_errors=True)


def _run_job(job: _Job) -> IngestResult:
    """A job in a worker process, reporting (path, events done) as it goes."""
    global _busy
    queue = _progress_queue

    def report(done: int, total: int) -> None:
        if queue is not None:
            queue.put((job.path, done, total))

    _busy = True
    try:
        return ingest_one(job, report)
    finally:
        _busy = False


@contextlib.contextmanager
def _locked(case_dir: str) -> Iterator[None]:
    os.makedirs(case_dir, exist_ok=True)
    with open(os.path.join(case_dir, _LOCK), "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise VarnellError(f"{case_dir}: another ingest is writing this case") from None
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def _clean_staging(case_dir: str) -> None:
    """Remove what an ingest that crashed left: only ever staging."""
    shutil.rmtree(os.path.join(case_dir, _STAGING), ignore_errors=True)


def _names(paths: Sequence[str], hashes: Dict[str, str],
           existing: List[Dict[str, Any]]) -> Dict[str, str]:
    """The capture name of each path: its file name, made unique in the case
    (a capture already in it keeps its name)."""
    by_hash = {row["sha256"]: row["capture"] for row in existing}
    used = {row["capture"] for row in existing}
    names = {}
    for path in paths:
        known = by_hash.get(hashes[path])
        if known is not None:
            names[path] = known
            continue
        base = partition_value(os.path.basename(path), "capture")
        stem, ext = os.path.splitext(base)
        name, n = base, 1
        while name in used:
            n += 1
            name = f"{stem}-{n}{ext}"
        used.add(name)
        names[path] = name
    return names


def plan(paths: Sequence[str], case_dir: str, *, force: bool = False, recover: bool = False,
         hashes: Optional[Dict[str, Optional[str]]] = None) -> Tuple[List[_Job], List[IngestResult]]:
    """The jobs an ingest of ``paths`` runs, and the results known already
    (captures skipped, files that cannot be read)."""
    existing = _existing(case_dir)
    if hashes is None:
        hashes = {p: _hash_job(p)[1] for p in paths}
    done: List[IngestResult] = []
    readable = []
    for path in paths:
        if hashes.get(path) is None:
            try:
                os.close(os.open(path, os.O_RDONLY))
                message = "cannot be read"
            except OSError as exc:
                message = exc.strerror or str(exc)
            done.append(IngestResult(path, "failed", message=message))
        else:
            readable.append(path)
    known = {row["sha256"]: row for row in existing}
    names = _names(readable, hashes, existing)  # type: ignore[arg-type]
    jobs: List[_Job] = []
    seen = set()
    for path in readable:
        digest = hashes[path]
        row = known.get(digest)
        if digest in seen or (row is not None and not force):
            computer = row["computer"] if row else ""
            done.append(IngestResult(path, "skipped", computer, names[path],
                                     message="already in the case"))
            continue
        seen.add(digest)
        replace = (row["computer"], row["capture"]) if row is not None else None
        jobs.append(_Job(path, case_dir, names[path], digest, recover, replace))  # type: ignore[arg-type]
    return jobs, done


def ingest(paths: Iterable[Any], case_dir: Any, *, force: bool = False, recover: bool = False,
           workers: Optional[int] = None,
           progress: Optional[Callable[[int, int], None]] = None) -> List[IngestResult]:
    """Ingest capture files into the case at ``case_dir`` (made if need be);
    returns one :class:`IngestResult` per file, in the order given.

    A capture whose SHA-256 is in the case already is skipped (``force``
    ingests it again, in place). Captures are read in parallel by ``workers``
    processes (the local cores by default). A damaged capture is ingested with
    its readable events and its damage counted; one that cannot be read is
    reported and the others go on. ``progress`` gets (events done, events in
    all). Interrupted, the case holds each capture completely or not at all.
    """
    case_dir = os.fsdecode(os.fspath(case_dir))
    paths = [os.fsdecode(os.fspath(p)) for p in paths]
    if os.path.exists(case_dir) and not os.path.isdir(case_dir):
        raise NotADirectoryError(20, "Not a directory", case_dir)
    with _locked(case_dir):
        _clean_staging(case_dir)
        workers = max(1, min(workers or os.cpu_count() or 1, len(paths) or 1))
        context = multiprocessing.get_context("spawn")
        queue = context.Queue() if progress is not None else None
        with _futures.ProcessPoolExecutor(workers, mp_context=context, initializer=_worker_init,
                                          initargs=(queue,)) as pool:
            try:
                hashes = dict((p, h) for p, h, _ in pool.map(_hash_job, paths))
                jobs, done = plan(paths, case_dir, force=force, recover=recover, hashes=hashes)
                futures = [pool.submit(_run_job, job) for job in jobs]
                _wait(futures, jobs, queue, progress)
                done += [f.result() for f in futures]
            except BaseException:
                pool.shutdown(wait=True, cancel_futures=True)
                _clean_staging(case_dir)
                raise
        _clean_staging(case_dir)
    order = {p: i for i, p in enumerate(paths)}
    return sorted(done, key=lambda r: order[r.path])


def _wait(futures: List["_futures.Future[IngestResult]"], jobs: List[_Job], queue: Any,
          progress: Optional[Callable[[int, int], None]]) -> None:
    import queue as _queue

    totals: Dict[str, int] = {}
    done: Dict[str, int] = {}
    pending = set(futures)
    while pending:
        finished, pending = _futures.wait(pending, timeout=0.1,
                                          return_when=_futures.FIRST_COMPLETED)
        if queue is None:
            continue
        while True:
            try:
                path, count, total = queue.get_nowait()
            except _queue.Empty:
                break
            done[path], totals[path] = count, total
        for future, job in zip(futures, jobs):
            if future.done() and job.path in totals:
                done[job.path] = totals[job.path]
        progress(sum(done.values()), _estimate(jobs, totals))  # type: ignore[misc]


def _estimate(jobs: List[_Job], totals: Dict[str, int]) -> int:
    """Events in all: those reported, and an estimate by size for the others."""
    if not totals:
        return 0
    per_byte = sum(totals.values()) / max(1, sum(os.path.getsize(j.path) for j in jobs
                                                  if j.path in totals))
    return sum(totals.get(j.path) or int(os.path.getsize(j.path) * per_byte) for j in jobs)


# ---- reading a case -----------------------------------------------------------------

def _files(case_dir: str, table: str) -> str:
    return os.path.join(case_dir, "computer=*", "capture=*", _FILES[table]).replace("'", "''")


# duration as exact seconds, as SQL over a capture shows it.
_EVENTS_VIEW = ("SELECT * REPLACE (CAST(CAST(duration // 100 AS DECIMAL(18, 0)) * 0.0000001 "
                "AS DECIMAL(18, 7)) AS duration) FROM read_parquet('{files}', "
                "hive_partitioning = true, " + _PARTITION_TYPES + ")")
_TABLE_VIEW = "SELECT * FROM read_parquet('{files}', hive_partitioning = true, " + _PARTITION_TYPES + ")"


class Case:
    """A case on disk (see :func:`ingest`), queried with DuckDB.

    The tables are ``events``, ``processes`` and ``modules``, as for a single
    capture, each with ``computer`` and ``capture`` columns, and ``captures``.
    A condition on ``computer`` or ``capture`` reads only those partitions."""

    def __init__(self, case_dir: Any):
        self.path = os.fsdecode(os.fspath(case_dir))
        if not os.path.isdir(self.path):
            raise VarnellError(f"{self.path}: no case here (varnell ingest makes one)")

    def __repr__(self) -> str:
        return f"<varnell.Case {self.path!r}>"

    def connect(self, query: Optional[str] = None) -> "duckdb.DuckDBPyConnection":
        """A DuckDB connection with the case's tables as views; with ``query``,
        only those it may name (binding a view reads every file's footer)."""
        import duckdb

        if not any(name.startswith("computer=") for name in os.listdir(self.path)):
            raise VarnellError(f"{self.path}: the case holds no captures yet")
        con = duckdb.connect()
        text = query.lower() if query is not None else None
        for table in TABLES:
            if text is not None and table not in text:
                continue
            view = _EVENTS_VIEW if table == "events" else _TABLE_VIEW
            con.execute(f"CREATE VIEW {table} AS " + view.replace("{files}", _files(self.path, table)))
        return con

    def sql(self, query: str) -> "duckdb.DuckDBPyRelation":
        """Run ``query`` over the case; the DuckDB relation (``.fetchall()``,
        ``.df()``, ``.arrow()``). Raises :class:`SQLError` with DuckDB's
        message when the query is refused."""
        import duckdb

        from .errors import SQLError
        from .sql import one_line

        con = self.connect(query)
        try:
            return con.sql(query)
        except duckdb.Error as exc:
            raise SQLError(one_line(exc)) from None

    def to_arrow(self, table: str = "events") -> "pa.Table":
        """A whole table of the case as a ``pyarrow.Table``."""
        if table not in TABLES:
            raise VarnellError(f"unknown table '{table}': use {', '.join(TABLES)}")
        return _arrow_table(self.sql(f"SELECT * FROM {table}"))

    @property
    def captures(self) -> List[Dict[str, Any]]:
        """The captures of the case, one dict each, by computer and capture."""
        return sorted(_existing(self.path), key=lambda r: (r["computer"], r["capture"]))

    def partitions(self) -> List[Tuple[str, str]]:
        """(computer, capture) of every capture, in the case's order."""
        return [(r["computer"], r["capture"]) for r in self.captures]

    def events_file(self, computer: str, capture: str) -> str:
        return os.path.join(_partition_dir(self.path, computer, capture), _FILES["events"])


def _arrow_table(relation: Any) -> "pa.Table":
    result = relation.arrow()
    return result.read_all() if hasattr(result, "read_all") else result


def sql(query: str, case_dir: Any) -> "duckdb.DuckDBPyRelation":
    """Run ``query`` over the case at ``case_dir`` (see :meth:`Case.sql`)."""
    return Case(case_dir).sql(query)
