"""The triage report: one self-contained HTML file that opens offline.

System details, the collapsible process tree, activity over time per event
class and per busiest process (Bokeh charts, its script inlined), the top rows
of each summary as sortable tables, the damaged events, and hunt matches when
rules are given. Everything is computed in SQL over the events, a few hundred
time buckets per chart, so the file stays small whatever the capture's size.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple


from ..outputs.destinations import whole_file
from .page import html_table, render_page
from .summary import events_table, summarize
from .tree import Node, process_forest

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow as pa

__all__ = ["write_report"]

# Every column a summary or a chart reads, fetched once for all of them.
_FIELDS = ["process_index", "process_name", "event_class", "operation", "category", "path",
           "detail", "timestamp"]
_SUMMARIES = ("processes", "files", "registry", "network")
_TOP_ROWS = 25
_TOP_PROCESSES = 5
_BUCKETS = 200
_DAMAGED_ROWS = 50
_MATCH_ROWS = 200
_CLASSES = ("Process", "Registry", "File System", "Network", "Profiling")
# Colour-blind safe (Okabe and Ito), one per series.
_PALETTE = ("#0072B2", "#E69F00", "#009E73", "#CC79A7", "#56B4E9", "#D55E00", "#F0E442",
            "#000000")


def write_report(source: Any, path: Any, *, rules: Any = None, overwrite: bool = False,
                 progress: Optional[Callable[[str], None]] = None,
                 behavior: Any = None) -> str:
    """Write the report of a :class:`~varnell.sources.Source` (its ``where``
    and bounds apply) to ``path`` (no half-written file is ever left there;
    an existing one is replaced only with ``overwrite``); returns the path.
    ``progress`` hears the stage names. ``behavior``, a
    :class:`~varnell.analysis.behavior.Behavior`, adds its section."""
    path = os.fsdecode(os.fspath(path))
    say = progress or (lambda stage: None)
    matches = _hunt_matches(source, rules, say) if rules is not None else None
    say("reading events")
    events = events_table(source, _FIELDS)
    processes = source.processes()
    say("summarising")
    offset = source.offset
    summaries = {kind: summarize(kind, events, processes) for kind in _SUMMARIES}
    many = len(source.members) > 1
    if not many:
        summaries["processes"] = summaries["processes"].drop_columns(["capture"])
    say("drawing")
    behavior_parts = None
    extra = {}
    if behavior is not None:
        from .behavior_page import section_parts

        behavior_parts = section_parts(behavior)
        extra["behavior_graph"] = behavior_parts.pop("figure")
    charts = _charts(events, summaries["processes"], offset, extra)
    if behavior_parts is not None:
        behavior_parts["graph_div"] = charts.pop("behavior_graph")
    first = source.members[0]
    page = _render(
        title=os.path.basename(first.path) if not many else f"{len(source.members)} captures",
        system=_system_rows(source, events),
        trees=[(m.name if many else "", _tree_html(process_forest(procs)))
               for m, procs in source.process_lists()],
        charts=charts,
        tables=[(kind, html_table(summaries[kind].slice(0, _TOP_ROWS), offset),
                 summaries[kind].num_rows) for kind in _SUMMARIES],
        damaged=_damaged_section(source),
        matches=None if matches is None else (html_table(matches.slice(0, _MATCH_ROWS), offset),
                                             matches.num_rows),
        b=behavior_parts,
    )
    say("writing")
    with whole_file(path, overwrite=overwrite) as fd, open(fd, "w", encoding="utf-8") as out:
        out.write(page)
    return path


# ---- the parts ----------------------------------------------------------------

def _system_rows(source: Any, events: "pa.Table") -> List[Tuple[str, str]]:
    from ..timezones import iso_of_filetime

    rows: List[Tuple[str, str]] = []
    for m in source.members:
        prefix = f"{m.name}: " if len(source.members) > 1 else ""
        rows.append((f"{prefix}File", m.path))
        system = m.capture.system if m.capture is not None else \
            {"Computer Name": m.record.get("computer_name") or ""}
        rows += [(f"{prefix}{k}", v) for k, v in sorted(system.items())]
    processes = sum(len(procs) for _, procs in source.process_lists())
    rows += [("Processes", f"{processes:,}"), ("Events", f"{events.num_rows:,}")]
    first, last = source.span()
    if first is not None:
        rows += [("First event", iso_of_filetime(first, source.offset)),
                 ("Last event", iso_of_filetime(last, source.offset))]
    return rows


def _tree_html(forest: Sequence[Node]) -> str:
    """Nested <details> elements: collapsible with no script. The first level
    is open; built without recursion, as a chain may be very deep."""
    from html import escape

    parts: List[str] = []
    pending: List[Any] = [(node, 0) for node in reversed(forest)]
    while pending:
        item = pending.pop()
        if isinstance(item, str):
            parts.append(item)
            continue
        node, depth = item
        p = node.process
        label = (f'<span class="name">{escape(p.process_name or "?")}</span> '
                 f'<span class="pid">({p.pid})</span>'
                 f'<span class="who">{escape(" · ".join(x for x in (p.user, p.integrity) if x))}</span>'
                 f'<span class="cmd">{escape(p.command_line)}</span>')
        if not node.children:
            parts.append(f'<div class="leaf" data-pid="{p.pid}">{label}</div>')
            continue
        parts.append(f'<details data-pid="{p.pid}"{" open" if depth == 0 else ""}>'
                     f"<summary>{label}</summary>")
        pending.append("</details>")
        pending.extend((kid, depth + 1) for kid in reversed(node.children))
    return "".join(parts)


def _damaged_section(source: Any) -> Optional[Dict[str, Any]]:
    # The events reading met and left out: the report read every event.
    damaged = [(m.name, tuple(d)) for m, events in source.damage() for d in events]
    reasons: Dict[str, int] = {}
    for _, (_, _, reason) in damaged:
        reasons[reason] = reasons.get(reason, 0) + 1
    lost = sum(n for _, n in source.lost_at_ingest())
    if lost:
        reasons["left out when the capture was ingested"] = lost
    many = len(source.members) > 1
    return {"count": len(damaged) + lost,
            "reasons": sorted(reasons.items(), key=lambda kv: (-kv[1], kv[0])),
            "rows": [((f"{name} " if many else "") + f"{i:,}", f"0x{o:x}", r)
                     for name, (i, o, r) in damaged[:_DAMAGED_ROWS]]}


def _hunt_matches(source: Any, rules: Any, say: Callable[[str], None]) -> "pa.Table":
    from .hunting import hunt

    say("hunting")
    return hunt(rules, source).matches


# ---- charts -----------------------------------------------------------------------

def _nice_width(span_ns: int) -> int:
    """A bucket width of 1, 2 or 5 times a power of ten nanoseconds that
    splits the span into at most _BUCKETS buckets."""
    want = max(1, -(-span_ns // _BUCKETS))
    scale = 1
    while True:
        for step in (1, 2, 5):
            if step * scale >= want:
                return step * scale
        scale *= 10


def _buckets(events: "pa.Table", series_sql: str, where: str = "true"
             ) -> Tuple[List[int], Dict[Any, List[int]], int]:
    """(bucket starts in ns, counts per series aligned to them, bucket width)."""
    from .summary import run_sql

    bounds = run_sql("SELECT epoch_ns(min(timestamp)) AS lo, epoch_ns(max(timestamp)) AS hi "
                     "FROM events", events=events).to_pylist()[0]
    if bounds["lo"] is None:
        return [], {}, 1
    lo, hi = bounds["lo"], bounds["hi"]
    width = _nice_width(hi - lo + 1)
    start = lo // width * width
    counted = run_sql(f"SELECT (epoch_ns(timestamp) - {start}) // {width} AS b, {series_sql} AS s, "
                      f"count(*) AS n FROM events WHERE timestamp IS NOT NULL AND ({where}) "
                      "GROUP BY 1, 2", events=events).to_pylist()
    n = (hi - start) // width + 1
    series: Dict[Any, List[int]] = {}
    for row in counted:
        series.setdefault(row["s"], [0] * n)[row["b"]] = row["n"]
    return [start + k * width for k in range(n)], series, width


def _charts(events: "pa.Table", processes: "pa.Table", offset: int,
            extra: Optional[Dict[str, Any]] = None) -> Dict[str, str]:
    """The charts' script and their places in the page; ``extra`` figures
    (by name) are drawn by the same script."""
    from bokeh.embed import components
    from bokeh.resources import Resources

    starts, by_class, width = _buckets(events, "event_class")
    ordered = [c for c in _CLASSES if c in by_class] + sorted(set(by_class) - set(_CLASSES))
    class_fig = _figure("activity-by-class", "Events per bucket, by event class", starts, width,
                        [(c, by_class[c]) for c in ordered], offset)
    top = processes.slice(0, _TOP_PROCESSES).to_pylist()
    # A process is its capture's: over several, the key names both.
    many = "capture" in processes.column_names
    key = "capture || ':' || process_index" if many else "process_index"
    names = {(f'{row["capture"]}:{row["process_index"]}' if many else row["process_index"]):
             f'{row["process_name"]} ({row["pid"]})' + (f' in {row["capture"]}' if many else "")
             for row in top}
    keys = ",".join(f"'{k}'" if many else str(k) for k in names)
    where = f"{key} IN ({keys})" if names else "false"
    starts, by_process, width = _buckets(events, key, where)
    proc_fig = _figure("activity-by-process", f"Events per bucket, the {len(names)} busiest processes",
                       starts, width, [(names[i], by_process[i]) for i in names if i in by_process],
                       offset)
    figures = {key: fig for key, fig in (("by_class", class_fig), ("by_process", proc_fig))
               if fig.renderers}
    figures.update(extra or {})
    out = {"resources": "", "script": "", "by_class": _NO_ACTIVITY, "by_process": ""}
    if figures:
        script, divs = components(figures)
        out.update(divs, script=script,
                   resources=Resources(mode="inline", components=["bokeh"]).render_js())
    return out


_NO_ACTIVITY = '<p class="note">No event has a time to chart.</p>'


def _figure(name: str, title: str, starts: List[int], width: int,
            series: List[Tuple[str, List[int]]], offset: int):
    from bokeh.models import ColumnDataSource, HoverTool
    from bokeh.plotting import figure

    zone = "UTC" if offset == 0 else f"UTC{_zone_text(offset)}"
    fig = figure(name=name, title=f"{title} ({_duration_text(width)} each)", height=300,
                 sizing_mode="stretch_width", x_axis_type="datetime", x_axis_label=f"time ({zone})",
                 y_axis_label="events", tools="xpan,xwheel_zoom,box_zoom,reset,save")
    # Bokeh draws times as UTC milliseconds: shift them so the axis reads in the capture's zone.
    xs = [(s + offset * 10**9) / 1e6 for s in starts]
    for k, (label, counts) in enumerate(series):
        source = ColumnDataSource({"t": xs, "n": counts, "series": [label] * len(xs)})
        fig.line("t", "n", source=source, legend_label=label, line_width=2,
                 color=_PALETTE[k % len(_PALETTE)])
    fig.add_tools(HoverTool(tooltips=[("", "@series"), ("time", "@t{%F %T}"), ("events", "@n")],
                            formatters={"@t": "datetime"}))
    if series:
        fig.legend.click_policy = "hide"
        fig.legend.location = "top_left"
    return fig


def _zone_text(offset: int) -> str:
    sign = "+" if offset >= 0 else "-"
    hours, minutes = divmod(abs(offset) // 60, 60)
    return f"{sign}{hours:02d}:{minutes:02d}"


def _duration_text(ns: int) -> str:
    for unit, size in (("h", 3600 * 10**9), ("min", 60 * 10**9), ("s", 10**9), ("ms", 10**6),
                       ("µs", 10**3)):
        if ns >= size:
            return f"{ns / size:g} {unit}"
    return f"{ns} ns"


# ---- the page -----------------------------------------------------------------------

def _render(**parts: Any) -> str:
    from .behavior_page import SECTION

    return render_page(_PAGE, templates={"behavior": SECTION}, **parts)





_PAGE = """{%- from "sortable" import sortable -%}
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{ title }}: triage report</title>
<style>
{{ style | safe }}</style>
{{ charts.resources | safe }}
</head>
<body>
<h1>{{ title }}</h1>
<p class="sub">Triage report made by varnell on {{ generated }}.</p>

<h2 id="system">System</h2>
<table>{% for key, value in system %}<tr><th>{{ key }}</th><td>{{ value }}</td></tr>{% endfor %}</table>

<h2 id="processes-tree">Process tree</h2>
{% for name, tree in trees %}{% if name %}<h3>{{ name }}</h3>{% endif %}<div class="tree">{{ tree | safe }}</div>
{% endfor %}

<h2 id="activity">Activity over time</h2>
{{ charts.by_class | safe }}
{{ charts.by_process | safe }}

{% for kind, table, total in tables %}
<h2 id="summary-{{ kind }}">{{ kind | capitalize }}</h2>
{% if total %}<p class="sub">The {{ table.rows | length }} most active of {{ "{:,}".format(total) }}; click a heading to sort.</p>
<div class="wide">{{ sortable(table) }}</div>{% else %}<p class="note">None in this capture.</p>{% endif %}
{% endfor %}

{% if b is not none %}{% include "behavior" %}{% endif %}

{% if damaged is not none %}
<h2 id="damaged">Damaged events</h2>
{% if damaged.count %}<p class="sub">{{ "{:,}".format(damaged.count) }} events could not be read; every other event is in this report.</p>
<table>{% for reason, n in damaged.reasons %}<tr><td class="num">{{ "{:,}".format(n) }}</td><td>{{ reason }}</td></tr>{% endfor %}</table>
<table class="sortable"><thead><tr><th class="num">event</th><th>offset</th><th>reason</th></tr></thead><tbody>
{% for i, o, r in damaged.rows %}<tr><td class="num">{{ i }}</td><td>{{ o }}</td><td>{{ r }}</td></tr>{% endfor %}
</tbody></table>{% else %}<p class="note">None: every event was read.</p>{% endif %}
{% endif %}

{% if matches is not none %}
<h2 id="hunt">Hunt matches</h2>
{% if matches[1] %}<p class="sub">{{ "{:,}".format(matches[1]) }} matches{% if matches[1] > matches[0].rows | length %}; the first {{ matches[0].rows | length }} shown{% endif %}.</p>
<div class="wide">{{ sortable(matches[0]) }}</div>{% else %}<p class="note">No rule matched.</p>{% endif %}
{% endif %}

{{ charts.script | safe }}
<script>
{{ sorting | safe }}</script>
</body>
</html>
"""
