"""varnell events: the events that match, as a table, CSV, JSON Lines or Parquet."""

from __future__ import annotations

import argparse
from typing import Any, Iterator, List, Optional

from ...core.columns import shown_columns
from ...outputs.formats import ROWS
from .. import options
from ..help import OUTPUT, WHERE
from ..output import RowOutput, progress, report_damage

NAME = "events"
HELP = "Show the events that match a filter."
DESCRIPTION = HELP
EPILOG = """\
examples:
  varnell events capture.pml --limit 20
  varnell events capture.pml -w 'operation == RegSetValue' -f timestamp,process_name,path,detail
  varnell events capture.pml -w 'path ~ "\\.dll$" and not result == SUCCESS' --format csv
  varnell events capture.pml -w 'timestamp >= "2024-03-05T14:00:00"' --tz +01:00 --format jsonl
  varnell events day1.pml day2.pml -w 'pid == 4120' > pid4120.csv
  varnell events case42/ --from 2024-03-05T14:00 -o network.parquet -w 'event_class == Network'

""" + WHERE + "\n\n" + OUTPUT


def add(p: argparse.ArgumentParser) -> None:
    options.events(p, ROWS)
    options.with_capture(p)


def run(args: argparse.Namespace) -> int:
    out = RowOutput(args, ROWS)
    with options.source_of(args) as source:
        write_events(args, source, out, source_columns=not source.single or args.with_capture)
        report_damage(source)
    return 0


def write_events(args: argparse.Namespace, source: Any, out: RowOutput, *,
                 source_columns: bool, label: str = "reading") -> int:
    """The source's matching events written to ``out``: the event columns of
    ``--fields``, with ``computer`` and ``capture`` first when asked."""
    columns = shown_columns(args.fields)
    shown = (["computer", "capture"] if source_columns else []) + columns
    with progress(label, source.event_count, out.shows_progress) as report:
        reader = source.events(columns=columns, limit=getattr(args, "limit", None),
                               progress=report)
        schema = reader.schema
        table = {}
        if out.fmt == "table":
            table = {"day": _one_day(source), "index_width": _index_width(source)}
        return out.write(_selected(reader, shown), tz_offset=source.offset,
                         schema=_select_schema(schema, shown), **table)


def _selected(batches: Any, names: List[str]) -> Iterator[Any]:
    for batch in batches:
        yield batch.select(names)


def _select_schema(schema: Any, names: List[str]) -> Any:
    import pyarrow as pa

    return pa.schema([schema.field(n) for n in names])


def _index_width(source: Any) -> int:
    largest = max((m.event_count for m in source.members), default=1)
    return len(str(max(0, largest - 1)))


def _one_day(source: Any) -> Optional[str]:
    """The date of every event, when the captures span less than a day."""
    from ...timezones import format_filetime

    first, last = source.span()
    if first is None:
        return None
    days = {format_filetime(first, source.offset)[:10], format_filetime(last, source.offset)[:10]}
    return days.pop() if len(days) == 1 else None
