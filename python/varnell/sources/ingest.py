"""Ingesting captures into a case (see :mod:`varnell.sources.case` for the
layout).

Each capture is written into a hidden staging directory of the case and moved
into place with one rename, so it is there completely or not at all; staging
left by a crash is removed by the next ingest. Ingests of one case take a lock,
so two of them never interleave. Interrupted (Ctrl-C), an ingest commits
nothing more and says which captures were done.

A case in an object store is written the same way in spirit, with the
store's means (see :mod:`varnell.sources.store`): staged under a prefix,
copied into place and published in the case's marker, under a lock object.
Captures may be URIs too: each is read from its spooled copy.
"""

from __future__ import annotations

import concurrent.futures as _futures
import contextlib
import datetime as _dt
import fcntl
import hashlib
import multiprocessing
import os
import shutil
import signal
import uuid
import warnings
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

from .. import stores
from ..core.capture import Capture
from ..core.columns import columns_for
from ..core.native import INTERNAL_COLUMNS
from ..errors import CaptureError, DamagedEventWarning, VarnellError
from .case import (FILES, LAYOUT_VERSION, captures_schema, existing_captures, partition_dir,
                   partition_value, write_marker)
from .targets import unique_names

__all__ = ["IngestResult", "IngestInterrupted", "ingest", "ingest_one", "plan", "sha256_of",
           "locked", "clean_staging", "hash_job", "Job", "commit_to_store", "session_for",
           "store_rows"]

_STAGING = ".staging"
_LOCK = ".lock"
_HASH_CHUNK = 1 << 22


@dataclass
class IngestResult:
    """What became of one capture: ``status`` is "ingested", "skipped" (its
    hash is in the case already), "failed" (``message`` says why) or
    "cancelled" (the ingest was interrupted before it was committed)."""

    path: str
    status: str
    computer: str = ""
    capture: str = ""
    events: int = 0
    damaged_events: int = 0
    message: str = ""
    stage: str = ""   # for a case in a store: the staging prefix, until committed


class IngestInterrupted(KeyboardInterrupt):
    """Ctrl-C during an ingest: ``results`` says what became of each capture
    (those committed before the signal stay in the case, whole)."""

    def __init__(self, results: List[IngestResult]):
        super().__init__()
        self.results = results


@dataclass
class Job:
    path: str
    case_dir: str
    capture: str
    sha256: str
    recover: bool
    replace: Optional[Tuple[str, str]]  # the partition of this capture already in the case


def sha256_of(path: str) -> str:
    if stores.is_uri(path):
        from .remote import fetch

        return fetch(path).sha256
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(_HASH_CHUNK), b""):
            digest.update(chunk)
    return digest.hexdigest()


def hash_job(path: str) -> Tuple[str, Optional[str], str]:
    try:
        return path, sha256_of(path), ""
    except stores.StoreError as exc:
        return path, None, exc.reason
    except OSError as exc:
        return path, None, f"{exc.strerror or exc}"


def _local(path: str) -> str:
    """The file to read a capture from: its spooled copy for a URI."""
    if stores.is_uri(path):
        from .remote import fetch

        return fetch(path).path
    return path


def _write_parquet(path: str, batches: Any) -> int:
    """Write a stream of batches to a new Parquet file; returns the rows."""
    from ..outputs.parquet import write_parquet

    with open(path, "wb") as f:
        return write_parquet(f, batches)


def ingest_one(job: Job, progress: Optional[Callable[[int, int], None]] = None,
               stopped: Callable[[], bool] = lambda: False) -> IngestResult:
    """Ingest one capture into the case: staged, then moved into place unless
    ``stopped()`` says the ingest was interrupted meanwhile. For a case in a
    store the capture is only staged there: the result's ``stage`` names it
    for :func:`commit_to_store`, which the ingest's driver calls."""
    remote_case = stores.is_uri(job.case_dir)
    if remote_case:
        import tempfile

        stage = tempfile.mkdtemp(prefix="varnell-ingest-")
        os.rmdir(stage)
    else:
        staging_root = os.path.join(job.case_dir, _STAGING)
        os.makedirs(staging_root, exist_ok=True)
        stage = os.path.join(staging_root, uuid.uuid4().hex)
    try:
        computer, events, damaged = _write_capture(job, stage, progress)
        if stopped():
            shutil.rmtree(stage, ignore_errors=True)
            return IngestResult(job.path, "cancelled", capture=job.capture)
        if remote_case:
            staged = _upload_stage(job, stage)
            shutil.rmtree(stage, ignore_errors=True)
            return IngestResult(job.path, "ingested", computer, job.capture, events, damaged,
                                stage=staged)
        _commit(job, stage, computer)
    except BaseException as exc:
        shutil.rmtree(stage, ignore_errors=True)
        if isinstance(exc, Exception) and not isinstance(exc, _Stopped):
            # Whatever this capture did, the others go on and the summary says it.
            return IngestResult(job.path, "failed", capture=job.capture, message=_reason(exc))
        raise
    return IngestResult(job.path, "ingested", computer, job.capture, events, damaged)


def _write_capture(job: Job, stage: str,
                   progress: Optional[Callable[[int, int], None]]) -> Tuple[str, int, int]:
    """The capture's files written into the new directory ``stage``:
    (its computer's partition, events written, damaged events)."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    local = _local(job.path)
    # Damage is counted in the captures table and reported by the caller.
    with warnings.catch_warnings(), Capture(local, recover=job.recover, errors="skip") as cap:
        warnings.simplefilter("ignore", DamagedEventWarning)
        computer_name = cap.computer
        computer = partition_value(computer_name, "unknown")
        os.mkdir(stage)
        batches = cap.arrow_batches(None, columns_for("all") + list(INTERNAL_COLUMNS),
                                    progress=progress)
        events = _write_parquet(os.path.join(stage, FILES["events"]), batches)
        pq.write_table(cap.processes_table(), os.path.join(stage, FILES["processes"]),
                       compression="zstd")
        pq.write_table(cap.modules_table(), os.path.join(stage, FILES["modules"]),
                       compression="zstd")
        health = cap.native().health()
        damaged = len(cap.damaged)
        span = cap.span
        remote = stores.is_uri(job.path)
        row = {"file": job.path if remote else os.path.abspath(job.path),
               "file_name": stores.basename(job.path) if remote else os.path.basename(job.path),
               "sha256": job.sha256, "size": os.path.getsize(local),
               "computer_name": computer_name,
               "first_event": _ns(span.first), "last_event": _ns(span.last),
               "declared_events": health["declared_events"],
               "readable_events": events, "damaged_events": damaged,
               "recovered": bool(health["recovered"]),
               "ingested_at": _dt.datetime.now(_dt.timezone.utc)}
        pq.write_table(pa.Table.from_pylist([row], schema=captures_schema()),
                       os.path.join(stage, FILES["captures"]))
    return computer, events, damaged


def _upload_stage(job: Job, stage: str) -> str:
    """Upload a capture's staged files under the case's staging prefix; the
    prefix's name."""
    import pyarrow.fs as pafs

    from .store import STAGING

    name = uuid.uuid4().hex
    fs, root = stores.filesystem(job.case_dir)
    for file in sorted(os.listdir(stage)):
        try:
            pafs.copy_files(os.path.join(stage, file), f"{root}/{STAGING}/{name}/{file}",
                            destination_filesystem=fs)
        except (OSError, ValueError) as exc:
            raise stores.failure(job.case_dir, exc) from None
    return name


def commit_to_store(case_uri: str, manifest: Dict[str, Any], job: Job, result: IngestResult,
                    lock: Any) -> IngestResult:
    """Put a staged capture in place and publish it (the ingest's driver
    only, holding the case's lock): a capture it replaces leaves the list
    first, so readers see the old one, none, or the new one, never a mix."""
    from . import store

    fs, root = stores.filesystem(case_uri)
    stage = f"{root}/{store.STAGING}/{result.stage}"
    target = store.capture_prefix(result.computer, job.capture)
    try:
        lock.check()
        published = {(e["computer"], e["capture"]) for e in manifest["captures"]}
        for old in {job.replace, (result.computer, job.capture)}:
            if old is None:
                continue
            if old in published:
                store.unpublish(case_uri, manifest, *old)
            with contextlib.suppress(FileNotFoundError):
                fs.delete_dir(f"{root}/{store.capture_prefix(*old)}")
        sizes = {}
        for name in FILES.values():
            fs.copy_file(f"{stage}/{name}", f"{root}/{target}/{name}")
            sizes[name] = fs.get_file_info(f"{root}/{target}/{name}").size
        lock.check()
        store.publish(case_uri, manifest, {"computer": result.computer, "capture": job.capture,
                                           "sha256": job.sha256, "files": sizes})
    except (OSError, ValueError) as exc:
        return IngestResult(job.path, "failed", capture=job.capture,
                            message=_reason(stores.failure(case_uri, exc)))
    except VarnellError as exc:
        return IngestResult(job.path, "failed", capture=job.capture, message=str(exc))
    finally:
        with contextlib.suppress(OSError, FileNotFoundError):
            fs.delete_dir(stage)
    return IngestResult(result.path, "ingested", result.computer, job.capture, result.events,
                        result.damaged_events)


def store_rows(manifest: Dict[str, Any]) -> List[Dict[str, Any]]:
    """What planning needs of a store case's captures: hash and partition."""
    return [{"sha256": e.get("sha256"), "computer": e["computer"], "capture": e["capture"]}
            for e in manifest["captures"]]


def _ns(filetime: Optional[int]) -> Optional[int]:
    from ..timezones import nanoseconds_of_filetime

    return None if filetime is None else nanoseconds_of_filetime(filetime)


def _reason(exc: BaseException) -> str:
    if isinstance(exc, stores.StoreError):
        return str(exc)
    if isinstance(exc, CaptureError) and exc.recoverable:
        return f"{exc.reason} (--recover reads the events it holds)"
    if isinstance(exc, CaptureError):
        return exc.reason or str(exc)
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    return " ".join(str(exc).split()) or type(exc).__name__


def _commit(job: Job, stage: str, computer: str) -> None:
    """Move the staged capture into place: one rename. A capture ingested
    again is first moved out (into staging, removed after)."""
    for name in os.listdir(stage):
        with open(os.path.join(stage, name), "rb") as f:
            os.fsync(f.fileno())
    target = partition_dir(job.case_dir, computer, job.capture)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    old = None
    if job.replace is not None:
        previous = partition_dir(job.case_dir, *job.replace)
        if os.path.isdir(previous):
            old = stage + ".old"
            os.rename(previous, old)
    if os.path.isdir(target):  # a capture of the same name left by an older ingest
        old = old or stage + ".old"
        os.rename(target, old)
    os.rename(stage, target)
    if old is not None:
        shutil.rmtree(old, ignore_errors=True)


# ---- the worker processes -------------------------------------------------------

_progress_queue: Any = None
_stop: Any = None


def _worker_init(queue: Any, stop: Any) -> None:
    global _progress_queue, _stop
    _progress_queue, _stop = queue, stop
    # Ctrl-C is the parent's to handle: it sets the stop event, which every
    # worker heeds between batches and before committing.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


class _Stopped(Exception):
    pass


def _run_job(job: Job) -> IngestResult:
    """A job in a worker process, reporting (path, events done) as it goes."""
    queue, stop = _progress_queue, _stop

    def stopped() -> bool:
        return stop is not None and stop.is_set()

    def report(done: int, total: int) -> None:
        if stopped():
            raise _Stopped()
        if queue is not None:
            queue.put((job.path, done, total))

    if stopped():
        return IngestResult(job.path, "cancelled", capture=job.capture)
    try:
        return ingest_one(job, report, stopped)
    except _Stopped:
        return IngestResult(job.path, "cancelled", capture=job.capture)


@contextlib.contextmanager
def locked(case_dir: str) -> Iterator[None]:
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


def clean_staging(case_dir: str) -> None:
    """Remove what an ingest that crashed left: only ever staging."""
    shutil.rmtree(os.path.join(case_dir, _STAGING), ignore_errors=True)


def _names(paths: Sequence[str], hashes: Dict[str, str],
           existing: List[Dict[str, Any]]) -> Dict[str, str]:
    """The capture name of each path: its file name, made unique in the case
    (a capture already in it keeps its name)."""
    by_hash = {row["sha256"]: row["capture"] for row in existing}
    names = {}
    new = []
    for path in paths:
        known = by_hash.get(hashes[path])
        if known is not None:
            names[path] = known
        else:
            new.append(path)
    made = unique_names([partition_value(stores.basename(p) if stores.is_uri(p)
                                         else os.path.basename(p), "capture") for p in new],
                        {row["capture"] for row in existing})
    names.update(zip(new, made))
    return names


def plan(paths: Sequence[str], case_dir: str, *, force: bool = False, recover: bool = False,
         hashes: Optional[Dict[str, Optional[str]]] = None,
         existing: Optional[List[Dict[str, Any]]] = None,
         reasons: Optional[Dict[str, str]] = None) -> Tuple[List[Job], List[IngestResult]]:
    """The jobs an ingest of ``paths`` runs, and the results known already
    (captures skipped, files that cannot be read). ``existing`` are the
    case's captures (read from the case when not given); ``reasons`` why a
    capture could not be hashed."""
    if existing is None:
        existing = existing_captures(case_dir)
    if hashes is None:
        hashed = [hash_job(p) for p in paths]
        hashes = {p: h for p, h, _ in hashed}
        reasons = {p: why for p, _, why in hashed}
    done: List[IngestResult] = []
    readable = []
    for path in paths:
        if hashes.get(path) is None:
            if stores.is_uri(path):
                message = (reasons or {}).get(path) or "cannot be read"
            else:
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
    jobs: List[Job] = []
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
        jobs.append(Job(path, case_dir, names[path], digest, recover, replace))  # type: ignore[arg-type]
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
    all). Interrupted (KeyboardInterrupt), the case holds each capture
    completely or not at all, nothing is committed after the signal, and
    :class:`IngestInterrupted` carries what became of each capture.

    Captures may be URIs of a store (``s3://bucket/a.pml``), and the case
    too (``s3://bucket/case``): see :mod:`varnell.sources.store` for what
    holds there.
    """
    case_dir = os.fsdecode(os.fspath(case_dir))
    paths = [os.fsdecode(os.fspath(p)) for p in paths]
    remote = stores.is_uri(case_dir)
    if not remote and os.path.exists(case_dir) and not os.path.isdir(case_dir):
        raise NotADirectoryError(20, "Not a directory", case_dir)
    with session_for(case_dir) as session:
        return _run(paths, case_dir, session, force, recover, workers, progress)


class _Session:
    """What differs between a case on disk and one in a store: the captures
    it holds, committing a finished job, cleaning up."""

    def existing(self) -> List[Dict[str, Any]]:
        raise NotImplementedError

    def commit(self, job: Job, result: IngestResult) -> IngestResult:
        return result

    def clean(self) -> None:
        raise NotImplementedError


class _LocalSession(_Session):
    def __init__(self, case_dir: str):
        self.case_dir = case_dir

    def existing(self) -> List[Dict[str, Any]]:
        return existing_captures(self.case_dir)

    def clean(self) -> None:
        clean_staging(self.case_dir)


class _StoreSession(_Session):
    def __init__(self, case_uri: str, lock: Any, manifest: Dict[str, Any]):
        self.case_uri, self.lock, self.manifest = case_uri, lock, manifest

    def existing(self) -> List[Dict[str, Any]]:
        return store_rows(self.manifest)

    def commit(self, job: Job, result: IngestResult) -> IngestResult:
        if result.status != "ingested" or not result.stage:
            return result
        return commit_to_store(self.case_uri, self.manifest, job, result, self.lock)

    def clean(self) -> None:
        from .store import clean

        with contextlib.suppress(VarnellError, OSError):
            clean(self.case_uri, self.manifest)


@contextlib.contextmanager
def _local_session(case_dir: str) -> Iterator[_Session]:
    with locked(case_dir):
        clean_staging(case_dir)
        write_marker(case_dir)
        yield _LocalSession(case_dir)


@contextlib.contextmanager
def _store_session(case_uri: str) -> Iterator[_Session]:
    from . import store

    with store.locked(case_uri) as lock:
        manifest = store.read_manifest(case_uri)
        if manifest is None:
            manifest = store.new_manifest(LAYOUT_VERSION)
            store.write_manifest(case_uri, manifest)
        session = _StoreSession(case_uri, lock, manifest)
        session.clean()
        yield session


def session_for(case_dir: str) -> Any:
    """The lock, marker and cleaning of an ingest into a case, for a driver
    whose jobs run elsewhere (Spark): a context manager giving an object with
    ``existing()`` (the case's captures, for :func:`plan`), ``commit(job,
    result)`` (a staged capture published; else the result as it is) and
    ``clean()``."""
    return _store_session(case_dir) if stores.is_uri(case_dir) else _local_session(case_dir)


def _run(paths: List[str], case_dir: str, session: _Session, force: bool, recover: bool,
         workers: Optional[int], progress: Optional[Callable[[int, int], None]]
         ) -> List[IngestResult]:
    order = {p: i for i, p in enumerate(paths)}
    workers = max(1, min(workers or os.cpu_count() or 1, len(paths) or 1))
    context = multiprocessing.get_context("spawn")
    queue = context.Queue() if progress is not None else None
    stop = context.Event()
    done: List[IngestResult] = []
    futures: List[Any] = []
    jobs: List[Job] = []
    finished: Dict[int, IngestResult] = {}

    def commit(i: int) -> None:
        # Committed in the driver as each job ends, unless the ingest was stopped.
        if not stop.is_set():
            finished[i] = session.commit(jobs[i], futures[i].result())

    with _futures.ProcessPoolExecutor(workers, mp_context=context, initializer=_worker_init,
                                      initargs=(queue, stop)) as pool:
        try:
            hashed = list(pool.map(hash_job, paths))
            hashes = {p: h for p, h, _ in hashed}
            reasons = {p: why for p, _, why in hashed}
            jobs, done = plan(paths, case_dir, force=force, recover=recover, hashes=hashes,
                              existing=session.existing(), reasons=reasons)
            futures = [pool.submit(_run_job, job) for job in jobs]
            _wait(futures, jobs, queue, progress, commit)
            done += [finished[i] for i in range(len(jobs))]
        except KeyboardInterrupt:
            stop.set()
            pool.shutdown(wait=True, cancel_futures=True)
            session.clean()
            results = done + [finished.get(i) or _outcome(f, job, staged=False)
                              for i, (f, job) in enumerate(zip(futures, jobs))]
            raise IngestInterrupted(sorted(results, key=lambda r: order[r.path])) from None
        except BaseException:
            stop.set()
            pool.shutdown(wait=True, cancel_futures=True)
            session.clean()
            raise
    session.clean()
    return sorted(done, key=lambda r: order[r.path])


def _outcome(future: Any, job: Job, staged: bool = True) -> IngestResult:
    if future.done() and not future.cancelled() and future.exception() is None:
        result = future.result()
        if not result.stage or staged:
            return result
    return IngestResult(job.path, "cancelled", capture=job.capture)


def _wait(futures: List["_futures.Future[IngestResult]"], jobs: List[Job], queue: Any,
          progress: Optional[Callable[[int, int], None]],
          finish: Callable[[int], None] = lambda i: None) -> None:
    import queue as _queue

    totals: Dict[str, int] = {}
    done: Dict[str, int] = {}
    sizes: Dict[str, int] = {}
    index = {id(f): i for i, f in enumerate(futures)}
    pending = set(futures)
    while pending:
        finished, pending = _futures.wait(pending, timeout=0.1,
                                          return_when=_futures.FIRST_COMPLETED)
        for future in sorted(finished, key=lambda f: index[id(f)]):
            finish(index[id(future)])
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
        progress(sum(done.values()), _estimate(jobs, totals, sizes))  # type: ignore[misc]


def _size(path: str, sizes: Dict[str, int]) -> int:
    if path not in sizes:
        try:
            sizes[path] = os.path.getsize(_local(path))
        except (OSError, VarnellError):
            sizes[path] = 0
    return sizes[path]


def _estimate(jobs: List[Job], totals: Dict[str, int], sizes: Dict[str, int]) -> int:
    """Events in all: those reported, and an estimate by size for the others."""
    if not totals:
        return 0
    per_byte = sum(totals.values()) / max(1, sum(_size(j.path, sizes) for j in jobs
                                                  if j.path in totals))
    return sum(totals.get(j.path) or int(_size(j.path, sizes) * per_byte) for j in jobs)
