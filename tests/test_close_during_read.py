"""A capture closed by another thread while one of its reads runs: the read
either finishes whole or raises ClosedCaptureError; it never returns, yields
as final or writes fewer events than it was asked for."""
import sys
import threading
from pathlib import Path

import pytest

import varnell
from varnell import ClosedCaptureError, Source

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
import make_capture  # noqa: E402

EVENTS = 300_000
RULES = Path(__file__).resolve().parent.parent / "examples" / "sigma"


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    path = tmp_path_factory.mktemp("close") / "big.pml"
    make_capture.build(EVENTS, 3, "CLOSE").write(path)
    with varnell.open(path) as cap:
        expected = {"count": cap.count(), "registry": cap.count("event_class == Registry")}
    return path, expected


def _rows(table):
    return table.num_rows


# Each path: (name, how to run it on an open capture and a scratch folder, how
# many events a whole answer holds: a key of the fixture's counts).
PATHS = [
    ("events", lambda cap, tmp: sum(1 for _ in cap.events(fields="pid")), "count"),
    ("read", lambda cap, tmp: len(cap.read(range(EVENTS), "pid")), "count"),
    ("count", lambda cap, tmp: cap.count("event_class == Registry"), "registry"),
    ("find", lambda cap, tmp: len(cap.find("event_class == Registry")), "registry"),
    ("to_arrow", lambda cap, tmp: _rows(cap.to_arrow(fields="all")), "count"),
    ("arrow_batches", lambda cap, tmp: sum(b.num_rows for b in cap.arrow_batches(fields="path")),
     "count"),
    ("export csv", lambda cap, tmp: cap.export(tmp / "x.csv"), "count"),
    ("export jsonl", lambda cap, tmp: cap.export(tmp / "x.jsonl"), "count"),
    ("export parquet", lambda cap, tmp: cap.export(tmp / "x.parquet", fields="all"), "count"),
    ("sql", lambda cap, tmp: varnell.sql("SELECT count(path) FROM events", cap).fetchall()[0][0],
     "count"),
    ("summary", lambda cap, tmp: sum(cap.summary("count", field="event_class")
                                     .column("count").to_pylist()), "count"),
    ("hunt", lambda cap, tmp: varnell.hunt(RULES, cap).evaluated and EVENTS, None),
    ("report", lambda cap, tmp: cap.report(tmp / "r.html") and EVENTS, None),
    ("source", lambda cap, tmp: Source(cap).events("pid").read_all().num_rows, "count"),
]


@pytest.mark.parametrize("delay", [0.0, 0.05, 0.2])
@pytest.mark.parametrize("name, read, whole", PATHS, ids=[p[0] for p in PATHS])
def test_a_close_never_passes_part_off_as_whole(big, tmp_path, name, read, whole, delay):
    path, expected = big
    cap = varnell.open(path)
    closer = threading.Timer(delay, cap.close)
    closer.start()
    try:
        got = read(cap, tmp_path)
    except ValueError as exc:          # ClosedCaptureError, or the closed capture's own
        assert isinstance(exc, ClosedCaptureError) or "closed" in str(exc), repr(exc)
        # Nothing half-written stays behind.
        assert not [p for p in tmp_path.iterdir() if not p.name.startswith(".")] or name == "report"
        assert not list(tmp_path.glob(".*.part"))
    else:
        if whole is not None:
            assert got == expected[whole], f"{name}: {got} events passed off as whole"
    finally:
        closer.join()
        cap.close()
