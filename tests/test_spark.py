"""Spark in local mode: the DataFrame of captures equals the case row for row,
and a case ingested by Spark tasks is the case a local ingest makes."""
import datetime
import os
import shutil
import sys
from decimal import Decimal
from pathlib import Path

import pytest

import varnell

pyspark = pytest.importorskip("pyspark", reason="pyspark is not installed (pip install 'varnell[test]')")
if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
    pytest.skip("Spark needs a Java runtime: tools/install-system-deps.sh installs one",
                allow_module_level=True)

import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402

from varnell import Case  # noqa: E402
from varnell import spark as vspark  # noqa: E402

# Not resolved: a sanitizer build links the sources beside its own module.
PYTHON_DIR = str(Path(os.path.abspath(varnell.__file__)).parent.parent)


@pytest.fixture(scope="module")
def spark(request):
    from pyspark.sql import SparkSession

    # The JVM, and the Python workers it starts, keep the environment it was
    # started in: the test store's variables must be set before it starts.
    try:
        request.getfixturevalue("s3")
    except pytest.skip.Exception:
        pass

    # The executors' Python must find this varnell, wherever the suite runs from.
    before = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join([PYTHON_DIR] + ([before] if before else []))
    # The workers run this interpreter (a local master reads the variable,
    # not the setting below), not whatever python3 is on the PATH.
    worker_python = os.environ.get("PYSPARK_PYTHON")
    os.environ["PYSPARK_PYTHON"] = sys.executable
    builder = (SparkSession.builder.master("local[2]").appName("varnell-tests")
               .config("spark.ui.enabled", "false").config("spark.sql.shuffle.partitions", "2")
               .config("spark.sql.session.timeZone", "UTC")
               # The executors run this interpreter, not whatever python3 is on the PATH.
               .config("spark.pyspark.python", sys.executable))
    # Under the sanitizer run the JVM must start without the sanitizer's
    # runtime preloaded (it hangs there), while the executors' Python, which
    # loads the instrumented module, needs it first.
    preload = os.environ.pop("LD_PRELOAD", None)
    if preload:
        builder = builder.config("spark.executorEnv.LD_PRELOAD", preload)
    try:
        session = builder.getOrCreate()
    finally:
        if preload:
            os.environ["LD_PRELOAD"] = preload
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()
    if before is None:
        del os.environ["PYTHONPATH"]
    else:
        os.environ["PYTHONPATH"] = before
    if worker_python is None:
        del os.environ["PYSPARK_PYTHON"]
    else:
        os.environ["PYSPARK_PYTHON"] = worker_python


def _case_rows(case):
    """The case's events as Spark shows them: microsecond times, frames as decimals."""
    rows = Case(case).sql(
        "SELECT * EXCLUDE (timestamp), epoch_ns(timestamp) // 1000 AS us FROM events "
        "ORDER BY computer, capture, event_index").fetchall()
    columns = [c for c in Case(case).sql("SELECT * EXCLUDE (timestamp) FROM events LIMIT 0").columns]
    out = []
    for values in rows:
        row = dict(zip(columns + ["us"], values))
        row["stacktrace"] = [Decimal(v) for v in row["stacktrace"]]
        out.append(row)
    return out


def test_dataframe_equals_the_case_row_for_row(spark, case_captures, ingested_case):
    frame = vspark.read_captures(spark, list(case_captures.values()))
    assert frame.rdd.getNumPartitions() == 3
    got = []
    for row in frame.orderBy("computer", "capture", "event_index").collect():
        row = row.asDict()
        stamp = row.pop("timestamp")
        row["us"] = round(stamp.replace(tzinfo=None).timestamp() * 1_000_000) if stamp else None
        got.append(row)
    expected = _case_rows(ingested_case)
    assert len(got) == 7
    for mine, theirs in zip(got, expected):
        assert mine.keys() == theirs.keys()
        assert mine == theirs


def test_a_case_ingested_by_spark_reads_as_a_local_one(spark, case_captures, ingested_case, tmp_path):
    case = tmp_path / "spark-case"
    results = vspark.ingest(spark, list(case_captures.values()), case)
    assert [r.status for r in results] == ["ingested"] * 3
    assert vspark.ingest(spark, [case_captures["srv"]], case)[0].status == "skipped"
    query = "SELECT * FROM events ORDER BY computer, capture, event_index"
    assert Case(case).sql(query).fetchall() == Case(ingested_case).sql(query).fetchall()
    drop = {"ingested_at"}
    assert [{k: v for k, v in r.items() if k not in drop} for r in Case(case).captures] == \
        [{k: v for k, v in r.items() if k not in drop} for r in Case(ingested_case).captures]


def test_a_spark_hunt_equals_the_local_one(spark, demo_capture_and_case):
    from varnell.analysis.hunting import hunt

    rules = str(Path(__file__).resolve().parents[1] / "examples" / "sigma")
    for target in demo_capture_and_case:
        local = hunt(rules, target).matches
        assert local.num_rows > 20
        frame = vspark.hunt(rules, target, spark=spark)
        got = [r.asDict() for r in frame.orderBy("capture", "event_index", "rule_title").collect()]
        for row in got:
            row["timestamp"] = row["timestamp"].replace(tzinfo=datetime.timezone.utc)
        # Spark keeps microseconds.
        micros = pc.floor_temporal(local.column("timestamp"), unit="microsecond").cast(
            pa.timestamp("us", tz="UTC"))
        assert got == local.set_column(local.schema.get_field_index("timestamp"), "timestamp",
                                       micros).to_pylist()


@pytest.fixture(scope="module")
def demo_capture_and_case(tmp_path_factory):
    folder = tmp_path_factory.mktemp("demo")
    capture = folder / "demo.pml"
    shutil.copy(Path(__file__).resolve().parents[1] / "examples" / "demo.pml", capture)
    case = folder / "case"
    varnell.ingest([capture], case, workers=1)
    return str(capture), str(case)
def test_captures_read_from_a_store_and_a_case_written_there(spark, s3, case_captures,
                                                             ingested_case):
    # Local mode: the executors share this process's environment (the store's variables).
    bucket = s3.bucket()
    for path in case_captures.values():
        s3.put(bucket, f"captures/{Path(path).name}", path)
    frame = vspark.read_captures(spark, f"s3://{bucket}/captures/")
    assert frame.rdd.getNumPartitions() == 3
    local = vspark.read_captures(spark, list(case_captures.values()))
    order = ["computer", "capture", "event_index"]
    assert frame.orderBy(*order).collect() == local.orderBy(*order).collect()

    case = f"s3://{bucket}/case"
    results = vspark.ingest(spark, f"s3://{bucket}/captures/", case)
    assert [r.status for r in results] == ["ingested"] * 3
    assert vspark.ingest(spark, [case_captures["srv"]], case)[0].status == "skipped"
    query = "SELECT * FROM events ORDER BY computer, capture, event_index"
    assert Case(case).sql(query).fetchall() == Case(ingested_case).sql(query).fetchall()
    assert s3.keys(bucket, "case/.staging/") == [] and s3.keys(bucket, "case/.lock") == []
