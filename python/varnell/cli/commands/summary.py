"""varnell summary: what each process, file, key and endpoint did, or how often
each value of a field occurs."""

from __future__ import annotations

import argparse
import sys

from ...analysis.summary import KINDS, summary
from ...errors import VarnellError
from ...outputs.formats import ROWS
from ...outputs.table import print_table
from .. import options
from ..help import OUTPUT, WHERE
from ..output import RowOutput, report_damage, say

NAME = "summary"
HELP = ("Summarise the events, most active first: per process, file, registry key or network "
        "endpoint pair, or the count of each value of a field.")
DESCRIPTION = HELP
EPILOG = """\
examples:
  varnell summary processes capture.pml
  varnell summary files capture.pml -w 'process_name == "powershell.exe"' --limit 20
  varnell summary network capture.pml -o network.csv
  varnell summary count operation case42/ -w 'event_class == Registry'
  varnell summary count stack capture.pml -w 'operation == WriteFile' --limit 10

summaries:
  processes   events by class, files read and written, registry keys set, bytes
              sent and received, children, first and last activity
  files       opens, reads, writes, bytes read and written, first and last
              access, the processes involved
  registry    per key: reads, writes, deletes, values set, processes
  network     per local and remote endpoint and protocol: bytes and packets
              each way, processes
  count F     how often each value of the field F occurs

""" + WHERE + "\n\n" + OUTPUT

# Rows a table on the terminal shows unless --limit says otherwise.
_GLANCE = 50
_TEXTS = ("path", "key", "processes", "process_name", "local", "remote", "command_line")


def add(p: argparse.ArgumentParser) -> None:
    p.add_argument("kind", metavar="KIND", choices=KINDS,
                   help="processes, files, registry, network, or count FIELD")
    p.add_argument("rest", nargs="+", metavar="[FIELD] TARGET",
                   help="the field to count (count only), then " + options.TARGETS_HELP)
    p.add_argument("-r", "--recursive", action="store_true",
                   help="take the captures in the subdirectories of a directory too")
    options.reading(p)
    options.limit(p, "rows (on a terminal the 50 most active are shown)")
    options.output(p, ROWS, "the summary")


def run(args: argparse.Namespace) -> int:
    wanted = 2 if args.kind == "count" else 1
    if len(args.rest) < wanted:
        usage = "count FIELD TARGET..." if wanted == 2 else f"{args.kind} TARGET..."
        raise VarnellError(f"usage: varnell summary {usage}")
    field = args.rest[0] if wanted == 2 else None
    args.targets = args.rest[wanted - 1:]
    out = RowOutput(args, ROWS)
    with options.source_of(args) as source:
        busy = None
        if sys.stderr.isatty() and not args.quiet:
            from ...outputs.table import console

            busy = console(sys.stderr).status(f"summarising {args.kind}")
            busy.start()
        try:
            table = summary(source, args.kind, field=field)
        finally:
            if busy is not None:
                busy.stop()
        report_damage(source)
        limit = args.limit
        if limit is None and out.fmt == "table" and out.to_terminal:
            limit = _GLANCE  # at a glance: the most active rows
        if limit is not None and table.num_rows > limit:
            if args.limit is None:
                say(f"showing the top {limit} of {table.num_rows:,} rows "
                    "(--limit N, or --format csv for all)")
            table = table.slice(0, limit)
        if out.fmt == "table" and out.to_terminal:
            print_table(sys.stdout, table, source.offset, texts=_TEXTS)
            return 0
        out.write(table.to_batches(), tz_offset=source.offset, noun="row", schema=table.schema)
    return 0
