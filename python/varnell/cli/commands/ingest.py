"""varnell ingest: captures into a case, one Parquet dataset."""

from __future__ import annotations

import argparse

from ...sources.ingest import IngestInterrupted, ingest
from ...sources.targets import capture_paths
from .. import options
from ..output import error, plural, progress, say

NAME = "ingest"
HELP = "Ingest captures into a case: one Parquet dataset."
DESCRIPTION = ("Ingest captures into a case: a Parquet dataset partitioned by computer and "
               "capture, with the tables events, processes, modules and captures.")
EPILOG = """\
examples:
  varnell ingest ws01.pml ws02.pml srv.pml --case case42/
  varnell ingest -r /evidence/ --case case42/
  varnell ingest ws01.pml --case case42/ --force
  varnell ingest s3://evidence/case42/ --case s3://cases/case42

A capture already in the case (the same SHA-256) is skipped; --force ingests it
again. Captures are read in parallel, one process per core; an interrupted
ingest leaves each capture in the case completely or not at all, commits
nothing after Ctrl-C and says which captures were done. Damaged captures are
ingested with their readable events and reported; captures that cannot be read
are reported, and the others go on (exit 1 when any failed).

A case in object storage is the same dataset; each capture is staged under
CASE/.staging/, copied into place and then published in CASE/varnell-case.json,
which readers honour: they see a capture whole or not at all. CASE/.lock keeps
two ingests of one case apart (a lease renewed while the ingest runs)."""

_ALL = "a case keeps every readable event of its captures"
REFUSED = {"where": _ALL, "start": _ALL, "end": _ALL,
           "strict": "damaged events are counted in the case's captures table"}


def add(p: argparse.ArgumentParser) -> None:
    options.targets(p)
    p.add_argument("--case", metavar="DIR", required=True,
                   help="the case directory (made if new), or a URI of object storage "
                        "(s3://bucket/case, ...)")
    options.reading(p)
    p.add_argument("--force", action="store_true", help="ingest again captures already in the case")
    p.add_argument("-j", "--jobs", type=options.whole_number, metavar="N",
                   help="captures read at once (default: the number of cores)")
    options.quiet(p)


def run(args: argparse.Namespace) -> int:
    options.refuse(args, REFUSED)
    paths = capture_paths(args.targets, args.recursive)
    try:
        with progress("ingesting", None, not args.quiet) as report:
            results = ingest(paths, args.case, force=args.force, recover=args.recover,
                             workers=args.jobs or None, progress=report)
    except IngestInterrupted as stop:
        _summary(stop.results, args.case, interrupted=True)
        return 130
    return _summary(results, args.case)


def _summary(results, case: str, interrupted: bool = False) -> int:
    failed = 0
    for r in results:
        if r.status == "failed":
            failed += 1
            error(f"{r.path}: {r.message}")
        elif r.status == "ingested" and r.damaged_events:
            say(f"varnell: {r.path}: ingested without {plural(r.damaged_events, 'damaged event')}")
    counts = {s: sum(r.status == s for r in results)
              for s in ("ingested", "skipped", "failed", "cancelled")}
    events = sum(r.events for r in results)
    line = (f"{counts['ingested']} ingested ({plural(events, 'event')}), {counts['skipped']} "
            f"already in the case, {counts['failed']} failed")
    if interrupted:
        line = f"interrupted: {line}, {counts['cancelled']} not ingested"
    say(f"{line}: {case}")
    return 1 if failed else 0
