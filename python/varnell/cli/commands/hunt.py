"""varnell hunt: Sigma rules over captures and cases."""

from __future__ import annotations

import argparse
import sys

from ...analysis.hunting import LEVELS
from ...outputs.destinations import Destination
from ...outputs.formats import FORMATS, ROWS
from ...outputs.safety import json_text
from ...outputs.table import print_table
from .. import options
from ..output import RowOutput, report_damage, say

NAME = "hunt"
HELP = "Run Sigma rules over captures and cases."
DESCRIPTION = ("Run Sigma rules over captures and cases: a summary of the matches by rule and "
               "level, the matches themselves with -o, and the rules that could not be "
               "evaluated (or only in part) on stderr.")
EPILOG = """\
examples:
  varnell hunt rules/ capture.pml
  varnell hunt rules/windows/ captures/ -o matches.parquet --report skipped.json
  varnell hunt rules/ case42/ -w 'computer == WS01'
  varnell hunt proc_creation_susp.yml a.pml b.pml --strict-rules
  varnell hunt rules/ case42/ --min-level high --attack
  varnell hunt rules/ capture.pml --format timesketch -o matches.jsonl

Rules whose log source or fields captures do not record are listed on stderr:
'unsupported' ones were not evaluated, 'partial' ones were, without the fields
named. See the README for the mapping of log sources and fields.

A rule library is compiled once and kept in $XDG_CACHE_HOME/varnell/rules
(by default ~/.cache/varnell/rules), keyed by the rule files' contents and
varnell's version: the next hunt with the same rules starts at once.
--no-cache compiles them afresh and keeps nothing."""


def add(p: argparse.ArgumentParser) -> None:
    p.add_argument("paths", nargs="+", metavar="PATH",
                   help="Sigma rule files (.yml, .yaml) and directories of them, then "
                        + options.TARGETS_HELP)
    p.add_argument("-r", "--recursive", action="store_true",
                   help="take the captures in the subdirectories of a directory too")
    options.reading(p)
    options.output(p, FORMATS, "every match")
    p.add_argument("--report", metavar="FILE.json",
                   help="write the unsupported and partial rules to FILE.json")
    p.add_argument("--strict-rules", action="store_true",
                   help="exit 1 when any rule could not be evaluated")
    p.add_argument("--min-level", choices=LEVELS, metavar="LEVEL",
                   help="only rules of this level or more severe: " + ", ".join(LEVELS))
    p.add_argument("--attack", action="store_true",
                   help="summarise the matches by ATT&CK tactic and technique (from the rules' "
                        "tags) instead of by rule")
    p.add_argument("--correlate", choices=("capture", "all"), default="capture",
                   help="correlation rules count matches within each capture (default) or "
                        "across all the targets, such as a case's captures together")
    p.add_argument("--no-cache", action="store_true",
                   help="compile the rules afresh and keep nothing in the rule cache")


def run(args: argparse.Namespace) -> int:
    from ...analysis.hunting import attack_table, hunt, split_paths, summary_table

    rules, args.targets = split_paths(args.paths)
    # Every match goes to -o; the summary by rule to standard output, as a
    # table on a terminal and CSV elsewhere (in --format when no -o takes it).
    out = RowOutput(args, FORMATS) if args.out is not None else None
    summary_out = RowOutput(argparse.Namespace(
        out=None, format=None if out is not None else args.format, force=False, raw=args.raw,
        quiet=True), ROWS)
    report = Destination(args.report, force=args.force) if args.report else None
    if report is not None:
        report.check()
    with options.source_of(args) as source:
        result = hunt(rules, source, cache=not args.no_cache, min_level=args.min_level,
                      correlate=args.correlate)
        report_damage(source)
        if out is not None:
            out.write(result.matches.to_batches(), tz_offset=source.offset, noun="match",
                      schema=result.matches.schema)
        table = (attack_table if args.attack else summary_table)(result.matches)
        if out is not None and out.destination.is_stdout:
            pass   # the matches are the output
        elif summary_out.fmt == "table" and summary_out.to_terminal:
            if table.num_rows:
                print_table(sys.stdout, table, source.offset,
                            texts=("tactic", "technique") if args.attack else ("rule",))
            else:
                sys.stdout.write("no matches\n")
        else:
            summary_out.write(table.to_batches(), tz_offset=source.offset, noun="row",
                              schema=table.schema)
    if report is not None:
        with report.open() as raw:
            raw.write((json_text(result.report(), indent=2) + "\n").encode("utf-8"))
    for r in result.unsupported:
        say(f"unsupported: {r.title} ({r.id or r.source}): {r.reason}")
    for r in result.partial:
        say(f"partial: {r.title} ({r.id or r.source}): without {', '.join(r.missing)}")
    say(f"{result.evaluated} rules evaluated, {len(result.partial)} of them in part; "
        f"{len(result.unsupported)} unsupported; {len(result.matches):,} matches")
    return 1 if args.strict_rules and result.unsupported else 0
