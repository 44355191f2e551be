"""varnell count: how many events match."""

from __future__ import annotations

import argparse
import sys

from ...outputs.formats import ROWS
from .. import options
from ..help import WHERE
from ..output import RowOutput, report_damage

NAME = "count"
HELP = "Count the events that match a filter."
DESCRIPTION = HELP
EPILOG = """\
examples:
  varnell count capture.pml -w 'result != SUCCESS'
  varnell count -r case42/ -w 'process_name == "powershell.exe"'
  varnell count case42/ --format csv

One capture gives the count alone; several give one line each and a total
(--format or -o: a row per capture, with its computer).

""" + WHERE


def add(p: argparse.ArgumentParser) -> None:
    options.targets(p)
    options.reading(p)
    options.output(p, ROWS, "the counts")


def run(args: argparse.Namespace) -> int:
    rows = args.out is not None or args.format is not None
    out = RowOutput(args, ROWS) if rows else None
    with options.source_of(args) as source:
        counts = source.count()
        report_damage(source)
    if out is not None:
        import pyarrow as pa

        table = pa.table({"computer": [m.computer for m, _ in counts],
                          "capture": [m.name for m, _ in counts],
                          "count": pa.array([n for _, n in counts], pa.int64())})
        out.write(table.to_batches(), tz_offset=0, noun="row", schema=table.schema)
        return 0
    if len(counts) == 1:
        print(counts[0][1])
        return 0
    total = sum(n for _, n in counts)
    width = len(f"{total}")
    from ...outputs.safety import for_terminal

    for member, n in counts:
        sys.stdout.write(f"{n:>{width}}  {for_terminal(member.label)}\n")
    sys.stdout.write(f"{total:>{width}}  total\n")
    return 0
