"""The HTML pages' shared parts: the page renderer (jinja2, every text
escaped), the style sheet, the sortable table and its script."""

from __future__ import annotations

import datetime as _dt
from typing import TYPE_CHECKING, Any, Dict, List, Optional

from ..outputs.table import cells

if TYPE_CHECKING:  # pragma: no cover
    import pyarrow as pa

__all__ = ["render_page", "html_table", "SORTABLE", "STYLE", "SORTING"]


def html_table(table: "pa.Table", offset: int) -> Dict[str, Any]:
    """A table as the ``sortable`` macro takes it: headings with their kind
    (numbers and times align apart) and the cells as a terminal shows them."""
    import pyarrow as pa

    kinds = ["num" if pa.types.is_integer(t) or pa.types.is_floating(t) or pa.types.is_decimal(t)
             else "time" if pa.types.is_timestamp(t) else "" for t in table.schema.types]
    rows: List[List[str]] = []
    for batch in table.to_batches():
        rows += cells(batch, offset)
    return {"columns": [(name.replace("_", " "), kind) for name, kind in zip(table.column_names, kinds)],
            "rows": rows}


def render_page(template: str, *, templates: Optional[Dict[str, str]] = None,
                **parts: Any) -> str:
    """A page of the report's kind: ``template`` may import the ``sortable``
    macro, include ``templates`` by name and use ``style`` and ``sorting``."""
    import jinja2

    env = jinja2.Environment(autoescape=True, undefined=jinja2.StrictUndefined,
                             loader=jinja2.DictLoader({"sortable": SORTABLE, **(templates or {})}))
    return env.from_string(template).render(generated=_dt.datetime.now(_dt.timezone.utc)
                                            .strftime("%Y-%m-%d %H:%M UTC"), style=STYLE,
                                            sorting=SORTING, **parts)


#: The sortable table, a macro the report's pages import.
SORTABLE = """{%- macro sortable(table) -%}
<table class="sortable"><thead><tr>{% for name, kind in table.columns %}<th{% if kind %} class="{{ kind }}"{% endif %}>{{ name }}</th>{% endfor %}</tr></thead><tbody>
{% for row in table.rows %}<tr>{% for cell in row %}{% set kind = table.columns[loop.index0][1] %}<td{% if kind %} class="{{ kind }}"{% endif %}>{{ cell }}</td>{% endfor %}</tr>
{% endfor %}</tbody></table>
{%- endmacro -%}"""

#: The pages' style sheet.
STYLE = """body { font: 14px/1.45 system-ui, sans-serif; margin: 0 2rem 3rem; color: #1b1b1b; }
h1 { font-size: 1.5rem; margin: 1.2rem 0 .2rem; }
h2 { font-size: 1.15rem; margin: 2rem 0 .5rem; border-bottom: 1px solid #ddd; }
.sub { color: #666; margin: 0 0 1rem; }
table { border-collapse: collapse; font-size: 13px; }
th, td { padding: 2px 10px 2px 0; text-align: left; vertical-align: top; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
table.sortable th { cursor: pointer; user-select: none; white-space: nowrap; }
table.sortable th[aria-sort=ascending]::after { content: " \\25B4"; }
table.sortable th[aria-sort=descending]::after { content: " \\25BE"; }
table.sortable tbody tr:nth-child(odd) { background: #f6f6f6; }
td { overflow-wrap: anywhere; }
td.num, td.time { white-space: nowrap; }
.wide { overflow-x: auto; }
.tree details { margin-left: 1.2rem; }
.tree > details, .tree > .leaf { margin-left: 0; }
.tree .leaf { margin-left: 2.3rem; }
.tree summary { cursor: pointer; }
.tree .pid { color: #666; }
.tree .who { color: #0a6b8a; margin-left: .8rem; }
.tree .cmd { color: #777; margin-left: .8rem; font-family: ui-monospace, monospace; font-size: 12px; }
.name { font-weight: 600; }
.note { color: #666; font-style: italic; }
.node-events { margin: .5rem 0 1rem; padding: .5rem .8rem; border-left: 3px solid #0072B2; background: #f7fafc; }
.node-events table { font-size: 12px; }
.node-events td { font-family: ui-monospace, monospace; }
table.left-out th { font-weight: normal; }
"""

#: Sorts a table by the clicked heading.
SORTING = """// Sort a table by the clicked heading: numbers as numbers, texts as texts.
document.querySelectorAll("table.sortable th").forEach(function (th, _, all) {
  th.addEventListener("click", function () {
    var table = th.closest("table"), body = table.tBodies[0];
    var col = Array.prototype.indexOf.call(th.parentNode.children, th);
    var asc = th.getAttribute("aria-sort") !== "ascending";
    th.parentNode.querySelectorAll("th").forEach(function (h) { h.removeAttribute("aria-sort"); });
    th.setAttribute("aria-sort", asc ? "ascending" : "descending");
    var num = th.classList.contains("num");
    var key = function (tr) {
      var t = tr.children[col].textContent;
      return num ? parseFloat(t.replace(/,/g, "")) || 0 : t.toLowerCase();
    };
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      var x = key(a), y = key(b);
      return (x < y ? -1 : x > y ? 1 : 0) * (asc ? 1 : -1);
    });
    rows.forEach(function (tr) { body.appendChild(tr); });
  });
});
"""
