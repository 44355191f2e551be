"""Benchmarks with their targets, measured as ratios in one run.

    python bench/run.py [--events N] [--capture PATH] [--repeat K]

Machines here are shared and noisy, so every figure is the median of several
runs and every target is a ratio against a reference measured in the same
run. Makes the benchmark capture first when it is missing. Never part of the
test suite: no test asserts a time.
"""
from __future__ import annotations

import argparse
import gc
import os
import statistics
import struct
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from varnell import VarnellReaderCore

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_capture  # noqa: E402

STANDARD = ["timestamp", "process_name", "pid", "operation", "path", "result", "duration"]
BATCH = 1_000_000


def median_time(fn, repeat):
    """Median time of fn(); its result is freed after the clock stops, so
    that what is timed is the building, not the freeing."""
    fn()  # warm: page cache, first-use tables
    times = []
    for _ in range(repeat):
        gc.collect()
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
        del result
    return statistics.median(times)


def decode_offsets(path):
    """The event offsets array decoded with numpy: the reference of opening."""
    with open(path, "rb") as f:
        head = f.read(936)
        count = struct.unpack_from("<I", head, 0x234)[0]
        array_at = struct.unpack_from("<Q", head, 0x248)[0]
        raw = np.fromfile(f, dtype=[("low", "<u4"), ("flag", "u1")], count=count, offset=array_at - 936)
    return raw["low"].astype(np.int64) + ((raw["flag"] & 1).astype(np.int64) << 32)


def gather_tids(mm, offsets):
    """Thread id of every event through the offsets, single-threaded numpy."""
    at = offsets + 4
    return (mm[at].astype(np.uint32) | (mm[at + 1].astype(np.uint32) << 8)
            | (mm[at + 2].astype(np.uint32) << 16) | (mm[at + 3].astype(np.uint32) << 24))


def rss_added_by_open(path):
    """Resident bytes added by opening, measured in a fresh interpreter."""
    code = (
        "import sys, os\n"
        "from varnell import VarnellReaderCore\n"
        "page = os.sysconf('SC_PAGE_SIZE')\n"
        "rss = lambda: int(open('/proc/self/statm').read().split()[1]) * page\n"
        "before = rss()\n"
        "r = VarnellReaderCore(sys.argv[1])\n"
        "print(rss() - before, r.event_count)\n"
    )
    out = subprocess.run([sys.executable, "-c", code, str(path)], check=True, capture_output=True, text=True,
                         env=dict(os.environ))
    added, count = out.stdout.split()
    return int(added), int(count)


def report_figures(path):
    """Seconds to write the triage report of the capture (once: it reads every
    event), and the report's size in bytes."""
    import tempfile

    import varnell

    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "report.html")
        gc.collect()
        t = time.perf_counter()
        with varnell.open(path) as cap:
            cap.report(out)
        return time.perf_counter() - t, os.path.getsize(out)


REPORT_SIZE_BUDGET = 5_000_000


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--events", type=int, default=5_000_000)
    ap.add_argument("--capture", type=Path, default=None)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--no-report", action="store_true", help="skip the triage report rows (R1, R2)")
    args = ap.parse_args(argv)
    path = args.capture or make_capture.DEFAULT_OUT.with_name(f"bench-{args.events}.pml")
    if not path.exists():
        print(f"making {path} ...", file=sys.stderr)
        make_capture.main(["--events", str(args.events), "--out", str(path)])
    k = args.repeat

    reader = VarnellReaderCore(str(path))
    n = reader.event_count
    mm = np.memmap(path, dtype=np.uint8, mode="r")
    offsets = decode_offsets(path)
    tid = int(gather_tids(mm, offsets[:1])[0])
    pid = reader.read_events_batch([n // 2], ["pid"], 0)[0]["pid"]
    rows = []

    def row(name, what, t, ref, target):
        rows.append((name, what, t, ref, t / ref, target))

    t_open = median_time(lambda: VarnellReaderCore(str(path)).close(), k)
    t_numpy_open = median_time(lambda: decode_offsets(path), k)
    row("B1", "open the capture", t_open, t_numpy_open, 1.5)

    t_gather = median_time(lambda: gather_tids(mm, offsets), k)
    t_tid = median_time(lambda: reader.filter_events(["tid", "==", tid], 0), k)
    row("B2", "filter tid ==", t_tid, t_gather, 1.0)
    t_pid = median_time(lambda: reader.filter_events(["pid", "==", pid], 0), k)
    row("B3", "filter pid == (process mask)", t_pid, t_gather, 1.0)

    t_sub = median_time(lambda: reader.filter_events(["path", "regex", "system32"], 0), k)
    row("B4", "path substring", t_sub, t_gather, 6.0)
    t_re = median_time(lambda: reader.filter_events(["path", "regex", r"\\system32\\.*\.dll$"], 0), k)
    row("B5", "path regex", t_re, t_sub, 2.0)
    t_detail = median_time(
        lambda: reader.filter_events(["detail", "regex", '"Desired Access": "[^"]*Write'], 0), k)
    row("B6", "detail regex", t_detail, t_sub, 10.0)

    batch = list(range(min(BATCH, n)))
    ready = reader.read_events_batch(batch, STANDARD, 0)
    columns = {f: [r[f] for r in ready] for f in STANDARD}
    ts, pn, pi, op, pa, re_, du = (columns[f] for f in STANDARD)
    del ready

    def python_dicts():
        return [{"event_index": i, "timestamp": ts[i], "process_name": pn[i], "pid": pi[i], "operation": op[i],
                 "path": pa[i], "result": re_[i], "duration": du[i]} for i in batch]

    t_py = median_time(python_dicts, k)
    t_batch = median_time(lambda: reader.read_events_batch(batch, STANDARD, 0), k)
    row("B7", f"read_events_batch {len(batch):,} x 7 columns", t_batch, t_py, 1.5)
    t_batch_detail = median_time(lambda: reader.read_events_batch(batch, STANDARD + ["detail"], 0), k)
    row("B8", "read_events_batch + detail", t_batch_detail, t_batch, 3.0)

    added, count = rss_added_by_open(path)
    budget = 1.25 * 8 * count + 20 * 2**20
    rows.append(("M1", "resident memory added by opening", added / 2**20, budget / 2**20, added / budget, 1.0))

    t_report = None
    if not args.no_report:
        # The report's time is held against the Parquet export of the same
        # capture (target <= 2), which comes with the columnar engine.
        t_report, size = report_figures(path)
        rows.append(("R2", "triage report size", size / 2**20, REPORT_SIZE_BUDGET / 2**20,
                     size / REPORT_SIZE_BUDGET, 1.0))

    print(f"\ncapture: {path} ({n:,} events, {path.stat().st_size / 2**20:,.0f} MiB), median of {k} runs\n")
    print(f"| # | measure | time | reference | ratio | target | |")
    print(f"|---|---|---|---|---|---|---|")
    ok = True
    for name, what, t, ref, ratio, target in rows:
        in_mib = name in ("M1", "R2")
        fmt = (lambda v: f"{v:,.1f} MiB") if in_mib else (lambda v: f"{v * 1000:,.1f} ms")
        passed = ratio <= target
        ok &= passed
        print(f"| {name} | {what} | {fmt(t)} | {fmt(ref)} | {ratio:.2f} | <= {target:g} | "
              f"{'pass' if passed else 'FAIL'} |")
    if t_report is not None:
        print(f"\nR1 triage report: {t_report:,.1f} s (target: <= 2 x the Parquet export of the capture)")
    reader.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
