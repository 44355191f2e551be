"""varnell export: the events that match, into a file."""

from __future__ import annotations

import argparse

from ...errors import VarnellError
from ...outputs.formats import FORMATS
from .. import options
from ..help import OUTPUT, WHERE
from ..output import RowOutput, report_damage
from .events import write_events

NAME = "export"
HELP = "Write the events that match a filter to a CSV, JSON Lines or Parquet file."
DESCRIPTION = HELP
EPILOG = """\
examples:
  varnell export capture.pml all.csv
  varnell export capture.pml network.jsonl.gz -w 'event_class == Network'
  varnell export capture.pml slow.csv -w 'duration >= 1' -f all --tz local --force
  varnell export -r case42/ timeline.jsonl
  varnell export capture.pml - --format jsonl | jq .path
  varnell export capture.pml events.parquet -f all
  varnell export case42/ -o case42.parquet

OUT is the last argument (or -o OUT). An existing OUT is replaced only with
--force (never a read-only one); a symbolic link is followed and its target
written; '-' is standard output, and a device or pipe is written straight
into. An interrupted export leaves no partial file.

""" + WHERE + "\n\n" + OUTPUT

_FORMATS = tuple(f for f in FORMATS if f != "table")


def add(p: argparse.ArgumentParser) -> None:
    options.events(p, _FORMATS)
    options.with_capture(p)


def run(args: argparse.Namespace) -> int:
    if args.out is None:
        if len(args.targets) < 2:
            raise VarnellError("name the file to write last (or give -o OUT)")
        args.out = args.targets.pop()
    if args.out.lower().endswith(".pml"):  # OUT forgotten: the last capture would be taken for it
        raise VarnellError(f"{args.out}: will not write an export over a capture; "
                           "name the output last (.csv, .jsonl, .parquet or -)")
    if args.out == "-" and args.format is None:
        raise VarnellError("cannot tell the format of '-' (standard output): give --format")
    out = RowOutput(args, _FORMATS)
    with options.source_of(args) as source:
        write_events(args, source, out, source_columns=not source.single or args.with_capture,
                     label="exporting")
        report_damage(source)
    return 0
