"""Texts the help of several commands shares."""

from __future__ import annotations

from ..core.fields import ALL_FIELDS, DEFAULT_FIELDS

__all__ = ["WHERE", "OUTPUT", "MAIN_EXAMPLES"]

MAIN_EXAMPLES = """\
examples:
  varnell info capture.pml
  varnell ps capture.pml
  varnell events capture.pml -w 'process_name == "svchost.exe" and duration > 0.5' --limit 50
  varnell export capture.pml writes.csv -w 'category == Write'
  varnell count -r cases/ -w 'operation == RegSetValue'
  varnell check capture.pml
  varnell events damaged.pml --recover
  varnell sql "SELECT process_name, count(*) FROM events GROUP BY 1 ORDER BY 2 DESC" capture.pml
  varnell ingest ws01.pml ws02.pml srv.pml --case case42/
  varnell timeline case42/ --from 2024-03-05T14:00 --format jsonl
  varnell count s3://evidence/case42/ws01.pml
  varnell ingest s3://evidence/case42/ --case s3://cases/case42

Every command that reads events takes captures, directories of them and cases
(made by 'ingest') alike, on disk or in object storage (s3://, gs://, az://,
abfs://, hdfs://: remote captures are copied once into a local spool, see
'varnell spool --help'), and the same reading options: --recover, --strict,
-w EXPR, --from/--to TIME and --tz ZONE. Every command that writes rows takes
-o OUT (a file or an object), --format, --force and --raw. Damaged events are
skipped and counted on stderr (--strict stops at the first). Run 'varnell
COMMAND --help' for the options of each command."""

WHERE = """\
where expressions (the same over captures and cases):
  conditions      FIELD OP VALUE, joined with and, or, not and parentheses
  operators       == != < <= > >= (exact; on text fields == and != compare the
                  whole text, ignoring case), ~ and !~ (regular expression
                  search, ignoring case), contains (the text itself, ignoring
                  case), in (one of a list), not in, not contains:
                    process_name in (svchost.exe, lsass.exe)
                    path contains \\system32\\
  values          a bare word: 4, 0.5, svchost.exe, C:\\Windows\\win.ini,
                  2024-01-15T10:30:45.1234567; or quoted text:
                  'single' and r"raw" texts are verbatim (write the quote twice
                  to include it); in "double" quotes \\" is a quote and \\\\ one
                  backslash. In a pattern a path's backslash is doubled:
                    path ~ '^C:\\\\Windows\\\\System32\\\\'
                    path ~ r"\\\\Temp\\\\[^\\\\]+\\.exe$"
  times           read in --tz unless they end with Z or an offset (+02:00)
  detail          detail ~ and contains search the detail as its JSON text,
                  a blank after each colon and comma, backslashes doubled:
                    {"Offset": "32768", "Length": "65536", "Priority": "Normal"}
                  so: detail ~ '"Priority": "Normal"'
  detail.KEY      one member of the detail, its key in any case; numbers
                  compare as numbers ("32768" too), texts ignoring case:
                    detail.Offset >= 32768
                    detail."Desired Access" contains write
                  an event without the member matches only !=, !~, not in
                  and not contains
  stacktrace      == and in: a frame at that address; contains and ~: the
                  frames written 0x7ffc5d6b1a2f: stacktrace contains 0x7ffc5d6b
  process_index   the process table's index: process_index in (3, 4)

fields:
  """ + ", ".join(ALL_FIELDS) + """
  default: """ + ",".join(DEFAULT_FIELDS)

OUTPUT = """\
output:
  format          a table on a terminal, CSV anywhere else; -o OUT picks by its
                  extension (.csv, .jsonl, .ndjson, optionally .gz, .parquet);
                  --format says it outright
  times           ISO 8601 with their offset, exact to the 100 ns tick
                  (2024-03-05T15:00:00.0024466+01:00, Z for UTC); durations in
                  seconds, numbers in JSON
  safety          CSV cells a spreadsheet would run as formulas start with a
                  ' (--raw writes them as they are); on a terminal, control
                  characters from a capture are shown escaped (\\x1b)
  many captures   one stream in time order with computer and capture columns
                  first; events at the same instant come in the order of the
                  captures, then by event index"""
