"""The tables every output shares: events, processes and modules, each column
with its Arrow type and meaning, defined here once.

Arrow, pandas, Parquet, SQL and cases use these types as they are; Spark
widens what it cannot hold (see :mod:`varnell.spark`). The README's schema
tables are made from this module (``python tools/schema_table.py``).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, List, NamedTuple, Tuple

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow as pa

__all__ = ["Column", "EVENTS", "PROCESSES", "MODULES", "SOURCE_COLUMNS", "TABLES", "CODED_TEXTS",
           "events_schema", "processes_schema", "modules_schema", "arrow_type", "markdown_table"]


class Column(NamedTuple):
    name: str
    type: str          # see arrow_type
    doc: str


# Types by name: "dict" is a dictionary of texts (int32 indices), "ts" a UTC
# timestamp in nanoseconds (exact to the 100 ns tick), "dur" a duration in
# nanoseconds.
_TYPES = ("u16", "u32", "u64", "bool", "str", "large_str", "dict", "ts", "dur", "u64_list",
          "str_list")

EVENTS: Tuple[Column, ...] = (
    Column("event_index", "u32", "position of the event in its capture"),
    Column("event_class", "dict", "Process, Registry, File System, Profiling or Network"),
    Column("operation", "dict", "the operation's name"),
    Column("operation_code", "u16", "the operation's number"),
    Column("duration", "dur", "how long the operation took (null where the capture shows none)"),
    Column("timestamp", "ts", "when it happened, UTC (null where the capture has no time, or one "
                              "no output can hold)"),
    Column("result", "dict", "the result's name, or its code in hexadecimal"),
    Column("result_code", "u32", "the result's number"),
    Column("tid", "u32", "thread id"),
    Column("process_index", "u32", "the process in the capture's process table"),
    Column("process_name", "dict", "the process's image name (null: no such process)"),
    Column("pid", "u32", "process id (null: no such process)"),
    Column("parent_pid", "u32", "the parent's process id"),
    Column("image_path", "dict", "the process's image path"),
    Column("command_line", "dict", "the process's command line"),
    Column("user", "dict", "the process's user"),
    Column("company", "dict", "from the image's version information"),
    Column("version", "dict", "from the image's version information"),
    Column("description", "dict", "from the image's version information"),
    Column("integrity", "dict", "the process's integrity level"),
    Column("session", "u32", "the process's session"),
    Column("authentication_id", "dict", "the logon session, as 00000000:000003e7"),
    Column("virtualized", "bool", "the process is virtualized (null: not applicable)"),
    Column("is_64_bit", "bool", "the process is 64-bit"),
    Column("path", "large_str", "the file, key or endpoints the operation touched"),
    Column("category", "dict", "Read, Write, Read Metadata or Write Metadata (may be empty)"),
    Column("detail", "large_str", "the operation's details: one JSON object text"),
    Column("stacktrace", "u64_list", "the return addresses of the stack, innermost first"),
    Column("stack", "str_list", "the same frames as module+offset"),
)

#: Columns every event read from a source has beside its own: the computer and
#: the capture it came from.
SOURCE_COLUMNS: Tuple[Column, ...] = (
    Column("computer", "str", "the capture's computer name, as a directory name"),
    Column("capture", "str", "the capture's name: its file name, made unique among the captures "
                             "read together"),
)

#: Stored beside the events of a case, never shown: a value as conditions see
#: it, where that differs from what outputs show.
FILTER_FORMS: Tuple[Column, ...] = (
    Column("numeric_path", "str", "a network event's endpoints as numbers (null for others)"),
    Column("base_category", "dict", "the category before the details refine it"),
)

PROCESSES: Tuple[Column, ...] = (
    Column("process_index", "u32", "the process's key; events name it"),
    Column("pid", "u32", "process id"),
    Column("parent_pid", "u32", "the parent's process id, as recorded"),
    Column("parent_process_index", "u32", "the parent's process index (null where the capture "
                                          "names the process itself)"),
    Column("authentication_id", "str", "the logon session, as 00000000:000003e7"),
    Column("session", "u32", "session"),
    Column("start_time", "ts", "when the process started (null: not known)"),
    Column("end_time", "ts", "when it ended (null: still running, or not known)"),
    Column("virtualized", "bool", "the process is virtualized (null: not applicable)"),
    Column("is_64_bit", "bool", "the process is 64-bit"),
    Column("integrity", "str", "integrity level"),
    Column("user", "str", "user"),
    Column("process_name", "str", "image name"),
    Column("image_path", "str", "image path"),
    Column("command_line", "str", "command line"),
    Column("company", "str", "from the image's version information"),
    Column("version", "str", "from the image's version information"),
    Column("description", "str", "from the image's version information"),
)

MODULES: Tuple[Column, ...] = (
    Column("process_index", "u32", "the process that loaded the module"),
    Column("base_address", "u64", "where it is loaded"),
    Column("size", "u32", "its size in memory"),
    Column("path", "str", "its file"),
    Column("version", "str", "from its version information"),
    Column("company", "str", "from its version information"),
    Column("description", "str", "from its version information"),
    Column("timestamp", "u32", "the 32-bit time stamp the capture records for it, as recorded"),
)

TABLES = {"events": EVENTS, "processes": PROCESSES, "modules": MODULES}


def arrow_type(name: str) -> "pa.DataType":
    import pyarrow as pa

    return {
        "u16": pa.uint16(), "u32": pa.uint32(), "u64": pa.uint64(), "bool": pa.bool_(),
        "str": pa.string(), "large_str": pa.large_string(),
        "dict": pa.dictionary(pa.int32(), pa.string()),
        "ts": pa.timestamp("ns", tz="UTC"), "dur": pa.duration("ns"),
        "u64_list": pa.large_list(pa.uint64()), "str_list": pa.large_list(pa.string()),
    }[name]


def _schema(columns: Tuple[Column, ...], names: List[str] = None) -> "pa.Schema":
    import pyarrow as pa

    chosen = columns if names is None else [c for n in names for c in columns if c.name == n]
    return pa.schema([pa.field(c.name, arrow_type(c.type)) for c in chosen])


#: Texts that repeat from event to event, which a reader may ask for coded:
#: as dictionaries of the same texts.
CODED_TEXTS = ("path", "detail")


def events_schema(names: List[str] = None, coded_texts: bool = False) -> "pa.Schema":
    """The events table's schema (of ``names`` only, in that order, when
    given; with :data:`CODED_TEXTS` as dictionaries when ``coded_texts``)."""
    schema = _schema(EVENTS + SOURCE_COLUMNS + FILTER_FORMS, names)
    if coded_texts:
        for name in CODED_TEXTS:
            if name in schema.names:
                at = schema.get_field_index(name)
                schema = schema.set(at, schema.field(at).with_type(arrow_type("dict")))
    return schema


def processes_schema() -> "pa.Schema":
    return _schema(PROCESSES)


def modules_schema() -> "pa.Schema":
    return _schema(MODULES)


_SHOWN = {"u16": "uint16", "u32": "uint32", "u64": "uint64", "bool": "bool", "str": "string",
          "large_str": "string", "dict": "string (dictionary)", "ts": "timestamp[ns, UTC]",
          "dur": "duration[ns]", "u64_list": "list<uint64>", "str_list": "list<string>"}


def markdown_table(columns: Tuple[Column, ...]) -> str:
    """A table's columns as the README shows them."""
    lines = ["| column | type | meaning |", "|---|---|---|"]
    lines += [f"| `{c.name}` | {_SHOWN[c.type]} | {c.doc} |" for c in columns]
    return "\n".join(lines)
