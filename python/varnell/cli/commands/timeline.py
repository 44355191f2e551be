"""varnell timeline: the events of captures and cases in one time order."""

from __future__ import annotations

import argparse

from ...outputs.formats import FORMATS
from .. import options
from ..help import OUTPUT, WHERE
from ..output import RowOutput, report_damage
from .events import write_events

NAME = "timeline"
HELP = "Show the events of captures and cases in one time order."
DESCRIPTION = ("Show the events of captures and cases in one time order, with the computer "
               "and capture of each.")
EPILOG = """\
examples:
  varnell timeline case42/ --from 2024-03-05T14:00 --to 2024-03-05T15:00
  varnell timeline case42/ -w 'computer == WS01 and operation == "Process Create"'
  varnell timeline ws01.pml ws02.pml -w 'operation == "Process Create"' --format csv
  varnell timeline case42/ --format timesketch -o case42.jsonl

--from and --to are included and read in --tz unless they carry an offset.
Events at the same instant come in the order of the captures (in a case by
computer, then capture), then by event index. --format timesketch writes JSON
Lines for Timesketch's importer: message, datetime, timestamp_desc and
timestamp (microseconds since 1970), then the fields.

""" + WHERE + "\n\n" + OUTPUT


def add(p: argparse.ArgumentParser) -> None:
    options.events(p, FORMATS, nargs="*", case=True)


def run(args: argparse.Namespace) -> int:
    args.targets = options.targets_of(args)
    out = RowOutput(args, FORMATS)
    with options.source_of(args) as source:
        write_events(args, source, out, source_columns=True)
        report_damage(source)
    return 0
