"""The commands, one module each, in the order the help lists them. Each module
has NAME, HELP, DESCRIPTION, EPILOG, add(parser) and run(args)."""

from . import (behavior, check, count, events, export, hunt, info, ingest, ps, report, spool, sql,
               summary, timeline, view)

ALL = (info, ps, events, export, count, check, sql, summary, hunt, report, behavior, view, ingest,
       timeline, spool)
