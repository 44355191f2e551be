"""Typed columns: the Arrow road against the dict road, streaming, Parquet, the
Arrow C stream, pandas and Polars."""

import dataclasses
import datetime as dt
import importlib.util
import json
import threading
from decimal import Decimal
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import varnell
from varnell.core.schema import events_schema
from varnell.errors import CaptureError, FieldError, VarnellError
from varnell.testing import (FILETIME_UNIX_EPOCH, Capture, Event, Process, filetime, fs_details,
                             network_details, ipv4_key, process_create_details)

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
EPOCH = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)


def _demo_builder():
    spec = importlib.util.spec_from_file_location("make_demo", EXAMPLES / "make_demo.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.build


def _ns(value):
    """Nanoseconds of an Arrow timestamp or duration as Python gives it."""
    if value is None:
        return None
    if hasattr(value, "value"):  # pandas Timestamp / Timedelta keep nanoseconds
        return int(value.value)
    if isinstance(value, dt.datetime):
        delta = value - EPOCH
    else:
        delta = value
    return (delta.days * 86400 + delta.seconds) * 10**9 + delta.microseconds * 1000


PROCESS_FIELDS = {"process_name", "pid", "parent_pid", "image_path", "command_line", "user",
                  "company", "version", "description", "integrity", "session",
                  "authentication_id", "virtualized", "is_64_bit"}


def assert_roads_agree(cap: varnell.Capture):
    """Every field of every event read as Arrow columns equals what the batch
    reader gives for it, and paths and details read coded are the same texts."""
    table = cap.to_arrow(fields="all")
    coded = cap.column_batches(None, list(table.column_names), coded_texts=True).read_all()
    assert coded.schema == events_schema(table.column_names, coded_texts=True)
    for name in table.column_names:
        assert coded.column(name).cast(table.schema.field(name).type).equals(table.column(name)), name
    dicts = cap.native().read_events_batch(list(range(cap.event_count)), list(varnell.ALL_FIELDS), 0)
    known = {p.process_index for p in cap.processes}
    assert table.num_rows == len(dicts)
    for row, event in zip(table.to_pylist(), dicts):
        where = f"event {event['event_index']}"
        for name, value in event.items():
            got = row[name]
            if name in PROCESS_FIELDS and event["process_index"] not in known:
                # The dicts show empty texts and zeros; the columns say what is so.
                assert got is None, (where, name)
            elif name == "timestamp":
                if "T" in value and got is None:  # beyond what timestamp[ns] holds
                    assert not 1677 < int(value[:value.index("-", 1)]) < 2262, where
                elif "T" in value:
                    assert _ns(got) % 100 == 0, where
                    stamp = EPOCH + dt.timedelta(microseconds=_ns(got) // 1000)
                    text = stamp.strftime("%Y-%m-%dT%H:%M:%S.") + f"{_ns(got) % 10**9 // 100:07d}"
                    assert text == value, where
                else:  # at or before 1970 the batch reader shows the FILETIME itself
                    assert got is None or _ns(got) == (int(value) - FILETIME_UNIX_EPOCH) * 100, where
            elif name == "duration":
                expected = None if value == "" else int(Decimal(value) * 10**9)
                if expected is not None and expected >= 2**63:  # beyond duration[ns]
                    expected = None
                assert _ns(got) == expected, where
            elif name == "detail":
                assert json.loads(got) == value, where
            elif name == "virtualized":
                assert got == (None if value == "n/a" else value), where
            else:
                assert got == value and type(got) is type(value), (where, name)
    return table


@pytest.fixture(scope="module")
def demo_capture():
    return _demo_builder()()


@pytest.mark.parametrize("family", [1, 2, 3, 4, 5])
def test_roads_agree_for_every_event_family(demo_capture, family, tmp_path):
    built = dataclasses.replace(demo_capture, events=[
        e for e in demo_capture.events if e.event_class == family])
    path = built.write(tmp_path / "family.pml")
    with varnell.open(path) as cap:
        table = assert_roads_agree(cap)
        events = [e for e in demo_capture.events if e.event_class == family]
        assert table.column("operation_code").to_pylist() == [e.operation for e in events]
        assert table.column("result_code").to_pylist() == [e.result for e in events]


def test_roads_agree_on_odd_values(tmp_path):
    # Texts with a lone surrogate, a result without a name (no duration), times
    # outside what nanoseconds hold, a virtualization flag that is neither, a
    # 32-bit capture, host and port names in network paths, a lone surrogate
    # in a detail's text.
    processes = [Process(1, pid=7, process_name="x\ud83dy.exe", image_path="C:\\\ud800\\a.exe",
                         virtualized=2, is_64_bit=0, user="Ω"),
                 Process(2, pid=8, process_name="x\ud83dy.exe", virtualized=1)]
    events = [
        Event(process_index=1, event_class=3, operation=20, timestamp=filetime(2024, 1, 15, ticks=1234567),
              duration=10**7 + 3, details=fs_details("C:\\d\ud800ir\\f.txt"), stacktrace=[0xFFFFFFFF, 1]),
        Event(process_index=2, event_class=3, operation=20, result=0x103, duration=55),
        Event(process_index=1, event_class=3, operation=20, timestamp=0, duration=2**64 - 1),
        Event(process_index=1, event_class=1, operation=3, timestamp=FILETIME_UNIX_EPOCH - 10**7),
        Event(process_index=1, event_class=1, operation=1,
              details=process_create_details(9, "C:\\a.exe", "a \ud800 b")),
        Event(process_index=9, event_class=5, operation=2, timestamp=2**64 - 1,
              details=network_details("192.168.1.20", 51000, "93.184.216.34", 443, length=5)),
    ]
    built = Capture(is_64bit=False, processes=processes, events=events,
                    hostnames={ipv4_key("93.184.216.34"): "example.com"}, ports={(443, True): "https"})
    with varnell.open(built.write(tmp_path / "odd.pml")) as cap:
        table = assert_roads_agree(cap)
    assert table.column("duration").null_count == 2  # a result without a name; 2**64 - 1 ticks
    assert table.column("timestamp").to_pylist()[2] is None
    assert table.column("virtualized").to_pylist()[:2] == [None, True]


def test_schema_types_and_metadata():
    with varnell.open(EXAMPLES / "demo.pml") as cap:
        schema = cap.to_arrow(fields="all", limit=1).schema
        assert schema.names == list(varnell.core.columns.COLUMNS)
        types = {f.name: f.type for f in schema}
        assert types["timestamp"] == pa.timestamp("ns", "UTC")
        assert types["duration"] == pa.duration("ns")
        assert types["stacktrace"] == pa.large_list(pa.uint64())
        assert types["pid"] == pa.uint32() and types["operation_code"] == pa.uint16()
        assert types["process_name"] == pa.dictionary(pa.int32(), pa.string())
        assert types["path"] == pa.large_string()
        assert schema.metadata[b"varnell.system.Computer Name"] == b"DESKTOP-DEMO"
        assert schema.metadata[b"varnell.file"].endswith(b"demo.pml")


@pytest.mark.parametrize("fields, columns", [
    (None, ["event_index", "timestamp", "process_name", "pid", "operation", "operation_code", "path",
            "result", "result_code", "detail"]),
    ("pid, result", ["event_index", "pid", "result", "result_code"]),
    (["result_code"], ["event_index", "result_code"]),
    (["Process Name", "tid"], ["event_index", "process_name", "tid"]),
])
def test_field_lists(fields, columns):
    with varnell.open(EXAMPLES / "demo.pml") as cap:
        assert cap.to_arrow(fields=fields, limit=2).column_names == columns


def test_filters_streaming_and_limits(tmp_path):
    n = 70_000
    built = Capture(processes=[Process(1, pid=4, process_name="a"), Process(2, pid=8, process_name="b")],
                    events=[Event(process_index=1 + i % 2, tid=i % 5, event_class=1, operation=3,
                                  timestamp=filetime(2024, 1, 1, ticks=i)) for i in range(n)])
    with varnell.open(built.write(tmp_path / "many.pml")) as cap:
        whole = cap.to_arrow(fields="tid,pid")
        reader = cap.arrow_batches(fields="tid,pid", batch_size=10_000)
        batches = list(reader)
        assert len(batches) >= 7 and max(b.num_rows for b in batches) <= 10_000
        assert pa.Table.from_batches(batches).equals(whole)
        assert whole.column("tid").to_pylist() == [i % 5 for i in range(n)]
        picked = cap.to_arrow("pid == 8 and tid == 3", ["tid"])
        assert picked.column("event_index").to_pylist() == cap.find("pid == 8 and tid == 3")
        assert cap.to_arrow(fields="tid", limit=12_345).num_rows == 12_345
        assert cap.to_arrow("tid == 99", "tid").num_rows == 0


def test_damaged_events_are_skipped_and_reported(tmp_path):
    # Enough events for a batch to be built in two parts, one damage in each.
    n = 9000
    built = Capture(events=[Event(tid=i, event_class=1) for i in range(n)])
    built.build()
    entries = list(built.layout.event_offsets)
    entries[1] = 2**33 - 1
    entries[8000] = built.layout.event_offsets[8000] + 4  # inside a record: no event class there
    built.offset_entries = entries
    with varnell.open(built.write(tmp_path / "damaged.pml")) as cap:
        with pytest.warns(varnell.DamagedEventWarning):
            table = cap.to_arrow(fields="tid")
        assert table.column("tid").to_pylist() == [i for i in range(n) if i not in (1, 8000)]
        assert cap.damaged == [(1, 2**33 - 1, "offset outside the file"),
                               (8000, entries[8000], "unknown event class")]
        with pytest.raises(CaptureError, match=r"event 1 \(offset 8589934591\) is damaged: "
                                               r"offset outside the file"):
            cap.to_arrow(fields="tid", errors="raise")
        with pytest.raises(ValueError, match="errors must be"):
            cap.to_arrow(errors="ignore")


def test_bad_arguments():
    with varnell.open(EXAMPLES / "demo.pml") as cap:
        with pytest.raises(FieldError, match="unknown field 'pidd'"):
            cap.to_arrow(fields="pidd")
        with pytest.raises(ValueError, match="batch_size"):
            cap.arrow_batches(batch_size=0)
        with pytest.raises(IndexError):
            cap.native().arrow_columns([600], ["pid"], 0)
        with pytest.raises(ValueError, match="Unknown column"):
            cap.native().arrow_columns([0], ["nope"], 0)


def test_consumers_take_the_capture():
    polars = pytest.importorskip("polars")
    pd = pytest.importorskip("pandas")
    with varnell.open(EXAMPLES / "demo.pml") as cap:
        table = pa.table(cap)  # through __arrow_c_stream__
        assert table.num_rows == 600 and table.num_columns == len(varnell.core.columns.COLUMNS)
        frame = cap.to_polars(fields="pid,path")
        assert frame["pid"].to_list() == table.column("pid").to_pylist()
        assert frame.schema["pid"] == polars.UInt32
        pframe = cap.to_pandas(fields="process_name,duration", tz="+01:00")
        assert list(pframe.columns) == ["event_index", "process_name", "duration"]
        assert isinstance(pframe["process_name"].dtype, pd.CategoricalDtype)
        assert pframe["duration"].iloc[0] == pytest.approx(0.070952)


def test_process_and_module_tables():
    with varnell.open(EXAMPLES / "demo.pml") as cap:
        procs = cap.processes_table()
        assert procs.column("process_name").to_pylist() == [p.process_name for p in cap.processes]
        assert procs.schema.field("pid").type == pa.uint32()
        modules = cap.modules_table()
        expected = [(p.process_index, m.path) for p in cap.processes for m in p.modules]
        assert list(zip(modules.column("process_index").to_pylist(),
                        modules.column("path").to_pylist())) == expected


def test_parquet_round_trip(tmp_path):
    with varnell.open(EXAMPLES / "demo.pml") as cap:
        table = cap.to_arrow(fields="all")
        out = tmp_path / "all.parquet"
        assert cap.export(out, fields="all") == 600
        back = pq.read_table(out)
        # The list's item is named as Parquet names it; every type is kept.
        assert back.schema.names == table.schema.names
        for mine, theirs in zip(table.schema, back.schema):
            assert mine.type == theirs.type or mine.type.value_type == theirs.type.value_type
        assert back.to_pylist() == table.to_pylist()
        meta = pq.ParquetFile(out).metadata
        assert meta.row_group(0).column(0).compression == "ZSTD"
        assert not list(tmp_path.glob(".*part"))


@pytest.mark.parametrize("name, message", [
    ("x.parquet.gz", "drop the .gz"),
    ("missing-dir/x.parquet", "No such file or directory"),
])
def test_parquet_destination_errors(tmp_path, name, message):
    with varnell.open(EXAMPLES / "demo.pml") as cap:
        with pytest.raises((VarnellError, OSError), match=message):
            cap.export(tmp_path / name)


def test_parquet_export_that_fails_leaves_nothing(tmp_path):
    class Stop(Exception):
        pass

    def progress(done, total):
        raise Stop()

    with varnell.open(EXAMPLES / "demo.pml") as cap:
        with pytest.raises(Stop):
            cap.export(tmp_path / "x.parquet", progress=progress)
    assert list(tmp_path.iterdir()) == []
    assert not [t for t in threading.enumerate() if t.name == "varnell-parquet-reader"]


def test_parquet_from_the_command_line(tmp_path, capsys):
    from varnell.cli import main

    demo, out = str(EXAMPLES / "demo.pml"), str(tmp_path / "x.parquet")
    assert main(["export", demo, out, "-q", "-f", "pid,path", "-w", "pid == 716"]) == 0
    table = pq.read_table(out)
    assert table.column_names == ["event_index", "pid", "path"]
    assert set(table.column("pid").to_pylist()) == {716}
    # Replaced only when asked; several captures make one file in time order.
    assert main(["export", demo, out, "-q"]) == 2
    assert main(["export", demo, out, "-q", "--force"]) == 0 and pq.read_table(out).num_rows == 600
    other = tmp_path / "other.pml"
    other.write_bytes((EXAMPLES / "demo.pml").read_bytes())
    assert main(["export", demo, str(other), out, "-q", "--force"]) == 0
    table = pq.read_table(out)
    assert table.num_rows == 1200 and table.column_names[:3] == ["computer", "capture", "event_index"]
    assert table.column("capture").to_pylist()[:2] == ["demo.pml", "other.pml"]
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and "--force replaces it" in err[0]
