"""varnell sql: an SQL query over captures and cases, with DuckDB."""

from __future__ import annotations

import argparse

from ...outputs.formats import ROWS
from .. import options
from ..help import OUTPUT
from ..output import RowOutput, counted, progress, report_damage

NAME = "sql"
HELP = "Answer an SQL query over captures and cases with DuckDB."
DESCRIPTION = ("Answer an SQL query over captures and cases with DuckDB: the tables events, "
               "processes and modules (each with computer and capture columns) and captures.")
EPILOG = """\
examples:
  varnell sql "SELECT process_name, count(*) FROM events GROUP BY 1 ORDER BY 2 DESC" capture.pml
  varnell sql "SELECT path FROM events WHERE category = 'Write'" capture.pml --format csv
  varnell sql "SELECT * FROM events WHERE operation = 'RegSetValue'" case42/ -o sets.parquet
  varnell sql "SELECT detail->>'$.Length' AS n, path FROM events" capture.pml -w 'operation == ReadFile'
  varnell sql "SELECT * FROM events WHERE timestamp > '2024-03-05 15:00'" capture.pml --tz +01:00

events has the columns of 'varnell export ... -f all' (duration in exact seconds,
operation_code and result_code beside the names), then computer and capture;
-w, --from and --to narrow it. Only the columns a query names are read. --tz
is the session's zone: times are shown in it and literals without an offset
are read in it.

""" + OUTPUT


def add(p: argparse.ArgumentParser) -> None:
    p.add_argument("query", metavar="QUERY", help="the SQL query")
    options.targets(p, nargs="*", case=True)
    options.reading(p)
    options.output(p, ROWS, "the result")


def run(args: argparse.Namespace) -> int:
    import duckdb

    from ...analysis.sql import connect, failure_of

    args.targets = options.targets_of(args)
    out = RowOutput(args, ROWS)
    query = args.query.strip().rstrip(";").strip()
    with options.source_of(args) as source:
        con = connect(source, query)
        try:
            relation = con.sql(query)
            if relation is None:  # a statement without a result
                return 0
            reader = _reader(relation)
            with progress("querying", None, out.shows_progress) as report:
                out.write(counted(reader, report), tz_offset=source.offset, noun="row",
                          schema=reader.schema, right=_numeric(reader.schema))
        except duckdb.Error as exc:
            raise failure_of(con, exc) from None
        finally:
            con.close()
        report_damage(source)
    return 0


def _reader(relation):
    """The result a batch at a time: memory stays bounded however many rows."""
    fetch = getattr(relation, "to_arrow_reader", None) or relation.fetch_arrow_reader
    return fetch(1 << 16)


def _numeric(schema):
    import pyarrow as pa

    return [f.name for f in schema if pa.types.is_integer(f.type) or pa.types.is_floating(f.type)
            or pa.types.is_decimal(f.type)]
