"""A behaviour as text: tables for a terminal, and Markdown."""

from __future__ import annotations

from typing import IO, TYPE_CHECKING, Dict, List, Sequence

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow as pa

__all__ = ["print_behavior", "markdown", "SHOWN", "left_out_text"]

#: The columns each section shows in text, in order.
SHOWN: Dict[str, Sequence[str]] = {
    "processes": ("pid", "process_name", "parent", "started", "ended", "command_line"),
    "files": ("path", "state", "operations", "bytes_written", "bytes_read", "first", "last",
              "renamed_to", "processes"),
    "registry": ("path", "kind", "state", "operations", "type", "data", "first", "processes"),
    "network": ("protocol", "remote", "operations", "bytes_sent", "bytes_received", "first",
                "last", "processes"),
    "images": ("path", "loads", "first", "processes"),
    "failures": ("path", "result", "operations", "events", "first", "processes"),
}
_TITLES = {"processes": "Processes", "files": "Files", "registry": "Registry",
           "network": "Network", "images": "Images loaded from outside the system directories",
           "failures": "Failed accesses"}


#: Left out on a terminal, where room is short: the table keeps the first times.
_NOT_ON_TERMINAL = ("last", "bytes_read")


def shown(behavior: "Behavior", section: str, *, terminal: bool = False) -> "pa.Table":
    """A section's columns as text shows them; the tree drawn by indenting
    process names."""
    import pyarrow as pa

    table = behavior.sections[section]
    names = [n for n in SHOWN[section] if not (terminal and n in _NOT_ON_TERMINAL)]
    if behavior.many:
        names.insert(0, "capture")
    if section == "processes" and table.num_rows:
        indented = ["  " * (d or 0) + (n or "?") for d, n in zip(table.column("depth").to_pylist(),
                                                              table.column("process_name").to_pylist())]
        table = table.set_column(table.column_names.index("process_name"), "process_name",
                                 pa.array(indented, pa.string()))
    return table.select(names)


def left_out_text(behavior: "Behavior") -> str:
    """One sentence on what was left out, by reason and section."""
    parts = []
    for reason, said in (("noise", "on the noise list"), ("baseline", "shown by the baseline"),
                         ("system directories", "images of the system directories")):
        counts = [(s, behavior.subtracted[s].get(reason, 0)) for s in behavior.sections]
        total = sum(n for _, n in counts)
        if total:
            detail = ", ".join(f"{s} {n:,}" for s, n in counts if n)
            parts.append(f"{total:,} {said} ({detail})")
    return "Left out: " + "; ".join(parts) + "." if parts else "Nothing was left out."


def print_behavior(stream: IO[str], behavior: "Behavior") -> None:
    """Every section as a table drawn for a terminal, then what was left out."""
    from ..outputs.safety import for_terminal
    from ..outputs.table import print_table

    stream.write(for_terminal(f"Behaviour of {behavior.selection.describe()}", lines=True) + "\n")
    for section in behavior.sections:
        table = shown(behavior, section, terminal=True)
        stream.write(f"\n{_TITLES[section]} ({table.num_rows:,})\n")
        if table.num_rows:
            print_table(stream, table, behavior.offset,
                        texts=("path", "command_line", "operations", "processes", "data", "remote",
                               "renamed_to", "parent"))
    stream.write("\n" + left_out_text(behavior) + "\n")


def _cell(text: str) -> str:
    """A Markdown table cell: pipes escaped, line breaks as blanks, code-like
    backslashes kept."""
    return text.replace("\\", "\\\\").replace("|", "\\|").replace("\r", " ").replace("\n", " ") \
        .replace("<", "&lt;").replace(">", "&gt;")


def markdown(behavior: "Behavior") -> str:
    """The behaviour as Markdown: a heading, one table per section, and what
    was left out."""
    from pyarrow import types as pa_types

    from ..outputs.table import cells

    lines: List[str] = [f"# Behaviour of {_cell(behavior.selection.describe())}", ""]
    if behavior.baseline:
        lines += [f"Against the baseline {_cell(', '.join(behavior.baseline))}.", ""]
    lines += [left_out_text(behavior), ""]
    for section in behavior.sections:
        table = shown(behavior, section)
        lines += [f"## {_TITLES[section]} ({table.num_rows:,})", ""]
        if not table.num_rows:
            lines += ["None.", ""]
            continue
        numeric = [pa_types.is_integer(t) for t in table.schema.types]
        lines.append("| " + " | ".join(n.replace("_", " ") for n in table.column_names) + " |")
        lines.append("|" + "|".join("---:" if num else "---" for num in numeric) + "|")
        for batch in table.to_batches():
            for row in cells(batch, behavior.offset):
                lines.append("| " + " | ".join(_cell(c).replace("  ", "&nbsp;&nbsp;")
                                               for c in row) + " |")
        lines.append("")
    return "\n".join(lines)
