"""Mutation campaign: sound captures made by our writer, broken in seeded
ways, each read by every reading path.

    python fuzz/mutate.py [--mutants 600] [--seed 1] [--jobs 2] [--cli-every 1]
                          [--json REPORT] [--keep DIR]

For each mutant the native reader (in a child process, so that a crash is
seen as one) opens the file, recovering when it must, and runs health,
damaged_events, suspect_events, the Arrow columns of every event and filter
scans; then the commands check, count, events --format csv and export to
Parquet run as `python -m varnell` (with --recover where opening needed it).
A failure is a crash, a hang, a traceback, an exit status outside 0..2, or
counts that disagree between the paths. Each mutated record is classed as
damaged, suspect or neither, by kind of mutation (and, for random bytes, by
the part of the record they changed). The sound captures are read first:
any damaged or suspect event among them is a false positive.

Exit status: 0 when nothing failed and no sound capture has a suspect event.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import csv
import io
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parent.parent
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(
    [str(ROOT / "python"), str(ROOT / "tests"), str(ROOT / "fuzz"), os.environ.get("PYTHONPATH", "")]))
for _folder in ("python", "tests", "fuzz"):
    sys.path.insert(0, str(ROOT / _folder))
TIMEOUT = 120
HEADER = 52
TICKS_PER_YEAR = 365 * 86400 * 10_000_000


# ---- the sound captures and their layout ---------------------------------------------

@dataclass
class Record:
    offset: int
    parts: List[Tuple[str, int, int]]  # (part, start, end) in the file

    @property
    def end(self) -> int:
        return max(e for _, _, e in self.parts)


@dataclass
class Layout:
    pointer: int
    events_offset: int
    offsets_array: int
    tables: Dict[str, Tuple[int, int]]  # name -> (start, end)
    records: List[Record] = field(default_factory=list)


def layout_of(data: bytes) -> Layout:
    """Where a sound capture's parts lie, read from its bytes."""
    pointer = 8 if struct.unpack_from("<I", data, 0x8)[0] else 4
    count = struct.unpack_from("<I", data, 0x234)[0]
    events, array, process, strings, icon = struct.unpack_from("<5Q", data, 0x240)
    hosts = struct.unpack_from("<Q", data, 0x3A0)[0]
    lay = Layout(pointer, events, array, {"event offsets": (array, process), "process table": (process, strings),
                                          "strings table": (strings, icon), "hostnames and ports": (hosts, len(data))})
    for i in range(count):
        low, high = struct.unpack_from("<IB", data, array + 5 * i)
        o = low | (high & 1) << 32
        depth, details_size, extra = struct.unpack_from("<H2xII", data, o + 40)
        stack_end = o + HEADER + depth * pointer
        parts = [("header", o, o + HEADER), ("stack", o + HEADER, stack_end),
                 ("details", stack_end, stack_end + details_size)]
        if extra:
            length = struct.unpack_from("<H", data, o + extra)[0]
            parts.append(("extra details", o + extra, o + extra + 2 + length))
        lay.records.append(Record(o, [p for p in parts if p[2] > p[1]]))
    return lay


def mixed_capture(pointer: int):
    """Events of every class with stacks and extra details, two processes."""
    from varnell.testing import (LOAD_IMAGE, NET_SEND, REG_OPEN_KEY, THREAD_EXIT, Capture, Event, Process,
                                 filetime, fs_details, load_image_details, network_details, reg_details,
                                 thread_exit_details)

    t0 = filetime(2024, 3, 5, 14, 0)
    base = 0x7FF6_0000_0000 if pointer == 8 else 0x7FF6_0000
    events = []
    for i in range(400):
        common = dict(process_index=1 + i % 2, tid=4 * (100 + i), timestamp=t0 + i * 50_000, duration=i,
                      stacktrace=[base + 0x1000 + i, base + 0x2000][: 1 + i % 2])
        kind = i % 5
        if kind == 0:
            ev = Event(event_class=3, operation=20, details=fs_details(f"C:\\data\\f{i}.txt", pointer_size=pointer),
                       extra=struct.pack("<I", i % 4), **common)
        elif kind == 1:
            ev = Event(event_class=2, operation=REG_OPEN_KEY,
                       details=reg_details(REG_OPEN_KEY, f"HKLM\\Software\\k{i}"), **common)
        elif kind == 2:
            ev = Event(event_class=5, operation=NET_SEND,
                       details=network_details("10.0.0.1", 5000 + i, "10.0.0.2", 443), **common)
        elif kind == 3:
            ev = Event(event_class=1, operation=THREAD_EXIT, details=thread_exit_details(i, i), **common)
        else:
            ev = Event(event_class=1, operation=LOAD_IMAGE,
                       details=load_image_details(0x7FF0000, 4096, f"C:\\Windows\\m{i}.dll", pointer_size=pointer),
                       **common)
        events.append(ev)
    return Capture(is_64bit=pointer == 8, events=events,
                   processes=[Process(1, pid=4, process_name="System"),
                              Process(2, pid=716, process_name="svchost.exe", user="NT AUTHORITY")])


def sound_captures(folder: Path) -> Dict[str, Path]:
    """Captures of our writer in several shapes, written into folder."""
    import make_corpus
    import triage_capture

    out = {"demo": ROOT / "examples" / "demo.pml"}
    bench = folder / "bench-20k.pml"
    subprocess.run([sys.executable, str(ROOT / "bench" / "make_capture.py"), "--events", "20000", "--seed", "7",
                    "--out", str(bench)], env=ENV, check=True, capture_output=True)
    out["bench-20k"] = bench
    out["triage"] = triage_capture.capture().write(folder / "triage.pml")
    out["mixed-64"] = mixed_capture(8).write(folder / "mixed-64.pml")
    out["mixed-32"] = mixed_capture(4).write(folder / "mixed-32.pml")
    for name, cap in make_corpus.seeds():
        if name in ("fs64", "fs32", "registry", "process64", "process32", "network", "mixed"):
            out[f"corpus-{name}"] = cap.write(folder / f"corpus-{name}.pml")
    return out


# ---- mutations -----------------------------------------------------------------------------

@dataclass
class Mutant:
    number: int
    capture: str
    kind: str
    what: str
    data: bytes
    # Records the mutation changed: by index when the offsets array is intact,
    # with the parts whose bytes changed.
    targets: Dict[int, List[str]] = field(default_factory=dict)


# The header's fields: (name, offset, width).
HEADER_FIELDS = [("process index", 0, 4), ("tid", 4, 4), ("class", 8, 4), ("operation", 12, 2),
                 ("duration", 20, 8), ("timestamp", 28, 8), ("result", 36, 4), ("stack depth", 40, 2),
                 ("details size", 44, 4), ("extra details offset", 48, 4)]


def changed_records(lay: Layout, before: bytes, after: bytes, lo: int, hi: int) -> Dict[int, List[str]]:
    """The records with bytes changed in [lo, hi), and what changed: header
    fields by name, else the part of the record."""
    out: Dict[int, List[str]] = {}
    for i, rec in enumerate(lay.records):
        if rec.end <= lo or rec.offset >= hi:
            continue
        parts = []
        for name, s, e in rec.parts:
            if before[max(s, lo):min(e, hi)] == after[max(s, lo):min(e, hi)]:
                continue
            if name != "header":
                parts.append(name)
                continue
            for fname, at, width in HEADER_FIELDS:
                a, b = rec.offset + at, rec.offset + at + width
                if before[a:b] != after[a:b]:
                    parts.append(fname)
        if parts:
            out[i] = parts
    return out


def offset_entry(data: bytes, at: int) -> int:
    low, high = struct.unpack_from("<IB", data, at)
    return low | (high & 1) << 32


def changed_entries(lay: Layout, before: bytes, after: bytes) -> Dict[int, List[str]]:
    """The events whose entry in the offsets array now gives another offset."""
    a = lay.offsets_array
    return {k: ["offset"] for k in range(len(lay.records))
            if offset_entry(after, a + 5 * k) != offset_entry(before, a + 5 * k)}


def random_bytes(rng: random.Random, n: int) -> bytes:
    return bytes(rng.randrange(256) for _ in range(n))


def mutate(rng: random.Random, name: str, data: bytes, lay: Layout, number: int) -> Mutant:
    kinds = ["bytes in records"] * 30 + ["bytes in a header"] * 10 + ["cut file"] * 8 + \
        ["zeroed table"] * 6 + ["flipped offset"] * 12 + ["inflated sizes"] * 12 + \
        ["moved timestamp"] * 12 + ["bytes in tables"] * 10
    kind = rng.choice(kinds)
    d = bytearray(data)
    m = Mutant(number, name, kind, "", b"")
    recs = lay.records
    i = rng.randrange(len(recs))
    r = recs[i]
    if kind == "bytes in records":
        pos = rng.randrange(lay.events_offset, lay.offsets_array)
        n = 64
        d[pos:pos + n] = random_bytes(rng, n)
        m.what = f"64 random bytes at {pos}"
        m.targets = changed_records(lay, data, bytes(d), pos, pos + n)
        m.targets.update(changed_entries(lay, data, d))
    elif kind == "bytes in a header":
        start = rng.randrange(HEADER)
        n = rng.randint(1, HEADER - start)
        d[r.offset + start:r.offset + start + n] = random_bytes(rng, n)
        m.what = f"{n} random bytes at header byte {start} of event {i}"
        m.targets = changed_records(lay, data, bytes(d), r.offset + start, r.offset + start + n)
    elif kind == "cut file":
        at = rng.randrange(lay.events_offset, len(data))
        del d[at:]
        m.what = f"cut at {at} of {len(data)}"
        for k, rec in enumerate(recs):
            if rec.offset + HEADER <= at < rec.end:
                m.targets[k] = ["cut"]
    elif kind == "zeroed table":
        table = rng.choice(sorted(lay.tables))
        s, e = lay.tables[table]
        d[s:e] = bytes(e - s)
        m.what = f"{table} zeroed"
    elif kind == "flipped offset":
        entry = lay.offsets_array + 5 * i
        if rng.random() < 0.7:
            bit = rng.randrange(33)
            byte, shift = (entry + bit // 8, bit % 8) if bit < 32 else (entry + 4, 0)
            d[byte] ^= 1 << shift
            m.what = f"bit {bit} of event {i}'s offset flipped"
        else:
            d[entry:entry + 5] = random_bytes(rng, 5)
            m.what = f"event {i}'s offset replaced"
        if offset_entry(d, entry) != offset_entry(data, entry):
            m.targets[i] = ["offset"]
    elif kind == "inflated sizes":
        what = rng.choice(["details size", "stack depth", "extra details length", "extra details offset"])
        if what.startswith("extra") and not any(p[0] == "extra details" for p in r.parts):
            what = "details size"
        grow = rng.choice([1, 2, 8, 64, 4096, 1 << 20, 1 << 31])
        if what == "details size":
            at, fmt, limit = r.offset + 44, "<I", 0xFFFFFFFF
        elif what == "stack depth":
            at, fmt, limit = r.offset + 40, "<H", 0xFFFF
        elif what == "extra details length":
            at, fmt, limit = r.offset + struct.unpack_from("<I", data, r.offset + 48)[0], "<H", 0xFFFF
        else:
            at, fmt, limit = r.offset + 48, "<I", 0xFFFFFFFF
        value = min(struct.unpack_from(fmt, d, at)[0] + grow, limit)
        struct.pack_into(fmt, d, at, value)
        m.what = f"{what} of event {i} grown by {grow}"
        if d != bytearray(data):
            m.targets[i] = [what]
    elif kind == "moved timestamp":
        old = struct.unpack_from("<Q", data, r.offset + 28)[0]
        how = rng.choice(["random", "years later", "years earlier", "zero high bits", "bit flip"])
        if how == "random":
            new = rng.getrandbits(64)
        elif how == "years later":
            new = old + rng.randint(1, 300) * TICKS_PER_YEAR
        elif how == "years earlier":
            new = max(1, old - rng.randint(1, 300) * TICKS_PER_YEAR)
        elif how == "zero high bits":
            new = old & 0xFFFF_FFFF
        else:
            new = old ^ (1 << rng.randrange(44, 64))
        struct.pack_into("<Q", d, r.offset + 28, new & 0xFFFF_FFFF_FFFF_FFFF)
        m.what = f"event {i}'s timestamp: {how}"
        if new != old:
            m.targets[i] = ["timestamp"]
    else:  # bytes in tables
        s = rng.randrange(lay.offsets_array, len(data))
        n = rng.choice([1, 4, 16, 64, 256])
        d[s:s + n] = random_bytes(rng, min(n, len(data) - s))
        m.what = f"{n} random bytes at {s} (tables)"
        m.targets = changed_entries(lay, data, d)
    m.data = bytes(d)
    return m


# ---- the native probe (in a child process) -----------------------------------------------

TREES = [
    ["path", "regex", "windows"],
    ["detail", "regex", "Length"],
    ["operation", "regex", "^(CreateFile|RegOpenKey)$"],
    {"OR": [["result", "regex", "SUCCESS"], ["timestamp", ">=", "2024-01-01 00:00:00"]]},
    {"AND": [["category", "regex", "Write"], {"NOT": ["process_name", "regex", "svc"]}]},
    ["event_index", ">=", "0"],
]


def probe(path: str) -> Dict:
    """Every native reading path over one file; inconsistencies listed."""
    from varnell import VarnellReaderCore
    import pyarrow as pa

    out: Dict = {"problems": []}
    try:
        core = VarnellReaderCore(path)
        out["open"] = "ok"
    except RuntimeError as exc:
        if getattr(exc, "kind", None) != "recoverable":
            out["open"] = f"refused: {getattr(exc, 'kind', type(exc).__name__)}"
            return out
        try:
            core = VarnellReaderCore(path, recover=True)
            out["open"] = "recovered"
        except RuntimeError as exc2:
            out["open"] = f"refused: {getattr(exc2, 'kind', type(exc2).__name__)}"
            return out
    n = core.event_count
    health = core.health()
    damaged = core.damaged_events(0, n)
    suspect = core.suspect_events(0, n)
    half = n // 2
    if core.suspect_events(0, half) + core.suspect_events(half, n) != suspect:
        out["problems"].append("suspect events of two halves differ from the whole")
    bad = {d[0] for d in damaged}
    if bad & {s[0] for s in suspect}:
        out["problems"].append("an event is both damaged and suspect")
    out.update(n=n, declared=health["declared_events"], recovered=health["recovered"],
               damaged={d[1]: d[0] for d in damaged}, damaged_indices=sorted(bad),
               suspect={}, tables=health["tables"])
    for index, offset, fieldname, _ in suspect:
        out["suspect"].setdefault(str(index), []).append(fieldname)
    out["offsets"] = {}
    try:
        _, arrays, left_out = core.arrow_columns(range(n), list(VarnellReaderCore.ARROW_COLUMNS), 0, 2)
        rows = sum(pa.RecordBatch._import_from_c_capsule(s, a).num_rows for s, a in arrays)
        out["rows"] = rows
        if rows + len(left_out) != n or sorted(d[0] for d in left_out) != sorted(bad):
            out["problems"].append(f"arrow rows {rows} + left out {len(left_out)} != {n} events")
    except RuntimeError as exc:
        out["read_failure"] = getattr(exc, "kind", str(exc))
    matches, met = core.scan(None, 0, 0, n)
    if len(matches) + len(met) != n or {d[0] for d in met} != bad:
        out["problems"].append("the unfiltered scan disagrees with damaged_events")
    for tree in TREES:
        try:
            found, met = core.scan(tree, 0, 0, n)
            if set(found) & bad:
                out["problems"].append(f"scan {tree} found a damaged event")
            if tree == TREES[-1] and len(found) != n - len(bad):
                out["problems"].append("a scan that matches every event found fewer")
        except RuntimeError as exc:
            out.setdefault("scan_failures", []).append(getattr(exc, "kind", str(exc)))
    core.close()
    return out


# ---- running one mutant ---------------------------------------------------------------------

def run(cmd: List[str], timeout: int = TIMEOUT) -> Tuple[Optional[int], str, str, float]:
    t = time.perf_counter()
    try:
        p = subprocess.run(cmd, env=ENV, capture_output=True, timeout=timeout)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"), \
            time.perf_counter() - t
    except subprocess.TimeoutExpired:
        return None, "", "", time.perf_counter() - t


def examine(path: Path, with_cli: bool, work: Path) -> Dict:
    """The native probe and the commands over one file; failures listed."""
    failures: List[str] = []
    status, stdout, stderr, _ = run([sys.executable, __file__, "--probe", str(path)])
    if status is None:
        return {"failures": ["native probe hung"]}
    if status != 0 or not stdout.strip():
        return {"failures": [f"native probe ended with status {status}: {stderr[-400:]}"]}
    native = json.loads(stdout)
    failures += native["problems"]
    if not with_cli:
        return {"native": native, "failures": failures}
    recover = ["--recover"] if native.get("open") == "recovered" else []
    rows = native.get("rows")
    cli: Dict[str, Optional[int]] = {}
    out_parquet = work / f"{path.stem}.parquet"
    commands = {
        "check": ["check", str(path), "--format", "json"],
        "count": ["count", str(path), "-q"] + recover,
        "events": ["events", str(path), "--format", "csv", "-q"] + recover,
        "export": ["export", str(path), str(out_parquet), "--force", "-q"] + recover,
    }
    for name, args in commands.items():
        status, stdout, stderr, _ = run([sys.executable, "-m", "varnell"] + args)
        cli[name] = status
        if status is None:
            failures.append(f"{name} hung")
            continue
        if status not in (0, 1, 2) or "Traceback" in stderr:
            failures.append(f"{name} ended with status {status}: {stderr[-400:]}")
            continue
        if status != 0 and name != "check":
            continue
        try:
            if name == "check":
                report = json.loads(stdout)
                if rows is not None and report["readable_events"] != native["n"] - len(native["damaged_indices"]):
                    failures.append("check's readable events disagree with the native reader")
                if report["suspect_events"] != len(native["suspect"]):
                    failures.append("check's suspect events disagree with the native reader")
                if (status == 0) != report["healthy"]:
                    failures.append("check's status disagrees with its report")
            elif rows is None:
                continue
            elif name == "count" and int(stdout.strip()) != rows:
                failures.append(f"count says {stdout.strip()}, the columns have {rows}")
            elif name == "events" and len(list(csv.reader(io.StringIO(stdout)))) - 1 != rows:
                failures.append(f"events --format csv wrote a different number of rows than {rows}")
            elif name == "export":
                import pyarrow.parquet as pq

                if pq.read_metadata(out_parquet).num_rows != rows:
                    failures.append(f"export wrote a different number of rows than {rows}")
        except (ValueError, KeyError, OSError) as exc:
            failures.append(f"{name}: unreadable output ({exc})")
    out_parquet.unlink(missing_ok=True)
    return {"native": native, "cli": cli, "failures": failures}


def classify(m: Mutant, native: Dict) -> Dict[int, str]:
    """damaged, suspect or neither, for each record the mutation changed."""
    if "n" not in native:
        return {}
    out = {}
    damaged = set(native["damaged_indices"])
    suspect = {int(k) for k in native["suspect"]}
    for i in m.targets:
        # A walk over a sound prefix finds the same records under the same
        # indices; one it left out is not an event at all.
        if i >= native["n"]:
            out[i] = "dropped"
        else:
            out[i] = "damaged" if i in damaged else "suspect" if i in suspect else "neither"
    return out


# ---- the campaign ---------------------------------------------------------------------------

def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--mutants", type=int, default=600)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--jobs", type=int, default=2)
    p.add_argument("--cli-every", type=int, default=1, help="run the commands on every Nth mutant")
    p.add_argument("--json", help="write the whole report there")
    p.add_argument("--keep", help="keep the mutants that failed in this folder")
    p.add_argument("--probe", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.probe:
        print(json.dumps(probe(args.probe)))
        return 0

    work = Path(tempfile.mkdtemp(prefix="varnell-mutants-"))
    started = time.perf_counter()
    try:
        sound = sound_captures(work)
        report: Dict = {"sound": {}, "mutants": []}
        false_positives = sound_failures = 0
        for name, path in sound.items():
            result = examine(path, True, work)
            native = result.get("native", {})
            flagged = len(native.get("damaged_indices", [])) + len(native.get("suspect", {}))
            false_positives += flagged
            sound_failures += len(result["failures"])
            report["sound"][name] = {"events": native.get("n"), "flagged": flagged,
                                     "failures": result["failures"]}
            print(f"sound {name}: {native.get('n')} events, {flagged} flagged, "
                  f"{len(result['failures'])} failures", flush=True)

        layouts = {name: (path.read_bytes(), layout_of(path.read_bytes())) for name, path in sound.items()}
        names = sorted(n for n in layouts if layouts[n][1].records)
        rng = random.Random(args.seed)
        mutants = []
        for k in range(args.mutants):
            name = rng.choice(names)
            data, lay = layouts[name]
            mutants.append(mutate(rng, name, data, lay, k))

        def one(m: Mutant) -> Dict:
            path = work / f"mutant-{m.number}.pml"
            path.write_bytes(m.data)
            t = time.perf_counter()
            result = examine(path, m.number % args.cli_every == 0, work)
            result["seconds"] = time.perf_counter() - t
            if result["failures"] and args.keep:
                os.makedirs(args.keep, exist_ok=True)
                shutil.copy(path, Path(args.keep) / path.name)
            path.unlink()
            return result

        by_kind: Dict[str, collections.Counter] = collections.defaultdict(collections.Counter)
        neither_parts: Dict[str, collections.Counter] = collections.defaultdict(collections.Counter)
        fields: Dict[str, collections.Counter] = collections.defaultdict(collections.Counter)
        only: collections.Counter = collections.Counter()  # records that one field alone made suspect
        failures = []
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for m, result in zip(mutants, pool.map(one, mutants)):
                native = result.get("native", {})
                classes = classify(m, native)
                counter = by_kind[m.kind]
                counter["mutants"] += 1
                counter[f"open {native.get('open', 'failed').split(':')[0]}"] += 1
                for i, c in classes.items():
                    counter[c] += 1
                    if c == "neither":
                        neither_parts[m.kind]["+".join(m.targets[i])] += 1
                    if c == "suspect":
                        listed = set(native["suspect"][str(i)])
                        for f in listed:
                            fields[m.kind][f] += 1
                            if len(listed) == 1:
                                only[f] += 1
                flagged = set(native.get("damaged_indices", [])) | {int(k) for k in native.get("suspect", {})}
                others = sorted(flagged - set(m.targets)) if classes else []
                counter["other events flagged"] += len(others)
                if result["failures"]:
                    failures.append({"mutant": m.number, "capture": m.capture, "kind": m.kind, "what": m.what,
                                     "failures": result["failures"]})
                    print(f"FAILED mutant {m.number} ({m.capture}, {m.what}): {result['failures']}", flush=True)
                report["mutants"].append({"number": m.number, "capture": m.capture, "kind": m.kind,
                                          "what": m.what, "targets": {str(k): v for k, v in m.targets.items()},
                                          "classes": {str(k): v for k, v in classes.items()},
                                          "others flagged": {str(k): native["suspect"].get(str(k), "damaged")
                                                             for k in others},
                                          "open": native.get("open"), "cli": result.get("cli"),
                                          "seconds": round(result["seconds"], 2),
                                          "failures": result["failures"]})

        print(f"\n{args.mutants} mutants of {len(sound)} sound captures, seed {args.seed}, "
              f"{time.perf_counter() - started:.0f} s")
        print(f"false positives on sound captures: {false_positives}")
        print(f"failures (crash, hang, traceback, status, counts): {len(failures)} of the mutants, "
              f"{sound_failures} of the sound captures\n")
        head = (f"{'kind':<20}{'mutants':>8}{'records':>9}{'damaged':>9}{'suspect':>9}{'dropped':>9}"
                f"{'neither':>9}{'neither %':>11}")
        print(head)
        total = collections.Counter()
        for kind in sorted(by_kind):
            c = by_kind[kind]
            records = c["damaged"] + c["suspect"] + c["dropped"] + c["neither"]
            total.update(c)
            share = f"{100 * c['neither'] / records:.1f}" if records else "-"
            print(f"{kind:<20}{c['mutants']:>8}{records:>9}{c['damaged']:>9}{c['suspect']:>9}{c['dropped']:>9}"
                  f"{c['neither']:>9}{share:>11}")
        records = total["damaged"] + total["suspect"] + total["dropped"] + total["neither"]
        print(f"{'all':<20}{total['mutants']:>8}{records:>9}{total['damaged']:>9}{total['suspect']:>9}"
              f"{total['dropped']:>9}{total['neither']:>9}{100 * total['neither'] / max(records, 1):>11.1f}")
        print("\nneither, by the parts of the record the mutation changed:")
        for kind in sorted(neither_parts):
            print(f"  {kind}: " + ", ".join(f"{p} {n}" for p, n in neither_parts[kind].most_common()))
        print("\nsuspect fields reported, by kind:")
        for kind in sorted(fields):
            print(f"  {kind}: " + ", ".join(f"{f} {n}" for f, n in fields[kind].most_common()))
        print("  records that one field alone made suspect: "
              + ", ".join(f"{f} {n}" for f, n in only.most_common()))
        print("\nopening, and events flagged besides the mutated ones, by kind:")
        for kind in sorted(by_kind):
            c = by_kind[kind]
            print(f"  {kind}: " + ", ".join(f"{k} {v}" for k, v in sorted(c.items()) if k.startswith("open"))
                  + f"; other events flagged {c['other events flagged']}")
        report.update(by_kind={k: dict(v) for k, v in by_kind.items()},
                      neither_parts={k: dict(v) for k, v in neither_parts.items()},
                      suspect_fields={k: dict(v) for k, v in fields.items()}, suspect_alone=dict(only),
                      false_positives=false_positives, failures=failures)
        if args.json:
            Path(args.json).write_text(json.dumps(report, indent=1))
        return 1 if failures or false_positives or sound_failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
