"""varnell info: what each capture is, and all of them together."""

from __future__ import annotations

import argparse
import sys
from typing import Any, List, Optional, Tuple

from ...core.fields import EVENT_CLASSES
from ...outputs.safety import for_terminal
from ...outputs.table import print_pairs
from ...timezones import iso_of_filetime
from .. import options
from ..output import report_damage

NAME = "info"
HELP = ("Show the system, the event count, the time range, the events per class and the "
        "busiest processes.")
DESCRIPTION = HELP
EPILOG = """\
examples:
  varnell info capture.pml
  varnell info capture.pml --tz local
  varnell info day1.pml day2.pml
  varnell info case42/"""

_SYSTEM_ORDER = ("Computer Name", "Operating System", "System Root", "Logical Processors",
                 "Memory (RAM)", "System Type")
_CLASS_NAMES = {value: name.title() for name, value in EVENT_CLASSES.items()
                if "_" not in name and value}
_WHOLE = "info describes whole captures: 'count -w' or 'summary -w' look at matching events"
REFUSED = {"where": _WHOLE, "start": _WHOLE, "end": _WHOLE}


def add(p: argparse.ArgumentParser) -> None:
    options.targets(p)
    options.reading(p)


def run(args: argparse.Namespace) -> int:
    options.refuse(args, REFUSED)
    out = sys.stdout
    with options.source_of(args) as source:
        spans = []
        for i, member in enumerate(source.members):
            if i:
                out.write("\n")
            spans.append(_one(out, source, member))
        if len(source.members) > 1:
            known = [s for s in spans if s[0] is not None]
            rows = [("Captures", f"{len(source.members):,}"),
                    ("Events", f"{sum(m.event_count for m in source.members):,}")]
            if known:
                rows += [("First event", iso_of_filetime(min(s[0] for s in known), source.offset)),
                         ("Last event", iso_of_filetime(max(s[1] for s in known), source.offset))]
            out.write("\nAll captures\n")
            print_pairs(out, [(f"  {key}", value) for key, value in rows])
        report_damage(source)
    return 0


def _one(out: Any, source: Any, member: Any) -> Tuple[Optional[int], Optional[int]]:
    """Print what ``info`` shows of one capture; returns its first and last
    event's FILETIMEs."""
    from ...core.capture import Span

    offset = source.offset
    rows: List[Tuple[str, Any]] = [("File", member.path)]
    if member.capture is not None:
        cap = member.capture
        system = cap.system
        n = len(cap)
        processes = {p.process_index: p for p in cap.list_processes(tz=offset)}
        span = cap.span
    else:
        record = member.record
        rows.insert(0, ("Case", f"{member.case.path} ({member.name})"))
        system = {"Computer Name": record.get("computer_name") or ""}
        n = int(record.get("readable_events") or 0)
        processes = {p.process_index: p for m, procs in source.process_lists() if m is member
                     for p in procs}
        first, last = source.span_of(member)
        span = Span(first, last)
    rows += [(key, system[key]) for key in _SYSTEM_ORDER if key in system]
    rows += sorted((k, v) for k, v in system.items() if k not in _SYSTEM_ORDER)
    rows += [("Processes", f"{len(processes):,}"), ("Events", f"{n:,}")]
    if span.first is not None:
        first, last = span.iso(offset)
        rows += [("First event", first), ("Last event", last), ("Span", span.length())]
    print_pairs(out, rows)
    if not n:
        return span.first, span.last
    by_class, by_process = _counts(member)
    out.write("\nEvents by class\n")
    counted = sum(by_class.values())
    shown = [(name, by_class[value]) for value, name in sorted(_CLASS_NAMES.items())
             if by_class.get(value)]
    if n - counted:
        shown.append(("Other", n - counted))
    width = len(f"{n:,}")
    print_pairs(out, [(f"  {name}", f"{count:>{width},}") for name, count in shown])
    out.write("\nBusiest processes\n")
    busiest = by_process[:10]
    width = len(f"{busiest[0][1]:,}") if busiest else 1
    for index, count in busiest:
        proc = processes.get(index)
        who = f"{proc.process_name} (pid {proc.pid})" if proc else f"process index {index}"
        out.write(f"  {count:>{width},}  {for_terminal(who)}\n")
    return span.first, span.last


def _counts(member: Any) -> Tuple[dict, List[Tuple[int, int]]]:
    """Events by class number, and (process index, events) most first."""
    if member.capture is not None:
        cap = member.capture
        by_class = {value: cap.count(f"event_class == {value}") for value in _CLASS_NAMES}
        return by_class, cap.count_by_process().most_common()
    names = {name.lower(): value for value, name in _CLASS_NAMES.items()}
    by_class = {names.get(str(v).lower(), 0): n
                for v, n in member.case.counts_by(*member.partition, "event_class")}
    return by_class, member.case.counts_by(*member.partition, "process_index")
