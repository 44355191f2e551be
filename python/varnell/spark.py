"""Captures on a Spark cluster: a DataFrame of their events, and cases made
by the executors.

Paths are URIs of an object store (``s3://``, ``gs://``, ``az://``,
``abfs://``, ``hdfs://``) or paths on storage every executor sees (a shared
file system or a mount). Each task fetches one capture (a remote one into
its executor's spool, see :mod:`varnell.sources.remote`) and decodes it
natively; events cross into Spark as Arrow batches (``mapInArrow``). A case
given as a URI is written to the store (see :mod:`varnell.sources.store`).

Spark has no unsigned integers, nor times finer than a microsecond: in the
DataFrame the unsigned columns widen (uint32 to long, uint16 to int), stack
frames are decimals of 20 digits, ``timestamp`` is a Spark timestamp (to the
microsecond) and ``duration`` exact seconds as a decimal, as SQL shows it.
A case written by :func:`ingest` keeps everything exact.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Iterable, Iterator, List, Sequence

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow as pa

__all__ = ["read_captures", "ingest", "spark_schema", "hunt"]

_BATCH = 1 << 15


def _arrow_types(schema: "pa.Schema") -> "pa.Schema":
    """The Arrow schema Spark takes for the events schema ``schema``, with
    ``computer`` and ``capture`` after it."""
    import pyarrow as pa

    fields = []
    for f in schema:
        t = f.type
        if pa.types.is_dictionary(t) or pa.types.is_large_string(t):
            t = pa.string()
        elif pa.types.is_uint32(t):
            t = pa.int64()
        elif pa.types.is_uint16(t):
            t = pa.int32()
        elif pa.types.is_timestamp(t):
            t = pa.timestamp("us", tz="UTC")
        elif pa.types.is_duration(t):
            t = pa.decimal128(18, 7)
        elif pa.types.is_large_list(t) or pa.types.is_list(t):
            # Stack addresses reach 2^64: wider than Spark's long. Named frames are texts.
            item = t.value_type
            t = pa.list_(pa.string() if pa.types.is_string(item) or pa.types.is_large_string(item)
                         else pa.decimal128(20, 0))
        fields.append(pa.field(f.name, t))
    return pa.schema(fields + [pa.field("computer", pa.string()), pa.field("capture", pa.string())])


def spark_schema(sample_path: str) -> Any:
    """The Spark schema of :func:`read_captures` (read from one capture)."""
    from pyspark.sql.pandas.types import from_arrow_schema

    with _open(sample_path) as cap:
        return from_arrow_schema(_arrow_types(cap.schema("all")))


def _open(path: str) -> Any:
    from . import stores
    from .core.capture import Capture

    if stores.is_uri(path):
        from .sources.remote import open_capture

        return open_capture(path)
    return Capture(path)


def _converted(batch: "pa.RecordBatch", schema: "pa.Schema", computer: str,
               capture: str) -> "pa.RecordBatch":
    import pyarrow as pa
    import pyarrow.compute as pc

    columns = []
    for column, f in zip(batch.columns, schema):
        if pa.types.is_duration(column.type):
            # Ticks as an integer decimal, read again with the tick's seven decimals.
            whole = pc.divide(column.cast(pa.int64()), 100).cast(pa.decimal128(19, 0))
            column = pa.Array.from_buffers(f.type, len(whole), whole.buffers(),
                                           whole.null_count, whole.offset)
        elif pa.types.is_timestamp(column.type):
            # Spark keeps microseconds: cut the finer part, as Spark itself would.
            column = pc.floor_temporal(column, unit="microsecond").cast(f.type)
        elif pa.types.is_dictionary(column.type):
            column = column.cast(pa.string())
        else:
            column = column.cast(f.type)
        columns.append(column)
    n = batch.num_rows
    columns += [pa.array([computer] * n, pa.string()), pa.array([capture] * n, pa.string())]
    return pa.RecordBatch.from_arrays(columns, schema=schema)


def _read_paths(paths: Iterator["pa.RecordBatch"]) -> Iterator["pa.RecordBatch"]:
    """The executor's side: the events of each capture named in ``paths``."""
    from . import stores
    from .sources.case import partition_value

    for names in paths:
        for path in names.column(0).to_pylist():
            with _open(path) as cap:
                schema = _arrow_types(cap.schema("all"))
                computer = partition_value(cap.computer, "unknown")
                capture = partition_value(stores.basename(path), "capture")
                for batch in cap.arrow_batches(None, "all", batch_size=_BATCH):
                    yield _converted(batch, schema, computer, capture)


def _paths_frame(spark: Any, paths: Sequence[str]) -> Any:
    """A DataFrame of the paths, one per partition, so that each task reads one."""
    rdd = spark.sparkContext.parallelize([(p,) for p in paths], max(1, len(paths)))
    return spark.createDataFrame(rdd, "path string")


def _capture_list(paths: Any) -> List[str]:
    from . import stores
    from .sources.targets import capture_paths

    items = [paths] if isinstance(paths, (str, bytes, os.PathLike)) else list(paths)
    return [p if stores.is_uri(p) else os.path.abspath(p) for p in capture_paths(items)]


def read_captures(spark: Any, paths: Any) -> Any:
    """A Spark DataFrame of the events of the captures at ``paths`` (files or
    directories of ``.pml`` files, seen by every executor): the event columns
    with ``computer`` and ``capture``, one task per capture."""
    found = _capture_list(paths)
    if not found:
        raise ValueError("no captures given")
    schema = spark_schema(found[0])
    return _paths_frame(spark, found).mapInArrow(_read_paths, schema)


def _ingest_task(jobs: Iterable[Any]) -> Iterator[Any]:
    from .sources.ingest import ingest_one

    for job in jobs:
        yield ingest_one(job)


def ingest(spark: Any, paths: Any, case_dir: Any, *, force: bool = False,
           recover: bool = False) -> List[Any]:
    """Ingest the captures at ``paths`` into the case at ``case_dir`` with
    one Spark task per capture; the case (a URI of a store, or storage every
    executor sees) is the one :func:`varnell.case.ingest` makes, read by
    ``varnell sql``, :class:`varnell.Case` and DuckDB alike. Into a store,
    the executors stage each capture there and the driver publishes it.
    Returns the :class:`varnell.case.IngestResult` of each capture."""
    from . import stores
    from .sources.ingest import hash_job, plan, session_for

    case_dir = os.fsdecode(os.fspath(case_dir))
    if not stores.is_uri(case_dir):
        case_dir = os.path.abspath(case_dir)
    found = _capture_list(paths)
    with session_for(case_dir) as session:
        sc = spark.sparkContext
        slices = max(1, len(found))
        hashed = sc.parallelize(found, slices).map(hash_job).collect()
        jobs, done = plan(found, case_dir, force=force, recover=recover,
                          hashes={p: h for p, h, _ in hashed}, existing=session.existing(),
                          reasons={p: why for p, _, why in hashed})
        if jobs:
            ran = sc.parallelize(jobs, len(jobs)).mapPartitions(_ingest_task).collect()
            done += [session.commit(job, result) for job, result in zip(jobs, ran)]
        session.clean()
    order = {p: i for i, p in enumerate(found)}
    return sorted(done, key=lambda r: order[r.path])


# ---- hunts ---------------------------------------------------------------------------

def _match_schema() -> "pa.Schema":
    """The matches of a hunt as Spark takes them (see the module's note)."""
    import pyarrow as pa

    return pa.schema([("rule_title", pa.string()), ("rule_id", pa.string()),
                      ("rule_level", pa.string()), ("tags", pa.list_(pa.string())),
                      ("timestamp", pa.timestamp("us", tz="UTC")), ("computer", pa.string()),
                      ("capture", pa.string()), ("process_name", pa.string()), ("pid", pa.int64()),
                      ("operation", pa.string()), ("path", pa.string()),
                      ("event_index", pa.int64())])


def _hunt_task(library: Any, min_level: Any) -> Any:
    """The executor's side of a hunt: each (path, computer, capture) is one
    capture file (computer and capture empty) or one capture of a case."""
    def run(jobs: Iterator["pa.RecordBatch"]) -> Iterator["pa.RecordBatch"]:
        import pyarrow as pa
        import pyarrow.compute as pc

        from .analysis.hunting import hunt_members
        from .analysis.hunting.rules import library_of
        from .sources.source import Source

        doc, files = library
        lib = library_of(doc, files)
        schema = _match_schema()
        for batch in jobs:
            for path, computer, capture in zip(*(batch.column(i).to_pylist() for i in range(3))):
                with Source(path) as source:
                    members = [m for m in source.members
                               if not capture or (m.computer, m.name) == (computer, capture)]
                    matches = hunt_members(lib, source, members, min_level=min_level).matches
                columns = []
                for f in schema:
                    column = matches.column(f.name)
                    if pa.types.is_timestamp(column.type):
                        column = pc.floor_temporal(column, unit="microsecond")
                    columns.append(column.cast(f.type))
                for part in pa.table(columns, schema=schema).to_batches(_BATCH):
                    yield part
    return run


def hunt(rules: Any, targets: Any, *, spark: Any = None, min_level: Any = None,
         cache: bool = True) -> Any:
    """Sigma rules over captures and cases on Spark: a DataFrame of the
    matches (the columns of :func:`varnell.hunt`'s matches, times to the
    microsecond, counts as longs), computed by one task per capture file or
    per capture of a case. The rules are compiled once, here (through the
    rule cache), and sent to the executors; correlation rules count within
    each capture. ``spark`` is the session (by default the active one)."""
    from .analysis.hunting import load_rules
    from .analysis.hunting.rules import document
    from .sources.case import Case
    from .sources.targets import resolve_targets

    if spark is None:
        from pyspark.sql import SparkSession

        spark = SparkSession.getActiveSession() or SparkSession.builder.getOrCreate()
    lib = load_rules(rules, cache=cache)
    items = [targets] if isinstance(targets, (str, bytes, os.PathLike)) else list(targets)
    jobs = []
    from . import stores

    for target in resolve_targets([os.fspath(t) for t in items], False):
        path = target.path if stores.is_uri(target.path) else os.path.abspath(target.path)
        if target.kind == "case":
            jobs += [(path, row["computer"], row["capture"]) for row in Case(path).captures]
        else:
            jobs.append((path, "", ""))
    if not jobs:
        raise ValueError("no captures given")
    from pyspark.sql.pandas.types import from_arrow_schema

    rdd = spark.sparkContext.parallelize(jobs, len(jobs))
    frame = spark.createDataFrame(rdd, "path string, computer string, capture string")
    return frame.mapInArrow(_hunt_task(document(lib), min_level), from_arrow_schema(_match_schema()))
