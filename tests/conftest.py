import json

import pyarrow as pa
import pytest

from varnell import VarnellReaderCore


def _typed(value):
    """A value with the types of everything in it, so equality is strict."""
    if isinstance(value, dict):
        return [(k, _typed(v)) for k, v in value.items()]
    return (type(value).__name__, value)


def assert_detail_roads_agree(path):
    """Details read as members (the dicts of a batch) give what json.loads
    makes of the detail text the column road writes, for every readable event.
    One event a call: each call has its own budget of bytes to decode."""
    reader = VarnellReaderCore(str(path))
    try:
        for i in range(reader.event_count):
            _, arrays, damaged = reader.arrow_columns([i], ["detail"], 0)
            if damaged:
                continue
            schema, array = arrays[0]
            text = pa.RecordBatch._import_from_c_capsule(schema, array).column(0)[0].as_py()
            native = reader.read_events_batch([i], ["detail"], 0)[0]["detail"]
            assert _typed(native) == _typed(json.loads(text)), f"{path} event {i}"
    finally:
        reader.close()


@pytest.fixture
def open_capture(tmp_path):
    """Write a Capture into a temporary file and open it; closed at teardown,
    where the two roads of detail reading are compared on every event."""
    readers = []

    def _open(capture, name="capture.pml"):
        path = capture.write(tmp_path / name)
        reader = VarnellReaderCore(str(path))
        readers.append((reader, path))
        return reader

    yield _open
    for reader, path in readers:
        reader.close()
        assert_detail_roads_agree(path)


# ---- a case: three small captures from two computers, one of them damaged ----

CASE_T0 = 133_541_208_000_000_000  # 2024-03-05T14:00:00Z as a FILETIME
CASE_SECOND = 10_000_000


def _case_capture(computer, pid, seconds, damaged=()):
    from varnell.testing import Capture, Event, Module, Process

    proc = Process(1, pid=pid, process_name=f"p{pid}.exe", image_path=f"C:\\p{pid}.exe",
                   modules=[Module(base_address=0x10000, size=0x1000, path=f"C:\\p{pid}.exe")])
    events = [Event(process_index=1, tid=pid + i, event_class=3, operation=20, duration=1234,
                    timestamp=CASE_T0 + s * CASE_SECOND, stacktrace=[0xFFFFF80000001000 + i])
              for i, s in enumerate(seconds)]
    cap = Capture(computer_name=computer, processes=[proc], events=events)
    if damaged:
        cap.build()
        offsets = list(cap.layout.event_offsets)
        for i in damaged:
            offsets[i] = cap.layout.size + 100
        cap.offset_entries = offsets
    return cap


@pytest.fixture(scope="session")
def case_captures(tmp_path_factory):
    """ws1-a and ws1-b come from WS01, srv from SRV (its event 1 is damaged);
    all three have an event at second 2."""
    folder = tmp_path_factory.mktemp("captures")
    made = {"ws1-a": _case_capture("WS01", 100, [0, 2, 4]),
            "ws1-b": _case_capture("WS01", 200, [1, 2]),
            "srv": _case_capture("SRV", 300, [2, 3, 5], damaged=[1])}
    return {name: str(cap.write(folder / f"{name}.pml")) for name, cap in made.items()}


@pytest.fixture(scope="session")
def ingested_case(case_captures, tmp_path_factory):
    """A case of the three captures, ingested once for the tests that only read it."""
    from varnell import ingest

    case = str(tmp_path_factory.mktemp("ingested") / "case")
    results = ingest(list(case_captures.values()), case, workers=2)
    assert [r.status for r in results] == ["ingested"] * 3
    return case


# ---- an S3-compatible store on loopback ----------------------------------------

class Store:
    """The test store: its endpoint and a client to look at it directly."""

    def __init__(self, endpoint):
        import boto3

        self.endpoint = endpoint
        self.client = boto3.client("s3")

    def bucket(self):
        import uuid

        name = f"t-{uuid.uuid4().hex[:12]}"
        self.client.create_bucket(Bucket=name)
        return name

    def put(self, bucket, key, path):
        self.client.upload_file(str(path), bucket, key)
        return f"s3://{bucket}/{key}"

    def keys(self, bucket, prefix=""):
        listed = self.client.list_objects_v2(Bucket=bucket, Prefix=prefix).get("Contents", [])
        return sorted(o["Key"] for o in listed if not o["Key"].endswith("/"))

    def get(self, bucket, key):
        return self.client.get_object(Bucket=bucket, Key=key)["Body"].read()


@pytest.fixture(scope="session")
def s3(tmp_path_factory):
    """A moto server for the session, with the process pointed at it (its
    spool in a temporary directory)."""
    import os

    pytest.importorskip("boto3", reason="boto3 is not installed (pip install -r tests/requirements.txt)")
    pytest.importorskip("moto", reason="moto is not installed (pip install -r tests/requirements.txt)")
    from varnell import stores
    from varnell.testing.s3 import s3_environment, s3_server

    with s3_server() as endpoint:
        env = dict(s3_environment(endpoint), VARNELL_SPOOL=str(tmp_path_factory.mktemp("spool")))
        saved = {k: os.environ.get(k) for k in env}
        os.environ.update(env)
        stores.forget()
        try:
            yield Store(endpoint)
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
            stores.forget()
