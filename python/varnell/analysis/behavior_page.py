"""A behaviour in HTML: the section the triage report includes (the graph,
with a click on a node showing its events, what was left out, and the
listing as sortable tables), and a page of its own. Offline like the report:
Bokeh's script is inlined, the data sits in the page."""

from __future__ import annotations

import json
import os
from typing import Any, Dict, List, Optional, Tuple

from ..outputs.destinations import whole_file

__all__ = ["section_parts", "write_behavior_page", "SECTION", "EVENTS_SHOWN"]

#: Events a node shows when clicked.
EVENTS_SHOWN = 20
_TITLES = {"processes": "Processes", "files": "Files", "registry": "Registry",
           "network": "Network", "images": "Images loaded", "failures": "Failed accesses"}


def _safe_json(value: Any) -> str:
    """JSON that cannot end the script element it sits in."""
    return (json.dumps(value, ensure_ascii=False, separators=(",", ":"))
            .replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


def left_out_rows(behavior: "Behavior") -> List[Tuple[str, int, int, int, int]]:
    """(section, listed, noise list, baseline, system directories) per section."""
    return [(s, behavior.sections[s].num_rows, behavior.subtracted[s].get("noise", 0),
             behavior.subtracted[s].get("baseline", 0),
             behavior.subtracted[s].get("system directories", 0)) for s in behavior.sections]


def section_parts(behavior: "Behavior", *, group_at: int = 8) -> Dict[str, Any]:
    """What :data:`SECTION` renders, and ``figure``: the graph's Bokeh figure,
    whose div the caller makes (with the page's other figures) and puts in
    ``graph_div``."""
    from .behavior_graph import build_graph, figure, graph_json
    from .page import html_table

    graph = build_graph(behavior, group_at=group_at)
    fig, renderer = figure(graph)
    data = graph_json(behavior, group_at=group_at)
    nodes = {}
    for node in data["nodes"]:
        total = len(node["events"])
        node["events"] = node["events"][:EVENTS_SHOWN]
        node["total"] = total
        nodes[node["id"]] = node
    _on_select(renderer)
    tables = []
    for section in behavior.sections:
        table = behavior.table(section)
        tables.append((section, _TITLES[section], html_table(table, behavior.offset),
                       table.num_rows))
    return {"selection": behavior.selection.describe(), "tables": tables,
            "left_out": left_out_rows(behavior), "baseline": behavior.baseline or [],
            "noise": behavior.noise, "figure": fig, "graph_div": "",
            "nodes": len(graph.nodes), "edges": len(graph.edges),
            "data": _safe_json({"nodes": nodes, "edges": data["edges"]})}


def _on_select(renderer: Any) -> None:
    from bokeh.models import CustomJS

    source = renderer.node_renderer.data_source
    source.selected.js_on_change("indices", CustomJS(args={"src": source}, code="""
        const chosen = src.selected.indices;
        if (chosen.length && window.varnellShowNode) window.varnellShowNode(src.data.index[chosen[0]]);
    """))


def write_behavior_page(behavior: "Behavior", path: Any, *, overwrite: bool = False,
                        title: Optional[str] = None, group_at: int = 8) -> str:
    """Write the behaviour as one HTML page that opens offline; returns the path."""
    from bokeh.embed import components
    from bokeh.resources import Resources

    from .page import render_page

    path = os.fsdecode(os.fspath(path))
    parts = section_parts(behavior, group_at=group_at)
    script, divs = components({"graph": parts.pop("figure")})
    parts["graph_div"] = divs["graph"]
    page = render_page(_PAGE, templates={"behavior": SECTION},
                       title=title or "Behaviour", b=parts, bokeh_script=script,
                       resources=Resources(mode="inline", components=["bokeh"]).render_js())
    with whole_file(path, overwrite=overwrite) as fd, open(fd, "w", encoding="utf-8") as out:
        out.write(page)
    return path


#: The behaviour section, with ``b`` the parts of :func:`section_parts`.
SECTION = """{%- from "sortable" import sortable -%}
<h2 id="behavior">Behaviour</h2>
<p class="sub">{{ b.selection }}{% if b.baseline %}; against the baseline {{ b.baseline | join(", ") }}{% endif %}.</p>
<table class="left-out"><thead><tr><th></th><th class="num">listed</th><th class="num">noise list</th><th class="num">baseline</th><th class="num">system directories</th></tr></thead><tbody>
{% for name, listed, noise, baseline, system in b.left_out %}<tr><th>{{ name }}</th><td class="num">{{ "{:,}".format(listed) }}</td><td class="num">{{ "{:,}".format(noise) }}</td><td class="num">{{ "{:,}".format(baseline) }}</td><td class="num">{{ "{:,}".format(system) }}</td></tr>
{% endfor %}</tbody></table>
<p class="sub">Rows left out are counted above: those the noise list names{% if b.noise %} ({{ b.noise | join(", ") }}){% endif %}, those the baseline shows once PIDs, users, SIDs, GUIDs, temporary names and numbers are set aside, and images loaded from the system directories.</p>
<h3 id="behavior-graph">Graph</h3>
<p class="sub">{{ b.nodes }} nodes, {{ b.edges }} edges: <span style="color:#0072B2">●</span> processes, <span style="color:#E69F00">■</span> files, <span style="color:#009E73">◆</span> registry, <span style="color:#CC79A7">▲</span> endpoints, <span style="color:#999999">⬢</span> groups. Drag to pan, wheel to zoom, click a node for its events.</p>
{{ b.graph_div | safe }}
<div id="behavior-node" class="node-events"><p class="note">Click a node to see its events.</p></div>
{% for name, heading, table, total in b.tables %}
<h3 id="behavior-{{ name }}">{{ heading }}</h3>
{% if total %}<div class="wide">{{ sortable(table) }}</div>{% else %}<p class="note">None.</p>{% endif %}
{% endfor %}
<script type="application/json" id="behavior-data">{{ b.data | safe }}</script>
<script>
// A node's events below the graph; every text from the capture goes in as text.
(function () {
  var data = null;
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  window.varnellShowNode = function (id) {
    if (data === null) data = JSON.parse(document.getElementById("behavior-data").textContent);
    var node = data.nodes[id], panel = document.getElementById("behavior-node");
    panel.replaceChildren();
    if (!node) return;
    panel.appendChild(el("h4", node.label));
    if (node.title && node.title !== node.label) panel.appendChild(el("p", node.title, "sub"));
    var links = data.edges.filter(function (e) { return e.source === id || e.target === id; });
    if (links.length) {
      var ul = el("ul");
      links.forEach(function (e) {
        var other = data.nodes[e.source === id ? e.target : e.source];
        var name = other ? other.label : "?";
        var text = e.source === id ? e.action + " " + name : name + " " + e.action;
        ul.appendChild(el("li", text + (e.count > 1 ? " ×" + e.count : "") + (e.first ? ", first " + e.first : "")));
      });
      panel.appendChild(ul);
    }
    if (node.members) {
      panel.appendChild(el("p", node.members.length + " in the group:", "sub"));
      var list = el("ul");
      node.members.forEach(function (m) { list.appendChild(el("li", m)); });
      panel.appendChild(list);
    }
    if (!node.events.length) { panel.appendChild(el("p", "No event to show.", "note")); return; }
    panel.appendChild(el("p", node.total > node.events.length ?
      "The first " + node.events.length + " of " + node.total + " events:" : node.total + " event" + (node.total === 1 ? "" : "s") + ":", "sub"));
    var table = el("table", null, "events"), head = el("tr");
    ["time", "process", "operation", "result", "path", "detail"].forEach(function (h) { head.appendChild(el("th", h)); });
    table.appendChild(el("thead")).appendChild(head);
    var body = table.appendChild(el("tbody"));
    node.events.forEach(function (ev) {
      var tr = el("tr");
      [ev.timestamp, ev.process, ev.operation, ev.result, ev.path,
       ev.detail ? JSON.stringify(ev.detail) : ""].forEach(function (v) { tr.appendChild(el("td", v)); });
      body.appendChild(tr);
    });
    panel.appendChild(table);
  };
})();
</script>"""

_PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{ title }}: behaviour</title>
<style>
{{ style | safe }}</style>
{{ resources | safe }}
</head>
<body>
<h1>{{ title }}</h1>
<p class="sub">Behaviour report made by varnell on {{ generated }}.</p>
{% include "behavior" %}
{{ bokeh_script | safe }}
<script>
{{ sorting | safe }}</script>
</body>
</html>
"""
