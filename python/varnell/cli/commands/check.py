"""varnell check: is each capture whole, and what is damaged."""

from __future__ import annotations

import argparse
import json
from typing import Any, Dict, List, Tuple

from ...outputs.destinations import Destination
from ...outputs.table import print_pairs
from .. import options

NAME = "check"
HELP = ("Check captures: declared and readable events, every damaged event, every suspect one "
        "(read, but with a field that cannot be true), a clean close, and the state of their "
        "tables. Exit 0 when healthy, 1 when damaged, 2 when unreadable.")
DESCRIPTION = HELP
EPILOG = """\
examples:
  varnell check capture.pml
  varnell check capture.pml --format json
  varnell check case42/

A capture is opened as recovery would open it, so that whatever --recover could
read is looked into; a case's captures are reported as they were ingested."""

_WHOLE = "check looks at every event"
REFUSED = {"where": _WHOLE, "start": _WHOLE, "end": _WHOLE,
           "strict": "check reports every damaged event and exits 1 when there is one",
           "recover": "check always reads what recovery would"}


def add(p: argparse.ArgumentParser) -> None:
    options.targets(p)
    options.reading(p)
    p.add_argument("--format", choices=("text", "json"), default="text",
                   help="text (default) or json")
    p.add_argument("-o", "--out", metavar="OUT", help="write the report to OUT")
    p.add_argument("--force", action="store_true", help="replace OUT if it exists")


def run(args: argparse.Namespace) -> int:
    options.refuse(args, REFUSED)
    destination = Destination(args.out, force=args.force)
    destination.check()
    args.recover = True
    reports: List[Dict[str, Any]] = []
    with options.source_of(args) as source:
        for member in source.members:
            if member.capture is not None:
                reports.append(member.capture.check().to_dict())
            else:
                reports.append(_case_report(member))
    healthy = all(r["healthy"] for r in reports)
    with destination.open() as raw:
        text = (json.dumps(reports[0] if len(reports) == 1 else reports, indent=2) + "\n"
                if args.format == "json" else _text(reports))
        raw.write(text.encode("utf-8"))
    return 0 if healthy else 1


def _case_report(member: Any) -> Dict[str, Any]:
    record = member.record
    declared = int(record.get("declared_events") or 0)
    readable = int(record.get("readable_events") or 0)
    damaged = int(record.get("damaged_events") or 0)
    recovered = bool(record.get("recovered"))
    return {"path": member.label, "healthy": not damaged and not recovered and declared == readable,
            "declared_events": declared, "events": readable + damaged, "readable_events": readable,
            "lost_events": max(0, declared - readable - damaged),
            "damaged": damaged, "closed_cleanly": not recovered, "recovered": recovered,
            "tables": {}, "file": record.get("file")}


def _text(reports: List[Dict[str, Any]]) -> str:
    import io

    out = io.StringIO()
    for i, report in enumerate(reports):
        if i:
            out.write("\n")
        damaged = report["damaged"]
        count = damaged if isinstance(damaged, int) else len(damaged)
        rows: List[Tuple[str, Any]] = [
            ("File", report["path"]), ("State", "healthy" if report["healthy"] else "damaged"),
            ("Events declared", f"{report['declared_events']:,}"),
            ("Events readable", f"{report['readable_events']:,}"),
            ("Closed cleanly", "yes" if report["closed_cleanly"] else "no")]
        if report["recovered"]:
            rows.append(("Event records", f"{report['events']:,} found by walking the records"))
        if report.get("lost_events"):
            rows.append(("Events lost", f"{report['lost_events']:,} (declared, no longer in the file)"))
        rows += [(table.capitalize(), state) for table, state in report["tables"].items()]
        rows.append(("Damaged events", f"{count:,}"))
        suspect = report.get("suspect", [])
        if "suspect_events" in report:
            rows.append(("Suspect events", f"{report['suspect_events']:,}"))
        if report.get("time_window"):
            first, last = report["time_window"]
            rows.append(("Plausible times", f"{first} to {last}"))
        print_pairs(out, rows)
        if not isinstance(damaged, int):
            for event in damaged:
                out.write(f"  event {event['index']} (offset {event['offset']}): "
                          f"{event['reason']}\n")
        for event in suspect:
            out.write(f"  event {event['index']} (offset {event['offset']}): suspect "
                      f"{event['field']}: {event['detail']}\n")
    return out.getvalue()


