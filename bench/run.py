"""Benchmarks with their targets, measured as ratios in one run.

    python bench/run.py [--events N] [--capture PATH] [--repeat K] [--small-capture PATH]

Machines here are shared and noisy, so every figure is the median of several
runs and every target is a ratio against a reference measured in the same
run. Makes the benchmark capture first when it is missing. Never part of the
test suite: no test asserts a time.
"""
from __future__ import annotations

import argparse
import gc
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import varnell
from varnell import VarnellReaderCore

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_capture  # noqa: E402
from hunt_rules import write_rules  # noqa: E402

from varnell import hunt  # noqa: E402

STANDARD = ["timestamp", "process_name", "pid", "operation", "path", "result", "duration"]
BATCH = 1_000_000
OUTPUT_EVENTS = 1_000_000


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


def without_tables(path):
    """A copy of the capture whose header no longer points at its tables, as
    when the recording was interrupted: made once, beside the capture."""
    out = path.with_name(f"{path.stem}-no-tables.pml")
    if not out.exists() or out.stat().st_mtime < path.stat().st_mtime:
        part = out.with_name(out.name + ".part")
        shutil.copyfile(path, part)
        with open(part, "r+b") as f:
            for at in (0x248, 0x250, 0x258, 0x260, 0x3A0):  # offsets array, processes, strings, icons, hosts
                f.seek(at)
                f.write(bytes(8))
        os.replace(part, out)
    return out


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


def events_to_file(path, fmt, n):
    """`varnell events PATH --limit N --format FMT > file`, as a user runs it."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(Path(os.path.abspath(varnell.__file__)).parents[1])] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
    out = Path("/tmp") / f"varnell-bench-{os.getpid()}.{fmt}"
    try:
        with open(out, "w") as f:
            subprocess.run([sys.executable, "-m", "varnell", "events", str(path), "--limit", str(n),
                            "--format", fmt], stdout=f, check=True, env=env)
    finally:
        out.unlink(missing_ok=True)


def paired_times(fn, ref, repeat):
    """Medians of fn() and ref() run in turns, so that both see the same load
    of this shared machine (the later rows' references are re-measured so)."""
    fn()
    ref()
    mine, theirs = [], []
    for _ in range(repeat):
        for f, out in ((fn, mine), (ref, theirs)):
            gc.collect()
            t = time.perf_counter()
            result = f()
            out.append(time.perf_counter() - t)
            del result
    return statistics.median(mine), statistics.median(theirs)


def time_once(fn):
    """Time of one run of fn(), for references too slow to repeat."""
    gc.collect()
    t = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - t
    del result
    return elapsed


def dict_to_pandas(cap, fields, limit):
    """to_pandas as it was before the columns: event dicts into a frame."""
    import pandas as pd

    rows = list(cap.events(None, fields, limit=limit))
    frame = pd.DataFrame.from_records(rows, columns=["event_index"] + fields).set_index("event_index")
    frame["timestamp"] = pd.to_datetime(frame["timestamp"], format="%Y-%m-%dT%H:%M:%S.%f",
                                        errors="coerce").dt.tz_localize("UTC")
    frame["duration"] = pd.to_numeric(frame["duration"], errors="coerce")
    return frame


def peak_anon_of_export(path, fields, out):
    """Peak anonymous resident memory (RssAnon: the mapped capture's pages
    are the kernel's cache) of a Parquet export, in a fresh interpreter."""
    code = (
        "import sys, threading, time, varnell\n"
        "peak = 0\n"
        "def anon():\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith('RssAnon:'):\n"
        "            return int(line.split()[1]) * 1024\n"
        "done = False\n"
        "def watch():\n"
        "    global peak\n"
        "    while not done:\n"
        "        peak = max(peak, anon())\n"
        "        time.sleep(0.005)\n"
        "w = threading.Thread(target=watch); w.start()\n"
        "with varnell.open(sys.argv[1]) as cap:\n"
        "    cap.export(sys.argv[2], fields=sys.argv[3].split(','))\n"
        "done = True; w.join()\n"
        "print(max(peak, anon()))\n"
    )
    out_run = subprocess.run([sys.executable, "-c", code, str(path), str(out), ",".join(fields)], check=True,
                             capture_output=True, text=True, env=dict(os.environ))
    os.unlink(out)
    return int(out_run.stdout.strip())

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

# W1's subtree: the processes of this image name (each a subtree of its own
# in the benchmark capture), some 4 % of the events.
BEHAVIOR_PROCESS = "app.exe"
BEHAVIOR_COLUMNS = ["event_index", "timestamp", "process_index", "event_class", "operation",
                    "result", "path", "detail"]


def behavior_row(path, repeat):
    """W1: the behaviour of a subtree, in turns with its reference: counting
    the subtree's events, then exporting them to Parquet with the columns the
    behaviour reads."""
    from varnell.analysis.behavior import behavior, select_processes
    from varnell.sources.source import Source

    out = Path("/tmp") / f"varnell-bench-w1-{os.getpid()}.parquet"
    with Source(str(path)) as source, varnell.open(path) as cap:
        chosen = select_processes(source, [BEHAVIOR_PROCESS])
        indices = sorted(i for tree in chosen.tree.values() for i in tree)
        where = f"process_index in ({', '.join(map(str, indices))})"

        def reference():
            cap.count(where)
            cap.export(out, where, fields=BEHAVIOR_COLUMNS, overwrite=True)

        try:
            t, ref = paired_times(lambda: behavior(source, BEHAVIOR_PROCESS), reference, repeat)
        finally:
            out.unlink(missing_ok=True)
        events = cap.count(where)
    return ("W1", f"behavior of {len(indices)} processes ({events:,} events) against count + "
                  "Parquet export of their events", t, ref, t / ref, 2.0)


# ---- cases ---------------------------------------------------------------------

CASE_CAPTURES = 4
CASE_EVENTS = 1_000_000
CASE_WORKERS = 2
# One capture's Parquet export, in a process of its own: the reference of C1
# and M3.
PARQUET_EXPORT = """
import sys, varnell
with varnell.open(sys.argv[1]) as cap:
    cap.export(sys.argv[2], fields="all", overwrite=True)
"""
INGEST = """
import sys, varnell
varnell.ingest(sys.argv[2:], sys.argv[1], force=True, workers=%d)
"""
# Exports of one capture in a process of their own: X1, X2 and X5.
EXPORT = """
import sys, varnell
with varnell.open(sys.argv[1]) as cap:
    cap.export(sys.argv[2], overwrite=True)
"""


def _env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(Path(os.path.abspath(varnell.__file__)).parents[1])] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))


def _tree_anon(root):
    """RssAnon in bytes of a process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo += children.get(pid, [])
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def run_watched(argv):
    """(seconds, peak RssAnon of the process tree) of a command."""
    t = time.perf_counter()
    proc = subprocess.Popen(argv, env=_env(), stdout=subprocess.DEVNULL)
    peak = 0
    while proc.poll() is None:
        peak = max(peak, _tree_anon(proc.pid))
        time.sleep(0.02)
    took = time.perf_counter() - t
    if proc.returncode:
        raise RuntimeError(f"{argv[:4]} failed with status {proc.returncode}")
    return took, peak


def case_captures(first):
    """The 4 captures of 1,000,000 events of C1-C3 (made when missing), from
    4 computers."""
    paths = [first] + [first.with_name(f"{first.stem}-{i}.pml") for i in range(2, CASE_CAPTURES + 1)]
    for i, path in enumerate(paths[1:], start=2):
        if not path.exists():
            print(f"making {path} ...", file=sys.stderr)
            make_capture.main(["--events", str(CASE_EVENTS), "--seed", str(i),
                               "--computer", f"BENCH-{i}", "--out", str(path)])
    return paths


def case_rows(paths, work):
    """C1, C2, C3 and M3: (name, what, value, reference, ratio, target)."""
    py = sys.executable
    rows = []
    case = work / "case"
    out = work / "out"
    out.mkdir(parents=True, exist_ok=True)

    t_ingest, peak_ingest = run_watched([py, "-c", INGEST % CASE_WORKERS, str(case)] + [str(p) for p in paths])
    t_export = 0.0
    peak_export = 0
    for p in paths:
        took, peak = run_watched([py, "-c", PARQUET_EXPORT, str(p), str(out / "one.parquet")])
        t_export += took
        peak_export = max(peak_export, peak)
    rows.append(("C1", f"ingest {len(paths)} x 1M on {CASE_WORKERS} cores", t_ingest, t_export,
                 t_ingest / t_export, 0.6))

    from varnell import Case

    computer = "BENCH-2"
    query = "SELECT operation, count(*) FROM events WHERE computer = '{c}' GROUP BY operation"
    c = Case(case)
    t_case = median_time(lambda: c.sql(query.format(c=computer)).fetchall(), 3)
    alone = str(paths[1])
    t_alone = median_time(lambda: varnell.sql(
        "SELECT operation, count(*) FROM events GROUP BY operation", alone).fetchall(), 3)
    rows.append(("C2", "case query on one computer vs the same over its capture", t_case, t_alone,
                 t_case / t_alone, 1.5))

    jsonl = out / "timeline.jsonl"
    t_timeline, peak_timeline = run_watched(
        [py, "-m", "varnell", "timeline", *map(str, paths), "--format", "jsonl", "-o", str(jsonl), "--force"])
    t_each = 0.0
    for p in paths:
        took, _ = run_watched([py, "-m", "varnell", "export", str(p), str(out / "one.jsonl"), "--force", "-q"])
        t_each += took
    rows.append(("C3", f"timeline of {len(paths)} captures to JSON Lines", t_timeline, t_each,
                 t_timeline / t_each, 1.5))
    for name, peak in (("C1", peak_ingest), ("C3", peak_timeline)):
        rows.append(("M3", f"peak RssAnon of {name} (vs one capture's Parquet export)", peak / 2**20,
                     peak_export / 2**20, peak / peak_export, 2.5))

    # The case's timeline, in two of its text forms, against Parquet exports.
    def timeline(fmt):
        return run_watched([py, "-m", "varnell", "timeline", str(case), "--format", fmt,
                            "-o", str(jsonl), "--force", "-q"])[0]

    # Whole commands of about ten seconds: three of each, in turns, so that
    # both formats see the machine alike.
    turns = [(timeline("jsonl"), timeline("timesketch")) for _ in range(3)]
    t_case_jsonl = statistics.median(a for a, _ in turns)
    t_sketch = statistics.median(b for _, b in turns)
    t_parquet = 0.0
    for p in paths:
        took, _ = run_watched([py, "-c", EXPORT, str(p), str(out / "one.parquet")])
        t_parquet += took
    rows.append(("X3", f"timeline of a {len(paths)}-capture case to JSON Lines (vs {len(paths)} "
                 "Parquet exports)", t_case_jsonl, t_parquet, t_case_jsonl / t_parquet, 3.0))
    rows.append(("X4", "the same as Timesketch lines (vs X3)", t_sketch, t_case_jsonl,
                 t_sketch / t_case_jsonl, 1.2))
    shutil.rmtree(work, ignore_errors=True)
    return rows


def output_rows(path, work, repeat):
    """X1, X2 and X5 on one capture: text exports against the Parquet export
    of the same columns, and the memory of an SQL result written as CSV."""
    py = sys.executable
    work.mkdir(parents=True, exist_ok=True)
    out = {fmt: work / f"x.{fmt}" for fmt in ("parquet", "csv", "jsonl")}

    def export(fmt):
        return run_watched([py, "-c", EXPORT, str(path), str(out[fmt])])

    times = {fmt: [] for fmt in out}
    peaks = {fmt: 0 for fmt in out}
    for _ in range(repeat):   # in turns, so that each sees the machine as the others do
        for fmt in out:
            took, peak = export(fmt)
            times[fmt].append(took)
            peaks[fmt] = max(peaks[fmt], peak)
    t = {fmt: statistics.median(v) for fmt, v in times.items()}
    rows = [("X1", "CSV export (vs the Parquet export of the same columns)", t["csv"], t["parquet"],
             t["csv"] / t["parquet"], 2.5),
            ("X2", "JSON Lines export (vs the Parquet export)", t["jsonl"], t["parquet"],
             t["jsonl"] / t["parquet"], 2.5)]
    _, peak_sql = run_watched([py, "-m", "varnell", "sql", "SELECT * FROM events", str(path), "-o",
                               str(out["csv"]), "--force", "-q"])
    _, peak_parquet = run_watched([py, "-c", EXPORT.replace('cap.export(sys.argv[2], ',
                                                            'cap.export(sys.argv[2], fields="all", '),
                                   str(path), str(out["parquet"])])
    rows.append(("X5", 'peak RssAnon of `sql "SELECT *" -o x.csv` (vs the Parquet export of all '
                 "columns)", peak_sql / 2**20, peak_parquet / 2**20, peak_sql / peak_parquet, 1.3))
    shutil.rmtree(work, ignore_errors=True)
    return rows


def hunt_rows(path, t_re, k):
    """H1, H2, H2c and H3: hunts against the path regex scan (B5), the cold
    start against pySigma loading the same files, a case against the capture.
    The rule cache lives in a folder of its own, so that cold means cold."""
    import tempfile

    from sigma.collection import SigmaCollection

    from varnell.analysis.hunting import load_rules

    rows = []
    os.environ["XDG_CACHE_HOME"] = tempfile.mkdtemp(prefix="varnell-bench-cache-")
    few = write_rules(path.with_name("hunt-rules"))
    library = write_rules(path.with_name("hunt-library"), 2000, library=True)
    t_h1 = median_time(lambda: hunt(few, str(path)), min(k, 3))
    rows.append(("H1", "hunt: 200 Sigma rules over every event (vs B5)", t_h1, t_re, t_h1 / t_re, 5.0))
    t_h2 = median_time(lambda: hunt(library, str(path)), min(k, 3))
    rows.append(("H2", "hunt: 2,000 rules of a library's variety, warm cache (vs B5)", t_h2, t_re,
                 t_h2 / t_re, 15.0))
    t_cold, t_sigma = paired_times(lambda: load_rules(library, cache=False),
                                   lambda: SigmaCollection.load_ruleset([library], collect_errors=True),
                                   min(k, 3))
    rows.append(("H2c", "cold start of H2: rules read and compiled (vs pySigma loading them)",
                 t_cold, t_sigma, t_cold / t_sigma, 0.5))
    case = path.with_name(f"{path.stem}-case")
    if not case.exists():
        print(f"making {case} ...", file=sys.stderr)
        varnell.ingest([str(path)], str(case), workers=2)
    t_h3 = median_time(lambda: hunt(library, str(case)), min(k, 3))
    rows.append(("H3", "H2 over a case of the same events (vs H2)", t_h3, t_h2, t_h3 / t_h2, 1.5))
    return rows


# ---- the viewer ------------------------------------------------------------------

VIEW_FILTER = 'path ~ "system32"'
VIEW_FILTERS = (VIEW_FILTER, "pid == 40", 'operation == RegSetValue or detail ~ "Write"')
VIEW_PAGE = 200
VIEW_COLUMNS = "timestamp,process_name,pid,operation,path,result,detail"   # the grid's default
PEAK_OF_COUNT = """
import sys, varnell
with varnell.open(sys.argv[1]) as cap:
    cap.count(sys.argv[2])
print(open('/proc/self/status').read().split('VmHWM:')[1].split()[0])
"""


class ViewClient:
    """`varnell view PATH --no-browser` in a process of its own, asked over
    one kept-alive connection, as the page asks it."""

    def __init__(self, path):
        import json
        import urllib.parse

        self.json = json
        self.proc = subprocess.Popen([sys.executable, "-m", "varnell", "view", str(path), "--no-browser"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     env=_env())
        url = urllib.parse.urlsplit(self.proc.stdout.readline().strip())
        import http.client

        self.conn = http.client.HTTPConnection(url.hostname, url.port, timeout=600)
        self.headers = {"X-Varnell-Token": url.query.split("token=")[1]}

    def get(self, path):
        self.conn.request("GET", path, headers=self.headers)
        r = self.conn.getresponse()
        body = r.read()
        if r.status != 200:
            raise RuntimeError(f"{path}: {r.status} {body[:200]!r}")
        self.answer = r.getheader("Server-Timing")
        return body

    def post(self, path, data):
        self.conn.request("POST", path, body=self.json.dumps(data),
                          headers=dict(self.headers, **{"Content-Type": "application/json"}))
        r = self.conn.getresponse()
        body = r.read()
        if r.status != 200:
            raise RuntimeError(f"{path}: {r.status} {body[:200]!r}")
        return self.json.loads(body)

    def ready(self, gen):
        while True:
            st = self.json.loads(self.get(f"/api/status?gen={gen}&wait=5"))
            if st["state"] != "scanning":
                return st

    def page(self, gen, offset):
        return self.get(f"/api/rows?gen={gen}&offset={offset}&limit={VIEW_PAGE}&columns={VIEW_COLUMNS}")

    def filter_and_first_page(self, expression):
        st = self.ready(self.post("/api/filter", {"parts": [expression]})["gen"])
        self.page(st["gen"], 0)
        return st

    def histogram_done(self, gen):
        while self.json.loads(self.get(f"/api/histogram?gen={gen}"))["state"] in ("waiting", "reading"):
            time.sleep(0.05)

    def peak(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(f.read().split("VmHWM:")[1].split()[0]) * 1024

    def close(self):
        self.conn.close()
        self.proc.send_signal(2)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def viewer_rows(path, repeat):
    """V1, V2, V3: (name, what, value, reference, ratio, target)."""
    import random

    rows = []
    view = ViewClient(path)
    try:
        st = view.ready(1)
        n = st["count"]
        view.histogram_done(1)
        rng = random.Random(7)
        starts = [rng.randrange(0, n - VIEW_PAGE) for _ in range(max(25, 10 * repeat))]
        cap = varnell.open(path)
        mine, served, theirs = [], [], []
        for p in starts:     # in turns, so that both see the same load
            t = time.perf_counter()
            view.page(1, p)
            mine.append(time.perf_counter() - t)
            served.append(float(view.answer.split("dur=")[1]) / 1000)
            t = time.perf_counter()
            cap.read(range(p, p + VIEW_PAGE))
            theirs.append(time.perf_counter() - t)
        t_page, t_served, t_read = (statistics.median(x) for x in (mine, served, theirs))
        # The server's own time (its Server-Timing), and the round trip from
        # another process: the latter waits for both to be scheduled, which a
        # busy machine delays by more than the read itself.
        rows.append(("V1", f"viewer: a page of {VIEW_PAGE} rows anywhere, as the server answers it "
                           "(against Capture.read)", t_served, t_read, t_served / t_read, 3.0))
        rows.append(("V1h", "the same over HTTP from another process, round trip", t_page, t_read,
                     t_page / t_read, 3.0))

        mine, theirs = [], []
        for _ in range(min(repeat, 3)):
            t = time.perf_counter()
            st = view.filter_and_first_page(VIEW_FILTER)
            mine.append(time.perf_counter() - t)
            view.histogram_done(st["gen"])
            gc.collect()
            t = time.perf_counter()
            count = cap.count(VIEW_FILTER)
            theirs.append(time.perf_counter() - t)
            assert count == st["count"], (count, st["count"])
        t_filter, t_count = statistics.median(mine), statistics.median(theirs)
        rows.append(("V2", f"viewer: count and first page of {VIEW_FILTER} (against Capture.count)",
                     t_filter, t_count, t_filter / t_count, 1.3))
        cap.close()

        # What the page asks first, scrolling to the end of every event, then
        # three filters, each drawn whole.
        view.get("/api/info")
        view.get("/api/processes")
        st = view.filter_and_first_page("")
        for k in range(0, 21):
            view.page(st["gen"], min(st["count"] - VIEW_PAGE, k * (st["count"] // 20)))
        view.histogram_done(st["gen"])
        for expression in VIEW_FILTERS:
            st = view.filter_and_first_page(expression)
            view.page(st["gen"], max(0, st["count"] - VIEW_PAGE))
            view.histogram_done(st["gen"])
        peak = view.peak()
    finally:
        view.close()
    out = subprocess.run([sys.executable, "-c", PEAK_OF_COUNT, str(path), VIEW_FILTERS[2]], check=True,
                         capture_output=True, text=True, env=_env())
    reference = int(out.stdout.strip()) * 1024
    budget = reference + 150 * 2**20
    rows.append(("V3", "viewer: peak RSS after the end and three filters (against Capture.count + 150 MiB)",
                 peak / 2**20, budget / 2**20, peak / budget, 1.0))
    return rows


# ---- evidence in object storage -------------------------------------------------

STORE_EVENTS = 200_000
STORE_QUERY = "SELECT operation, count(*), sum(duration) FROM events GROUP BY 1"


def store_rows(repeat):
    """O1-O3 against an S3-compatible server on loopback (moto), started here:
    a capture counted from the store, the first time and with the spool warm,
    and an SQL group-by over a case in the store; each against the same work
    on local files."""
    import contextlib
    import io
    import tempfile

    import boto3

    from varnell import stores
    from varnell.cli import main as cli
    from varnell.sources import remote
    from varnell.testing.s3 import s3_environment, s3_server

    path = make_capture.DEFAULT_OUT.with_name(f"bench-{STORE_EVENTS // 1000}k.pml")
    if not path.exists():
        make_capture.main(["--events", str(STORE_EVENTS), "--out", str(path)])
    work = Path(tempfile.mkdtemp(prefix="varnell-bench-store-"))
    saved = dict(os.environ)
    rows = []
    try:
        with s3_server() as endpoint:
            os.environ.update(s3_environment(endpoint), VARNELL_SPOOL=str(work / "spool"))
            stores.forget()
            client = boto3.client("s3")
            client.create_bucket(Bucket="bench")
            client.upload_file(str(path), "bench", "captures/capture.pml")
            uri = "s3://bench/captures/capture.pml"

            def command(*argv):
                err = io.StringIO()
                with open(os.devnull, "w") as null, contextlib.redirect_stdout(null), \
                        contextlib.redirect_stderr(err):
                    status = cli([*argv, "-q"])
                assert status == 0, (argv, err.getvalue())

            fs, key = stores.filesystem(uri)
            copy = work / "copy.pml"

            def copy_then_count():
                with fs.open_input_stream(key) as source, open(copy, "wb") as out:
                    shutil.copyfileobj(source, out, 8 << 20)
                command("count", str(copy))

            def count_cold():
                remote.clear()
                gc.collect()
                t = time.perf_counter()
                command("count", uri)
                return time.perf_counter() - t

            copy_then_count()
            count_cold()
            cold, reference = [], []
            for _ in range(repeat):
                cold.append(count_cold())
                reference.append(time_once(copy_then_count))
            t_cold, t_ref = statistics.median(cold), statistics.median(reference)
            rows.append(("O1", f"count of a {STORE_EVENTS:,}-event capture in the store, first time "
                               "(vs local count + a pyarrow.fs stream copy)", t_cold, t_ref, t_cold / t_ref, 1.2))
            t_warm, t_local = paired_times(lambda: command("count", uri),
                                           lambda: command("count", str(path)), repeat)
            rows.append(("O2", "the same with the spool warm (vs local count)", t_warm, t_local,
                         t_warm / t_local, 1.2))
            varnell.ingest([str(path)], work / "case", workers=1)
            varnell.ingest([str(path)], "s3://bench/case", workers=1)
            t_store, t_disk = paired_times(lambda: command("sql", STORE_QUERY, "s3://bench/case"),
                                           lambda: command("sql", STORE_QUERY, str(work / "case")),
                                           repeat)
            rows.append(("O3", "SQL group-by over a case in the store (vs the case on disk)",
                         t_store, t_disk, t_store / t_disk, 3.0))
    finally:
        os.environ.clear()
        os.environ.update(saved)
        stores.forget()
        shutil.rmtree(work, ignore_errors=True)
    return rows


def print_rows(rows):
    print("| # | measure | time | reference | ratio | target | |")
    print("|---|---|---|---|---|---|---|")
    ok = True
    for name, what, t, ref, ratio, target in rows:
        in_mib = name.startswith("M") or name in ("T2", "X5", "V3")
        fmt = (lambda v: f"{v:,.1f} MiB") if in_mib else (lambda v: f"{v * 1000:,.1f} ms")
        passed = ratio <= target
        ok &= passed
        print(f"| {name} | {what} | {fmt(t)} | {fmt(ref)} | {ratio:.2f} | <= {target:g} | "
              f"{'pass' if passed else 'FAIL'} |")
    return ok


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--events", type=int, default=5_000_000)
    ap.add_argument("--capture", type=Path, default=None)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--small-capture", type=Path, default=None,
                    help="the 500,000-event capture of M2 (made beside the capture when missing)")
    ap.add_argument("--no-report", action="store_true", help="skip the triage report rows (T1, T2)")
    ap.add_argument("--case-capture", type=Path, default=None,
                    help="the first 1,000,000-event capture of the case rows (C1-C3, M3); the "
                         "others are made beside it as NAME-2.pml ... when missing")
    ap.add_argument("--only-cases", action="store_true",
                    help="only the rows of cases and text outputs (C, X)")
    ap.add_argument("--only-hunts", action="store_true",
                    help="only the hunting rows (H1-H3), with B5 as their reference")
    ap.add_argument("--no-viewer", action="store_true", help="skip the viewer rows (V1-V3)")
    ap.add_argument("--only-viewer", action="store_true", help="only the viewer rows")
    ap.add_argument("--only-behavior", action="store_true", help="only the behaviour row (W1)")
    ap.add_argument("--only-store", action="store_true",
                    help="only the rows of evidence in object storage (O1-O3)")
    args = ap.parse_args(argv)
    if args.only_store:
        print(f"\ncapture of {STORE_EVENTS:,} events in a loopback S3 store, median of "
              f"{args.repeat} runs\n")
        return 0 if print_rows(store_rows(args.repeat)) else 1
    if args.only_cases or args.case_capture:
        first = args.case_capture or make_capture.DEFAULT_OUT.with_name("bench-1m.pml")
        if not first.exists():
            make_capture.main(["--events", str(CASE_EVENTS), "--out", str(first)])
        work = Path("/tmp") / f"varnell-bench-case-{os.getpid()}"
        rows = output_rows(first, work, min(args.repeat, 3))
        rows += case_rows(case_captures(first), work)
        if args.only_cases:
            print(f"\ncase of {CASE_CAPTURES} captures of {CASE_EVENTS:,} events, one run each\n")
            return 0 if print_rows(rows) else 1
    else:
        rows = []
    path = args.capture or make_capture.DEFAULT_OUT.with_name(f"bench-{args.events}.pml")
    if not path.exists():
        print(f"making {path} ...", file=sys.stderr)
        make_capture.main(["--events", str(args.events), "--out", str(path)])
    k = args.repeat
    if args.only_viewer:
        print(f"\ncapture: {path}, viewer rows\n")
        return 0 if print_rows(viewer_rows(path, k)) else 1
    if args.only_behavior:
        print(f"\ncapture: {path}, median of {k} runs\n")
        return 0 if print_rows([behavior_row(path, k)]) else 1

    reader = VarnellReaderCore(str(path))
    n = reader.event_count
    mm = np.memmap(path, dtype=np.uint8, mode="r")
    offsets = decode_offsets(path)
    tid = int(gather_tids(mm, offsets[:1])[0])
    pid = reader.read_events_batch([n // 2], ["pid"], 0)[0]["pid"]
    case_results, rows = rows, []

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
    if args.only_hunts:
        rows += hunt_rows(path, t_re, k)
        print(f"\ncapture: {path} ({n:,} events), median of {min(k, 3)} runs\n")
        return 0 if print_rows(rows) else 1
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

    shown = min(OUTPUT_EVENTS, n)
    # Whole commands of several seconds each: fewer runs.
    t_csv = median_time(lambda: events_to_file(path, "csv", shown), min(k, 3))
    t_table = median_time(lambda: events_to_file(path, "table", shown), min(k, 3))
    row("B9", f"`varnell events` of {shown:,} as a table to a file", t_table, t_csv, 2.0)

    damaged = without_tables(path)
    t_recover = median_time(lambda: VarnellReaderCore(str(damaged), recover=True).close(), k)
    row("R1", "recover the capture without its tables", t_recover, t_open, 3.0)

    rows += hunt_rows(path, t_re, k)

    added, count = rss_added_by_open(path)
    budget = 1.25 * 8 * count + 20 * 2**20
    rows.append(("M1", "resident memory added by opening", added / 2**20, budget / 2**20, added / budget, 1.0))

    cap = varnell.open(path)
    m = min(BATCH, n)
    t_a1, ref = paired_times(lambda: cap.to_arrow(fields=STANDARD, limit=m),
                             lambda: reader.read_events_batch(batch, STANDARD, 0), k)
    row("A1", f"to_arrow {m:,} events x 7 columns", t_a1, ref, 0.15)
    t_a2, ref = paired_times(lambda: cap.to_arrow(fields=STANDARD + ["detail"], limit=m),
                             lambda: cap.to_arrow(fields=STANDARD, limit=m), k)
    row("A2", "to_arrow + detail", t_a2, ref, 4.0)
    t_a3, ref = paired_times(lambda: cap.to_arrow(fields=STANDARD),
                             lambda: reader.filter_events(["path", "regex", "system32"], 0), k)
    row("A3", f"to_arrow of all {n:,} events x 7 columns", t_a3, ref, 1.5)
    t_old_pandas = time_once(lambda: dict_to_pandas(cap, STANDARD, m))
    t_a4 = median_time(lambda: cap.to_pandas(fields=STANDARD, limit=m), k)
    row("A4", f"to_pandas {m:,} events x 7 columns", t_a4, t_old_pandas, 0.2)
    parquet_out = Path("/tmp") / f"varnell-bench-{os.getpid()}.parquet"
    with_detail = STANDARD + ["detail"]

    def export():
        cap.export(parquet_out, fields=with_detail)
        os.unlink(parquet_out)

    t_a5, ref = paired_times(export, lambda: cap.to_arrow(fields=with_detail), k)
    row("A5", "Parquet export of all events, 8 columns with detail", t_a5, ref, 2.0)
    group = "SELECT process_name, count(*) FROM events GROUP BY 1"
    t_a6, ref = paired_times(lambda: varnell.sql(group, cap).fetchall(),
                             lambda: cap.to_arrow(fields=["process_name"]), k)
    row("A6", "SQL count by process_name over all events", t_a6, ref, 1.5)
    # The user's road: the same events as B7, through the library's own calls.
    t_u1, ref = paired_times(lambda: list(cap.events(fields=STANDARD, limit=m)),
                             lambda: reader.read_events_batch(batch, STANDARD, 0), k)
    row("U1", f"Capture.events {m:,} events x 7 columns (against B7, in turns)", t_u1, ref, 1.15)
    t_u2, ref = paired_times(lambda: cap.to_pandas(fields=STANDARD, limit=m),
                             lambda: reader.read_events_batch(batch, STANDARD, 0), k)
    row("U2", f"Capture.to_pandas {m:,} events x 7 columns (against B7, in turns)", t_u2, ref, 1.15)

    small = args.small_capture or path.with_name("bench-500k.pml")
    if not small.exists():
        print(f"making {small} ...", file=sys.stderr)
        make_capture.main(["--events", "500000", "--out", str(small)])
    peak_big = statistics.median(peak_anon_of_export(path, with_detail, parquet_out) for _ in range(3))
    peak_small = statistics.median(peak_anon_of_export(small, with_detail, parquet_out) for _ in range(3))
    rows.append(("M2", "peak RssAnon of A5 (against the export of 500,000 events)", peak_big / 2**20,
                 peak_small / 2**20, peak_big / peak_small, 1.3))
    cap.close()

    if not args.no_report:
        t_report, size = report_figures(path)
        row("T1", "triage report (against A5's Parquet export)", t_report, t_a5, 2.0)
        rows.append(("T2", "triage report size", size / 2**20, REPORT_SIZE_BUDGET / 2**20,
                     size / REPORT_SIZE_BUDGET, 1.0))

    if not args.no_viewer:
        rows += viewer_rows(path, k)
    rows.append(behavior_row(path, min(k, 3)))

    rows += store_rows(k)
    print(f"\ncapture: {path} ({n:,} events, {path.stat().st_size / 2**20:,.0f} MiB), median of {k} runs\n")
    ok = print_rows(rows + case_results)
    reader.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
