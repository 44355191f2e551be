"""A behaviour as a graph: processes, files, registry keys and values, and
network endpoints as nodes; edges from a process to what it did, labelled by
action (creates, writes, reads, renames, deletes, sets, connects, loads,
fails) with their first time and count.

The nodes are the listing's rows (a path a process wrote and later loaded is
one file node); leaves that one process touched the same way in one folder
or key are grouped once there are ``group_at`` of them, so that a tree that
dropped hundreds of files stays readable. DOT and JSON writers serve other
tools; :func:`figure` draws it with Bokeh for the HTML pages.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

__all__ = ["Graph", "build_graph", "ACTION_LABELS", "figure", "graph_json"]

#: The edge label of each action a listing records.
ACTION_LABELS = {
    "files": {"create": "creates", "overwrite": "writes", "write": "writes", "read": "reads",
              "rename": "renames", "renamed-to": "renames to", "delete": "deletes"},
    "registry": {"create key": "creates", "set": "sets", "delete key": "deletes",
                 "delete value": "deletes"},
    "images": {"load": "loads"},
}
_KIND_OF_SECTION = {"files": "file", "images": "file", "registry": "registry", "network": "endpoint"}
#: Colour-blind safe (Okabe and Ito), one per kind of node.
COLOURS = {"process": "#0072B2", "file": "#E69F00", "registry": "#009E73", "endpoint": "#CC79A7",
           "group": "#999999"}
_MARKERS = {"process": "circle", "file": "square", "registry": "diamond", "endpoint": "triangle",
            "group": "hex"}


def _label(section: str, action: str) -> str:
    if section == "network":
        return "connects"
    if section == "failures":
        return "fails"
    return ACTION_LABELS[section].get(action, action)


@dataclass
class Graph:
    """Nodes (dicts: ``id``, ``kind``, ``label``, ``title``, ``capture``,
    ``events`` as [capture, event index] pairs, ``members`` for a group) and
    edges (``source``, ``target``, ``action``, ``first``, ``count``)."""

    nodes: List[Dict[str, Any]] = field(default_factory=list)
    edges: List[Dict[str, Any]] = field(default_factory=list)

    def to_dict(self) -> Dict[str, Any]:
        return {"nodes": self.nodes, "edges": self.edges}

    def to_json(self) -> str:
        from ..outputs.safety import json_text

        return json_text(self.to_dict(), indent=1)

    def to_dot(self) -> str:
        """The graph in Graphviz's DOT language."""
        lines = ["digraph behavior {", "  rankdir=LR;",
                 '  node [fontname="Helvetica", fontsize=10];',
                 '  edge [fontname="Helvetica", fontsize=9, color="#777777"];']
        shapes = {"process": "ellipse", "file": "box", "registry": "diamond",
                  "endpoint": "hexagon", "group": "folder"}
        for node in self.nodes:
            lines.append(f"  {_dot(node['id'])} [label={_dot(node['label'])}, "
                         f"shape={shapes[node['kind']]}, color=\"{COLOURS[node['kind']]}\"];")
        for edge in self.edges:
            count = f" ×{edge['count']}" if edge["count"] > 1 else ""
            lines.append(f"  {_dot(edge['source'])} -> {_dot(edge['target'])} "
                         f"[label={_dot(edge['action'] + count)}];")
        lines.append("}")
        return "\n".join(lines) + "\n"


def _dot(text: str) -> str:
    """A DOT string: quoted, with quotes, backslashes and line breaks escaped."""
    escaped = (text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
               .replace("\r", "\\r"))
    return f'"{escaped}"'


def _ns(value: Any) -> Optional[int]:
    """Nanoseconds since 1970 of a timestamp read from a table."""
    if value is None:
        return None
    if isinstance(value, int):
        return value
    import pyarrow as pa

    return pa.scalar(value, pa.timestamp("ns", tz="UTC")).cast(pa.int64()).as_py()


def _iso(ns: Optional[int], offset: int) -> Optional[str]:
    """A time as the text outputs write it."""
    if ns is None:
        return None
    from ..timezones import filetime_of_nanoseconds, iso_of_filetime

    return iso_of_filetime(filetime_of_nanoseconds(ns), offset)


def _entity(section: str, row: Dict[str, Any]) -> Tuple[str, str, str]:
    """(kind, key, label) of the node a row is about."""
    if section == "network":
        return "endpoint", row["key"], f'{row["protocol"]} {row["remote"]}'
    if section == "failures":
        kind = row["kind"] if row["kind"] in ("file", "registry") else "endpoint"
        path = row["path"]
        return kind, path.lower(), path
    if section == "registry":
        return "registry", row["path"].lower(), row["path"]
    return _KIND_OF_SECTION[section], row["path"].lower(), row["path"]


def _parent(kind: str, label: str) -> str:
    """The folder or key a leaf sits in."""
    if kind in ("file", "registry") and "\\" in label.rstrip("\\"):
        return label.rstrip("\\").rsplit("\\", 1)[0] + "\\"
    if kind == "endpoint":
        return label.rsplit(":", 1)[0] if ":" in label else label
    return label


#: Nodes a graph keeps to stay readable: beyond, leaves are grouped by folder.
MOST_NODES = 500


def build_graph(behavior: "Behavior", *, group_at: int = 8, most: int = MOST_NODES) -> Graph:
    """The graph of a behaviour; leaves are grouped from ``group_at`` alike
    (0: never), and more widely while there are more than ``most`` nodes."""
    offset = behavior.offset
    nodes: Dict[str, Dict[str, Any]] = {}
    processes = behavior.sections["processes"].to_pylist()
    in_tree = {(p["capture"], p["process_index"]) for p in processes}

    def pid(capture: str, index: int) -> str:
        return f"p:{capture}:{index}"

    for p in processes:
        nodes[pid(p["capture"], p["process_index"])] = {
            "id": pid(p["capture"], p["process_index"]), "kind": "process",
            "label": f'{p["process_name"] or "?"} ({p["pid"]})',
            "title": p["command_line"] or p["image_path"] or "", "capture": p["capture"],
            "role": p["role"],
            "events": [[p["capture"], i] for i in p["event_ids"] or ()]}
    edges: Dict[Tuple[str, str, str], Dict[str, Any]] = {}

    # Times stay numbers until the edges are final: a big tree has many.
    def add_edge(source: str, target: str, action: str, first: Optional[int], count: int) -> None:
        edge = edges.get((source, target, action))
        if edge is None:
            edges[(source, target, action)] = {"source": source, "target": target,
                                               "action": action, "first": first, "count": count}
            return
        edge["count"] += count
        if first is not None and (edge["first"] is None or first < edge["first"]):
            edge["first"] = first

    for p in processes:
        parent = (p["capture"], p["parent_process_index"])
        if p["role"] != "selected" and parent in in_tree:
            add_edge(pid(*parent), pid(p["capture"], p["process_index"]), "creates",
                     _ns(p["started"]), 1)
    row_node: Dict[Tuple[str, str, str], str] = {}
    for section in ("files", "registry", "network", "images", "failures"):
        for row in behavior.sections[section].to_pylist():
            kind, key, label = _entity(section, row)
            node_id = f'{kind[0]}:{row["capture"]}:{key}'
            row_node[(section, row["capture"], row["key"])] = node_id
            node = nodes.setdefault(node_id, {"id": node_id, "kind": kind, "label": label,
                                              "title": label, "capture": row["capture"],
                                              "events": []})
            node["events"] += [[row["capture"], i] for i in row["event_ids"] or ()]
            if section == "failures":
                node["title"] += f' ({row["result"]})'
            elif section == "registry" and row.get("data") is not None:
                node["title"] += f' = {row["data"]}'
    import pyarrow as pa

    table = behavior.edges
    if table.num_rows:
        table = table.set_column(table.column_names.index("first"), "first",
                                 table.column("first").cast(pa.int64()))
    for e in table.to_pylist():
        target = row_node.get((e["section"], e["capture"], e["key"]))
        if target is not None:
            add_edge(pid(e["capture"], e["process_index"]), target,
                     _label(e["section"], e["action"]), e["first"], e["count"])
    graph = Graph(list(nodes.values()), list(edges.values()))
    for node in graph.nodes:
        node["events"] = sorted({tuple(x) for x in node["events"]}, key=lambda x: (x[0], x[1]))
        node["events"] = [list(x) for x in node["events"]]
    if group_at:
        graph = _within(graph, group_at, most)
    for edge in graph.edges:
        edge["first"] = _iso(edge["first"], offset)
    return graph


def _folder(kind: str, label: str, depth: Optional[int]) -> str:
    """The folder or key of a leaf, cut to ``depth`` components when given."""
    folder = _parent(kind, label)
    if depth is None or kind == "endpoint":
        return folder
    parts = folder.rstrip("\\").split("\\")
    return "\\".join(parts[:depth]) + "\\" if len(parts) > depth else folder


def _grouped(graph: Graph, group_at: int, *, shared: bool = False,
             depth: Optional[int] = None) -> Graph:
    """Leaves grouped by their folder or key (cut to ``depth`` components)
    and kind, where ``group_at`` or more fall together. A leaf is a node
    with no edge of its own going out; unless ``shared``, only leaves one
    process touched, and the same way, fall together."""
    into: Dict[str, List[Dict[str, Any]]] = {}
    for edge in graph.edges:
        into.setdefault(edge["target"], []).append(edge)
    by_id = {n["id"]: n for n in graph.nodes}
    outgoing = {e["source"] for e in graph.edges}
    buckets: Dict[Tuple[Any, ...], List[str]] = {}
    for node in graph.nodes:
        if node["kind"] in ("process", "group") or node["id"] in outgoing:
            continue
        edges = into.get(node["id"], [])
        sources = {e["source"] for e in edges}
        if not shared and len(sources) != 1:
            continue
        how = () if shared else (next(iter(sources)), tuple(sorted({e["action"] for e in edges})))
        key = how + (node["capture"], node["kind"], _folder(node["kind"], node["label"], depth).lower())
        buckets.setdefault(key, []).append(node["id"])
    grouped: Dict[str, str] = {}
    groups: List[Dict[str, Any]] = []
    for key, members in buckets.items():
        if len(members) < group_at:
            continue
        first = by_id[members[0]]
        kind = first["kind"]
        folder = _folder(kind, first["label"], depth)
        group_id = "g:" + ":".join(map(str, key))
        noun = {"file": "files", "registry": "keys and values", "endpoint": "endpoints"}[kind]
        events = []
        for m in members:
            events += by_id[m]["events"]
            grouped[m] = group_id
        groups.append({"id": group_id, "kind": "group", "label": f"{folder} ({len(members)} {noun})",
                       "title": folder, "capture": first["capture"], "of": kind,
                       "members": [by_id[m]["label"] for m in members],
                       "events": sorted(events, key=lambda e: (e[0], e[1]))})
    if not groups:
        return graph
    nodes = [n for n in graph.nodes if n["id"] not in grouped] + groups
    merged: Dict[Tuple[str, str, str], Dict[str, Any]] = {}
    for edge in graph.edges:
        target = grouped.get(edge["target"], edge["target"])
        key = (edge["source"], target, edge["action"])
        if key not in merged:
            merged[key] = {**edge, "target": target}
            continue
        kept = merged[key]
        kept["count"] += edge["count"]
        if edge["first"] is not None and (kept["first"] is None or edge["first"] < kept["first"]):
            kept["first"] = edge["first"]
    return Graph(nodes, list(merged.values()))


def _within(graph: Graph, group_at: int, most: int) -> Graph:
    """Leaves grouped as :func:`_grouped` says; while that leaves more than
    ``most`` nodes, the rest grouped by folder whoever touched them, in
    ever shallower folders."""
    alike = _grouped(graph, group_at)
    if len(alike.nodes) <= most:
        return alike
    depth = max((len(_parent(n["kind"], n["label"]).split("\\")) for n in graph.nodes
                 if n["kind"] in ("file", "registry")), default=1)
    wider = alike
    for cut in [None] + list(range(depth - 1, 0, -1)):
        wider = _grouped(alike, 2, shared=True, depth=cut)
        if len(wider.nodes) <= most:
            break
    return wider


def graph_json(behavior: "Behavior", *, group_at: int = 8, events: bool = True) -> Dict[str, Any]:
    """The graph as plain values (for the viewer, and the HTML pages): with
    ``events``, each node's events (at most 50 a node) as rows of time,
    process, operation, result, path and detail, instead of their ids."""
    graph = build_graph(behavior, group_at=group_at)
    out = graph.to_dict()
    if events:
        wanted = {tuple(e) for n in graph.nodes for e in n["events"][:50]}
        rows = {(r["capture"], r["event_index"]): r
                for r in behavior.event_rows(sorted(wanted))}
        for node in out["nodes"]:
            node["events"] = [rows[tuple(e)] for e in node["events"][:50] if tuple(e) in rows]
    return out


# ---- layout --------------------------------------------------------------------------

def layout(graph: Graph, *, seed: int = 7, iterations: int = 300) -> Dict[str, Tuple[float, float]]:
    """Positions of the nodes: a force-directed layout (linked nodes pull,
    all nodes push), started from the process tree on a line and each leaf
    beside the process that touched it first, so that the drawing is the
    same every time."""
    import numpy as np

    ids = [n["id"] for n in graph.nodes]
    n = len(ids)
    if n == 0:
        return {}
    if n == 1:
        return {ids[0]: (0.0, 0.0)}
    at = {node_id: i for i, node_id in enumerate(ids)}
    rng = np.random.default_rng(seed)
    pos = np.zeros((n, 2))
    processes = [i for i, node in enumerate(graph.nodes) if node["kind"] == "process"]
    for k, i in enumerate(processes):
        pos[i] = (k * 2.0, 0.0)
    owner: Dict[int, int] = {}
    for e in graph.edges:
        s, t = at.get(e["source"]), at.get(e["target"])
        if s is not None and t is not None and graph.nodes[t]["kind"] != "process":
            owner.setdefault(t, s)
    for i, node in enumerate(graph.nodes):
        if node["kind"] != "process":
            angle = rng.uniform(0, 2 * math.pi)
            pos[i] = pos[owner.get(i, 0)] + (math.cos(angle), math.sin(angle))
    links = np.array([(at[e["source"]], at[e["target"]]) for e in graph.edges
                      if e["source"] in at and e["target"] in at], dtype=int).reshape(-1, 2)
    k = 1.0 / math.sqrt(n) * 4
    k2 = k * k
    heat = 1.0
    steps = iterations if n <= 200 else max(60, iterations * 200 // n)
    for step in range(steps):
        # Pushes k²/d along each pair, pulls d²/k along each link (Fruchterman and Reingold).
        dx = pos[:, 0, None] - pos[None, :, 0]
        dy = pos[:, 1, None] - pos[None, :, 1]
        d2 = dx * dx + dy * dy
        np.fill_diagonal(d2, np.inf)
        f = k2 / np.maximum(d2, 1e-9)
        push = np.stack([(dx * f).sum(1), (dy * f).sum(1)], axis=1)
        if len(links):
            d = pos[links[:, 0]] - pos[links[:, 1]]
            length = np.sqrt((d ** 2).sum(-1))[:, None]
            pull = d * length / k
            np.add.at(push, links[:, 0], -pull)
            np.add.at(push, links[:, 1], pull)
        size = np.sqrt((push ** 2).sum(-1))[:, None] + 1e-9
        pos += push / size * np.minimum(size, heat)
        heat = max(0.01, 1.0 - step / steps)
    pos -= pos.mean(0)
    scale = np.abs(pos).max() or 1.0
    pos /= scale
    return {node_id: (float(pos[i, 0]), float(pos[i, 1])) for i, node_id in enumerate(ids)}


# ---- drawing --------------------------------------------------------------------------

def figure(graph: Graph, *, name: str = "behavior-graph"):
    """A Bokeh figure of the graph: nodes by kind (colour and marker), their
    names beside them, edges labelled where there are few; hover a node or
    an edge for its text; a click selects a node (the pages show its events
    from ``node_id`` of the selected row)."""
    from bokeh.models import (ColumnDataSource, GraphRenderer, HoverTool, LabelSet, MultiLine,
                              NodesAndLinkedEdges, Scatter, StaticLayoutProvider, TapTool)
    from bokeh.plotting import figure as new_figure

    positions = layout(graph)
    fig = new_figure(name=name, height=640, sizing_mode="stretch_width", match_aspect=True,
                     tools="pan,wheel_zoom,box_zoom,reset,save", active_scroll="wheel_zoom",
                     x_range=(-1.25, 1.25), y_range=(-1.15, 1.15))
    fig.axis.visible = False
    fig.grid.visible = False
    fig.outline_line_color = None
    ids = [n["id"] for n in graph.nodes]
    graph_renderer = GraphRenderer(name=f"{name}-renderer")
    graph_renderer.node_renderer.data_source.data = {
        "index": ids,
        "label": [n["label"] for n in graph.nodes],
        "title": [n.get("title", n["label"]) for n in graph.nodes],
        "kind": [n["kind"] for n in graph.nodes],
        "colour": [COLOURS[n["kind"]] for n in graph.nodes],
        "marker": [_MARKERS[n["kind"]] for n in graph.nodes],
        "size": [18 if n["kind"] == "process" else 13 if n["kind"] == "group" else 11
                 for n in graph.nodes],
    }
    graph_renderer.node_renderer.glyph = Scatter(size="size", fill_color="colour", marker="marker",
                                                 line_color="#333333", line_width=0.8)
    graph_renderer.node_renderer.selection_glyph = Scatter(size="size", fill_color="colour",
                                                           marker="marker", line_color="#000000",
                                                           line_width=3)
    graph_renderer.node_renderer.nonselection_glyph = Scatter(size="size", fill_color="colour",
                                                              marker="marker", fill_alpha=0.35,
                                                              line_alpha=0.35)
    graph_renderer.edge_renderer.data_source.data = {
        "start": [e["source"] for e in graph.edges], "end": [e["target"] for e in graph.edges],
        "action": [e["action"] + (f" ×{e['count']}" if e["count"] > 1 else "")
                   for e in graph.edges],
        "first": [e["first"] or "" for e in graph.edges],
    }
    graph_renderer.edge_renderer.glyph = MultiLine(line_color="#8a8a8a", line_alpha=0.7,
                                                   line_width=1.2)
    graph_renderer.edge_renderer.selection_glyph = MultiLine(line_color="#000000", line_width=2)
    graph_renderer.edge_renderer.nonselection_glyph = MultiLine(line_color="#8a8a8a",
                                                                line_alpha=0.25, line_width=1)
    graph_renderer.layout_provider = StaticLayoutProvider(graph_layout=positions)
    graph_renderer.selection_policy = NodesAndLinkedEdges()
    fig.renderers.append(graph_renderer)
    xs = [positions[i][0] for i in ids]
    ys = [positions[i][1] for i in ids]
    fig.add_layout(LabelSet(x="x", y="y", text="text", x_offset=8, y_offset=-5,
                            text_font_size="10px", text_color="#333333",
                            source=ColumnDataSource({"x": xs, "y": ys, "text": [
                                _short(n["label"]) for n in graph.nodes]})))
    if len(graph.edges) <= 120:
        mids = [((positions[e["source"]][0] + positions[e["target"]][0]) / 2,
                 (positions[e["source"]][1] + positions[e["target"]][1]) / 2)
                for e in graph.edges]
        fig.add_layout(LabelSet(x="x", y="y", text="text", text_font_size="9px",
                                text_color="#8a8a8a", text_align="center",
                                source=ColumnDataSource({
                                    "x": [m[0] for m in mids], "y": [m[1] for m in mids],
                                    "text": graph_renderer.edge_renderer.data_source.data["action"]})))
    fig.add_tools(HoverTool(renderers=[graph_renderer.node_renderer],
                            tooltips=[("", "@label"), ("", "@title"), ("", "@kind")]),
                  HoverTool(renderers=[graph_renderer.edge_renderer], line_policy="interp",
                            tooltips=[("", "@action"), ("first", "@first")]),
                  TapTool(renderers=[graph_renderer.node_renderer]))
    return fig, graph_renderer


def _short(label: str, width: int = 42) -> str:
    """A node's name on the drawing: the end of a long path, which tells it apart."""
    return label if len(label) <= width else "…" + label[-(width - 1):]
