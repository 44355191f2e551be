"""Hunting: Sigma rules over captures and cases.

A rule library is compiled once (:mod:`.rules`: libyaml, pySigma, SQL over the
log sources' views of :mod:`.sigma_map`) and kept in the user's cache. Each
log source is then evaluated in one pass for all of its rules: the native
filter narrows a capture to the log source's operations (a case's stored
events are read by SQL), the view's fields are built once per row (as
dictionaries where they name an event's or its process's column, and once per
distinct combination of the values they read where DuckDB computes them,
:mod:`.views`), and the native literal matcher finds, for every row at once,
the rules that row holds a required text of each clause of; DuckDB decides
each rule only on those rows. Rules that need no literal text (regular expressions alone,
numbers, negations) are decided once per distinct combination of the values
they read. Correlation rules then run over their base rules' matches
(:mod:`.correlations`).

No rule is passed over in silence. A rule naming fields captures do not
record is evaluated with those fields absent and reported *partial*; a rule
that cannot be decided without them, or whose log source, modifiers or form
captures cannot answer, is reported *unsupported* and not evaluated.
"""

from __future__ import annotations

import os
import re
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from .rules import (_LOWER, RULE_EXTENSIONS, CompiledRule, HuntError, Library, RuleReport,
                    cache_dir, compile_library)
from .sigma_map import LOG_SOURCES, LogSource
from .views import ArrowViews, distinct, named_columns, positions, select_list

__all__ = ["HuntError", "HuntResult", "RuleReport", "load_rules", "hunt", "MATCH_COLUMNS",
           "LEVELS", "split_paths", "summary_table", "attack_table", "cache_dir"]

MATCH_COLUMNS = ("rule_title", "rule_id", "rule_level", "tags", "timestamp", "computer",
                 "capture", "process_name", "pid", "operation", "path", "event_index")
#: Sigma's levels, least severe first.
LEVELS = ("informational", "low", "medium", "high", "critical")
#: Off: every rule decided on every row (the road rules without a literal take).
PREFILTER = True
#: Off: DuckDB's views computed for every event, not once per combination.
DECIDED_VIEWS = True


@dataclass
class HuntResult:
    """The matches as a ``pyarrow.Table`` (:data:`MATCH_COLUMNS`) and what
    could not be evaluated, or only in part; ``costs`` has the seconds each
    part of the hunt took (rules, events, views, prefilter, evaluation,
    correlations)."""

    matches: Any
    unsupported: List[RuleReport]
    partial: List[RuleReport]
    evaluated: int
    costs: Dict[str, float] = field(default_factory=dict)

    def report(self) -> Dict[str, List[Dict[str, Any]]]:
        """The ``--report`` document: unsupported and partial rules."""
        return {
            "unsupported": [{"title": r.title, "id": r.id, "reason": r.reason}
                            for r in self.unsupported],
            "partial": [{"title": r.title, "id": r.id, "missing": r.missing}
                        for r in self.partial],
        }


def load_rules(paths: Union[str, os.PathLike, Sequence[Union[str, os.PathLike]]], *,
               cache: bool = True) -> Library:
    """The compiled library of rule files and directories (``.yml``/``.yaml``
    below a directory): from the cache (:func:`cache_dir`) when it holds
    these exact files, else read, converted, checked and stored there."""
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    return compile_library(paths, cache=cache)


# ---- the events of one capture -----------------------------------------------------

def _events_table(source: Any, member: Any, operations: Sequence[str], detail: bool,
                  network: bool, result: bool) -> Any:
    """One capture's events of the given operations as an Arrow table with
    ev's columns (detail, result and numeric_path only when a log source
    reads them)."""
    import pyarrow as pa

    names = ["timestamp", "process_index", "pid", "operation", "path"]
    names += ["detail"] if detail else []
    names += ["result"] if result else []
    # Filters see endpoints as numbers; display paths may name them.
    names += ["numeric_path"] if network else []
    if member.capture is not None:
        # One anchored alternation: the filter tests each event's name once,
        # where a list tests it once per name.
        wanted = "operation ~ " + _quoted("^(?:" + "|".join(re.escape(op) for op in operations) + ")$")
        # Paths and details as dictionaries: a capture's repeat, and a text
        # stored once is built, hashed and lowered once.
        table = source.events(names, ordered=False, members=[member], also=wanted,
                              coded_texts=True).read_all()
    else:
        table = _case_events(source, member, names, operations)
    for name, wanted_it in (("detail", detail), ("result", result), ("numeric_path", network)):
        if not wanted_it:
            table = table.append_column(name, pa.nulls(len(table), pa.string()))
    return table


def _case_events(source: Any, member: Any, names: List[str], operations: Sequence[str]) -> Any:
    """The events of a case's capture, as :func:`_events_table` wants them:
    DuckDB reads the stored file with the operations and the source's
    conditions as one filter, so that the texts of other events are never
    decoded."""
    from ...core.where_sql import where_sql

    stored = member.case.stored_columns()
    missing = [c for c in names if c not in stored]
    if missing:
        from ...core.where_sql import OLD_CASE

        raise HuntError(OLD_CASE.format(column=missing[0], field=missing[0]))
    tests = ["operation IN (" + ", ".join("'" + op.replace("'", "''") + "'" for op in operations) + ")"]
    condition = where_sql(source.bound(source.condition, member), source.offset, stored)
    if condition:
        tests.append(f"({condition})")
    table = member.case.select_events(*member.partition, ["event_index"] + names, " AND ".join(tests))
    schema = source.schema(columns=["event_index"] + names)
    return table.cast(_first_fields(schema, len(names) + 1))


def _first_fields(schema: Any, n: int) -> Any:
    import pyarrow as pa

    return pa.schema(list(schema)[:n])


def _quoted(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _view_name(ls: LogSource) -> str:
    return "sigma_" + ls.category


# ---- the plan of a hunt: rules by log source, matchers built once -------------------------

class _Plan:
    def __init__(self, lib: Library, rules: List[int], extra_fields: Dict[int, List[str]]):
        self.lib = lib
        self.by_source: Dict[str, List[int]] = {}
        for i in rules:
            self.by_source.setdefault(lib.rules[i].category, []).append(i)
        self.extra_fields = extra_fields   # rule -> fields its correlations read
        self.extra_fields_all = sorted({f for fs in extra_fields.values() for f in fs})
        import pyarrow as pa

        by_title = sorted(range(len(lib.rules)), key=lambda i: lib.rules[i].title)
        rank = [0] * len(lib.rules)
        for r, i in enumerate(by_title):
            rank[i] = r
        self.rank = pa.array(rank, pa.uint32())   # a rule's place in title order
        self._matchers: Dict[str, Tuple[Any, List[str]]] = {}

    def matcher(self, category: str) -> Tuple[Any, List[str]]:
        """The literal matcher of a log source's rules (outputs: their
        positions in the log source's list) and the columns it reads."""
        if category not in self._matchers:
            from ...core.native import LiteralMatcher

            columns: List[str] = []
            patterns = []
            # Each clause of a rule is a group; a rule is found where a row
            # holds a text of each of its clauses. A rule without a text has
            # a group without one: it is never found here.
            outputs: List[List[int]] = []
            group = 0
            for i in self.by_source[category]:
                groups = []
                for clause in self.lib.rules[i].needs or [[]]:
                    groups.append(group)
                    for name, text, kind, cased in clause:
                        column = name if cased else _LOWER + name
                        if column not in columns:
                            columns.append(column)
                        patterns.append((columns.index(column), text, kind, group))
                    group += 1
                outputs.append(groups)
            self._matchers[category] = (LiteralMatcher(patterns, outputs) if patterns else None, columns)
        return self._matchers[category]


def _case_tree(ids: List[int], sql_of: Any) -> str:
    """One expression deciding rule ``_k`` of each row: a balanced tree of
    CASEs over the rule numbers, so that a row passes a few comparisons and
    its own rule's test only."""
    if len(ids) == 1:
        return f"({sql_of(ids[0])})"
    mid = len(ids) // 2
    return (f"CASE WHEN _k < {ids[mid]} THEN {_case_tree(ids[:mid], sql_of)} "
            f"ELSE {_case_tree(ids[mid:], sql_of)} END")


def _uint32(data: bytes) -> Any:
    import pyarrow as pa

    return pa.Array.from_buffers(pa.uint32(), len(data) // 4, [None, pa.py_buffer(data)])


def _run_source(con: Any, ev: Any, ls: LogSource, plan: _Plan, views: ArrowViews,
                costs: Dict[str, float]) -> Any:
    """The (row, rule) hits of one log source's rules on one capture: a table
    of the output columns and the global rule number ``_rule``, with the
    correlation fields' values."""
    import pyarrow as pa
    import pyarrow.compute as pc

    ids = plan.by_source[ls.category]
    rules = [plan.lib.rules[i] for i in ids]
    view = _view_name(ls)
    extra = sorted({f for i in ids for f in plan.extra_fields.get(i, ()) if f in ls.fields})
    used = sorted({name for r in rules for name in r.fields} | set(extra))
    t = time.perf_counter()
    # Only the forms of the fields something reads: the rules (most read the
    # lowered form), the literal matcher and the correlations.
    text = "\n".join(r.sql for r in rules)
    wanted = set(extra)
    if PREFILTER and any(r.needs is not None for r in rules):
        wanted.update(plan.matcher(ls.category)[1])
    forms = [(n, False) for n in used if n in wanted or f'"{n}"' in text]
    forms += [(n, True) for n in used if _LOWER + n in wanted or f'"{_LOWER}{n}"' in text]
    rows = None
    if ArrowViews.answers(ls, [n for n, _ in forms]):
        rows = views.rows(ls, forms)
    elif DECIDED_VIEWS:
        rows = views.decided_rows(ls, view, forms)
    if rows is None:
        # A view that names ev several times scans its own few events only (a
        # copy of many would cost more than the scans it saves).
        mine = views.of_operations(ls.operations)
        few = pc.sum(mine).as_py() or 0
        if few < ev.num_rows // 4:
            # Only the columns the view names are copied.
            ev_of = ev.select(named_columns(ev, ls)).filter(mine)
        else:
            ev_of = ev
        con.register("ev", ev_of)
        # The event's own columns are taken from ev once its hits are known.
        # One chunk a column: a take from many chunks joins them anew each time.
        rows = con.sql(f"SELECT {select_list(forms)} FROM {view}").to_arrow_table().combine_chunks()
    costs["views"] = costs.get("views", 0.0) + time.perf_counter() - t
    costs["view:" + ls.category] = costs.get("view:" + ls.category, 0.0) + time.perf_counter() - t
    n = rows.num_rows
    if n == 0:
        return None
    fields = [c for c in rows.column_names if not c.startswith("_")]
    hits = []
    literal = [k for k, r in enumerate(rules) if r.needs is not None and PREFILTER]
    if literal:
        t = time.perf_counter()
        matcher, mcols = plan.matcher(ls.category)
        if matcher is not None:
            r, g = matcher.match([rows.column(c).chunk(0) for c in mcols])   # rows: one chunk
            at, k = _uint32(r), _uint32(g)
        else:
            at = k = pa.array([], pa.uint32())
        costs["prefilter"] = costs.get("prefilter", 0.0) + time.perf_counter() - t
        costs["candidates"] = costs.get("candidates", 0) + len(at)
        if len(at):
            t = time.perf_counter()
            # Only the rules some row may match: a library's many others cost nothing.
            present = sorted(pc.unique(k).to_pylist())
            expr = _case_tree(present, lambda j: rules[j].sql)
            # and only the columns those rules read (a rule reads the lowered
            # form of most fields): each is copied once per candidate.
            read = [c for c in fields if f'"{c}"' in expr] or fields[:1]
            # Texts as dictionaries: a candidate copies a number, not its row's
            # texts, and a row is a candidate of several rules.
            picked = rows.select(read)
            picked = pa.table([pc.dictionary_encode(c) if pa.types.is_string(c.type) else c
                               for c in picked.columns], names=picked.column_names)
            cand = picked.take(at).append_column("_i", at).append_column("_k", k)
            con.register("_cand", cand)
            try:
                hits.append(con.sql(f"SELECT _i, _k FROM _cand WHERE {expr}").to_arrow_table())
            finally:
                con.unregister("_cand")
            costs["evaluation"] = costs.get("evaluation", 0.0) + time.perf_counter() - t
    others = [k for k, r in enumerate(rules) if r.needs is None or not PREFILTER]
    if others:
        t = time.perf_counter()
        tests = ", ".join(f"CASE WHEN {rules[k].sql} THEN {k} END" for k in others)
        # Decided once for each distinct combination of the values they read.
        every, key = distinct({c: rows.column(c) for c in fields if f'"{c}"' in tests} or
                              {"_event_index": rows.column("_event_index")})
        con.register("_every", every.append_column("_u", positions(every.num_rows)))
        try:
            found = con.sql(
                f"SELECT _u, CAST(unnest(list_filter([{tests}], lambda x: x IS NOT NULL)) AS UINTEGER)"
                f" AS _k FROM _every").to_arrow_table()
        finally:
            con.unregister("_every")
        hits.append(_expanded(key, found))
        costs["evaluation_unfiltered"] = costs.get("evaluation_unfiltered", 0.0) + time.perf_counter() - t
    hits = [h.cast(pa.schema([("_i", pa.uint32()), ("_k", pa.uint32())])) for h in hits if h.num_rows]
    if not hits:
        return None
    found = pa.concat_tables(hits)
    at = found.column("_i")
    out = pa.table({"_event_index": rows.column("_event_index").take(at).cast(pa.uint32()),
                    "_rule": pa.array(ids, pa.uint32()).take(found.column("_k"))})
    for name in plan.extra_fields_all:
        values = rows.column(name).take(at) if name in rows.column_names else pa.nulls(len(at), pa.string())
        out = out.append_column("_f:" + name, values.cast(pa.string()))
    return out


def _expanded(key: Any, found: Any) -> Any:
    """The (row, rule) hits of (combination, rule) hits: every row of each
    combination (``key``: a row's combination)."""
    import numpy as np
    import pyarrow as pa

    key = key.to_numpy()
    u = found.column("_u").to_numpy().astype(np.int64)
    k = found.column("_k").to_numpy()
    order = np.argsort(key, kind="stable")
    counts = np.bincount(key, minlength=int(key.max()) + 1 if len(key) else 0)
    starts = np.cumsum(counts) - counts
    n = counts[u]
    at = order[np.arange(int(n.sum())) + np.repeat(starts[u] - (np.cumsum(n) - n), n)]
    return pa.table({"_i": pa.array(at.astype(np.uint32)), "_k": pa.array(np.repeat(k, n).astype(np.uint32))})


def _connect(source: Any, member: Any, sources: List[LogSource]) -> Tuple[Any, Any, Any]:
    """A DuckDB connection with ev, procs and one view per log source, ev and
    the capture's processes."""
    operations = sorted({op for ls in sources for op in ls.operations})
    con = _database().cursor()
    con.execute("SET enable_progress_bar = false")
    network = any(ls.category == "network_connection" for ls in sources)
    result = any(ls.needs_result for ls in sources)
    ev = _events_table(source, member, operations, any(ls.needs_detail for ls in sources),
                       network, result)
    con.register("ev", ev)
    con.register("_ev_all", ev)
    procs = _processes(source)
    procs = procs.filter(_is(procs, member.name))
    con.register("procs", procs)
    for ls in sources:
        con.execute(f"CREATE TEMP VIEW {_view_name(ls)} AS {ls.view()}")
    return con, ev, procs


_DATABASE: List[Any] = []
_DATABASE_LOCK = threading.Lock()


def _database() -> Any:
    """The process's one in-memory DuckDB database for hunts: each hunt works
    in a connection of its own (a cursor), which costs far less than a new
    database."""
    import duckdb

    with _DATABASE_LOCK:
        if not _DATABASE:
            db = duckdb.connect()
            # Rules' SQL, even read back from the cache, reaches no file of any kind.
            db.execute("SET enable_external_access = false")
            _DATABASE.append(db)
        return _DATABASE[0]


def _processes(source: Any) -> Any:
    """Every capture's processes, read once for all the captures hunted."""
    procs = getattr(source, "_hunt_processes", None)
    if procs is None:
        procs = source._hunt_processes = source.processes()
    return procs


def _is(table: Any, name: str) -> Any:
    import pyarrow.compute as pc

    return pc.equal(table.column("capture"), name)


def _member_hits(source: Any, member: Any, plan: _Plan, costs: Dict[str, float]) -> Any:
    """Every hit of the plan's rules on one capture of the source, with its
    computer and capture."""
    import pyarrow as pa
    import pyarrow.compute as pc

    t = time.perf_counter()
    con, ev, procs = _connect(source, member, [LOG_SOURCES[c] for c in plan.by_source])
    costs["events"] = costs.get("events", 0.0) + time.perf_counter() - t
    costs["rows"] = costs.get("rows", 0) + ev.num_rows
    try:
        views = ArrowViews(con, ev, procs)
        parts = [_run_source(con, ev, LOG_SOURCES[c], plan, views, costs)
                 for c in plan.by_source]
    finally:
        con.close()
    parts = [p for p in parts if p is not None]
    if not parts:
        return None
    t = time.perf_counter()
    hits = pa.concat_tables(parts)
    # In event order, then by rule title: numbers, not texts, are sorted.
    # One 64-bit key (event, then rule title) sorts faster than two columns.
    key = pc.add(pc.shift_left(hits.column("_event_index").cast(pa.uint64()), 32),
                 plan.rank.take(hits.column("_rule")).cast(pa.uint64()))
    hits = hits.take(_order(key.to_numpy()))
    events = _event_columns(ev, views, hits.column("_event_index"))
    hits = pa.table({"_event_index": hits.column("_event_index"),
                     **{k: events[k] for k in ("_process_name", "_pid", "_operation", "_path")},
                     "_rule": hits.column("_rule"), "timestamp": events["timestamp"],
                     **{name: hits.column(name) for name in hits.column_names
                        if name.startswith("_f:")}})
    n = hits.num_rows
    costs["ordering"] = costs.get("ordering", 0.0) + time.perf_counter() - t
    return hits.append_column("computer", pa.repeat(pa.scalar(member.computer, pa.string()), n)) \
               .append_column("capture", pa.repeat(pa.scalar(member.name, pa.string()), n))


def _order(key: Any) -> Any:
    """The positions that sort ``key`` (numpy), equal keys in the order given:
    a quicksort where no key repeats (the usual case: one hit per event and
    rule), else a stable sort."""
    import numpy as np
    import pyarrow as pa

    order = np.argsort(key, kind="quicksort")
    ranked = key[order]
    if len(ranked) > 1 and bool(np.any(ranked[1:] == ranked[:-1])):
        order = np.argsort(key, kind="stable")
    return pa.array(order)


def _event_columns(ev: Any, views: ArrowViews, wanted: Any) -> Dict[str, Any]:
    """The columns a match shows of its event, for the event numbers
    ``wanted``: taken from ev (ordered by event number, as a capture's batches
    and a case's stored rows are) once, for every hit at the same time."""
    import numpy as np
    import pyarrow as pa

    have = ev.column("event_index").to_numpy()
    want = wanted.to_numpy()
    if len(have) > 1 and not bool(np.all(have[1:] > have[:-1])):
        order = np.argsort(have, kind="stable")
        at = order[np.searchsorted(have[order], want)]
    else:
        at = np.searchsorted(have, want)
    at = pa.array(at)
    names = views.procs.column("process_name").take(views.process_rows().take(at))
    # A take from a column of many chunks costs many times one from the
    # same column in one piece: texts come from the views' dictionaries
    # (joined once already), numbers from their column joined.
    return {"_process_name": names,
            "_pid": ev.column("pid").combine_chunks().take(at),
            "_operation": views.event_texts("operation").take(at),
            "_path": views.event_texts("path").take(at),
            "timestamp": ev.column("timestamp").combine_chunks().take(at)}


def _levels_from(min_level: Optional[str]) -> Optional[set]:
    if min_level is None:
        return None
    level = min_level.lower()
    if level not in LEVELS:
        raise HuntError(f"unknown level '{min_level}': use {', '.join(LEVELS)}")
    return set(LEVELS[LEVELS.index(level):])


def hunt(rules: Union[str, os.PathLike, Sequence[Union[str, os.PathLike]]],
         targets: Any, *, tz: Any = "UTC", errors: str = "skip", cache: bool = True,
         min_level: Optional[str] = None, correlate: str = "capture",
         **options: Any) -> HuntResult:
    """Run Sigma rules over captures and cases.

    ``rules`` are rule files or directories of them (compiled once and kept
    in :func:`cache_dir` unless ``cache`` is false), or a library
    :func:`load_rules` compiled; ``targets`` capture
    paths, case directories, open :class:`~varnell.Capture` objects or a
    :class:`~varnell.sources.Source` (whose ``where`` and bounds narrow the
    events looked at). ``min_level`` leaves out rules less severe than it.
    Correlation rules count their base rules' matches within each capture
    (``correlate="capture"``) or across all the targets (``"all"``: a case's
    captures together). Returns a :class:`HuntResult` whose ``matches`` is a
    ``pyarrow.Table`` with the columns :data:`MATCH_COLUMNS`, in capture and
    event order.
    """
    from ...sources.source import reading

    if correlate not in ("capture", "all"):
        raise HuntError("correlate is 'capture' or 'all'")
    costs: Dict[str, float] = {}
    t = time.perf_counter()
    lib = rules if isinstance(rules, Library) else load_rules(rules, cache=cache)
    costs["rules"] = time.perf_counter() - t
    costs["rules_from_cache"] = float(lib.from_cache)
    with reading(targets, tz=tz, errors=errors, **options) as source:
        return hunt_members(lib, source, source.members, min_level=min_level,
                            correlate=correlate, costs=costs)


def hunt_members(lib: Library, source: Any, members: Sequence[Any], *,
                 min_level: Optional[str] = None, correlate: str = "capture",
                 costs: Optional[Dict[str, float]] = None) -> HuntResult:
    """:func:`hunt` of a compiled library over some captures of an open source."""
    from .correlations import correlate_matches

    costs = {} if costs is None else costs
    levels = _levels_from(min_level)
    wanted_corr = [c for c in lib.correlations if levels is None or c.level in levels]
    extra: Dict[int, List[str]] = {}
    needed = set()
    for c in wanted_corr:
        for i in c.rules:
            needed.add(i)
            extra.setdefault(i, []).extend(_correlation_fields(c, lib.rules[i]))
    chosen = [i for i, r in enumerate(lib.rules)
              if i in needed or (r.output and (levels is None or r.level in levels))]
    plan = _Plan(lib, chosen, extra)

    parts = []
    # Captures in name order, each in event then rule order: the matches' order.
    for member in sorted(members, key=lambda m: m.name) if plan.by_source else []:
        hits = _member_hits(source, member, plan, costs)
        if hits is not None:
            parts.append(hits)
    t = time.perf_counter()
    matches, base = _matches(parts, lib, plan, levels)
    if wanted_corr:
        found = correlate_matches(wanted_corr, lib, base, correlate)
        if len(found):
            matches = _concat([matches, found]).sort_by([
                ("capture", "ascending"), ("event_index", "ascending"), ("rule_title", "ascending")])
    costs["matches"] = time.perf_counter() - t
    evaluated = sum(1 for i in chosen if lib.rules[i].output) + len(wanted_corr)
    chosen_rules = {(lib.rules[i].id, lib.rules[i].title) for i in chosen}
    partial = [r for r in lib.partial if (r.id, r.title) in chosen_rules]
    return HuntResult(matches, list(lib.unsupported), partial, evaluated, costs)


def _correlation_fields(c: Any, rule: CompiledRule) -> List[str]:
    from .correlations import field_for

    names = [field_for(c, rule, f) for f in c.group_by]
    if c.value_field:
        names.append(field_for(c, rule, c.value_field))
    return names


def _matches(parts: List[Any], lib: Library, plan: _Plan, levels: Optional[set]) -> Tuple[Any, Any]:
    """(the output matches, every hit with its rule number and fields for the
    correlations)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if not parts:
        return _empty_matches(), None
    hits = pa.concat_tables(parts)
    shown = [i for i, r in enumerate(lib.rules) if r.output and (levels is None or r.level in levels)]
    planned = {i for ids in plan.by_source.values() for i in ids}
    out = hits if planned <= set(shown) else \
        hits.filter(pc.is_in(hits.column("_rule"), value_set=pa.array(shown, pa.uint32())))
    return _named(out, lib.rules), hits


def _named(hits: Any, rules: Sequence[Any]) -> Any:
    """Hits (``_rule`` and the event columns) as match rows."""
    import pyarrow as pa

    # Column by column with the rule numbers in one piece: a table's take
    # with many-chunked indices costs several times more.
    which = hits.column("_rule").combine_chunks()
    info = pa.table({
        "rule_title": pa.array([r.title for r in rules], pa.string()).take(which),
        "rule_id": pa.array([r.id for r in rules], pa.string()).take(which),
        "rule_level": pa.array([r.level for r in rules], pa.string()).take(which),
        "tags": pa.array([r.tags for r in rules], pa.list_(pa.string())).take(which),
    })
    return pa.table({
        **{name: info.column(name) for name in info.column_names},
        "timestamp": hits.column("timestamp"),
        "computer": hits.column("computer"),
        "capture": hits.column("capture"),
        "process_name": hits.column("_process_name").cast(pa.string()),
        "pid": hits.column("_pid").cast(pa.uint32()),
        "operation": hits.column("_operation").cast(pa.string()),
        "path": hits.column("_path").cast(pa.string()),
        "event_index": hits.column("_event_index").cast(pa.uint32()),
    }, schema=_empty_matches().schema)


def _concat(tables: List[Any]) -> Any:
    import pyarrow as pa

    return pa.concat_tables([t for t in tables if t is not None])


def _empty_matches() -> Any:
    import pyarrow as pa

    return pa.table({
        "rule_title": pa.array([], pa.string()), "rule_id": pa.array([], pa.string()),
        "rule_level": pa.array([], pa.string()), "tags": pa.array([], pa.list_(pa.string())),
        "timestamp": pa.array([], pa.timestamp("ns", tz="UTC")),
        "computer": pa.array([], pa.string()), "capture": pa.array([], pa.string()),
        "process_name": pa.array([], pa.string()), "pid": pa.array([], pa.uint32()),
        "operation": pa.array([], pa.string()), "path": pa.array([], pa.string()),
        "event_index": pa.array([], pa.uint32()),
    })


# ---- the command line's side ------------------------------------------------------

def _has_rules(folder: str) -> bool:
    return any(name.lower().endswith(RULE_EXTENSIONS)
               for _, _, files in os.walk(folder) for name in files)


def split_paths(paths: Sequence[str]) -> Tuple[List[str], List[str]]:
    """(rule paths, target paths) of a command line: rule files and folders
    holding rules, then captures, folders of captures and cases."""
    from ... import stores
    from ...sources.targets import is_case

    rules: List[str] = []
    targets: List[str] = []
    for path in paths:
        if stores.is_uri(path):   # evidence in a store; rules are local files
            targets.append(path)
        elif os.path.isdir(path) and not is_case(path) and _has_rules(path):
            rules.append(path)
        elif path.lower().endswith(RULE_EXTENSIONS):
            rules.append(path)
        elif os.path.exists(path):
            targets.append(path)
        else:
            raise HuntError(f"{path}: no such file or directory")
    if not rules:
        raise HuntError("no Sigma rules given (.yml or .yaml files, or folders of them)")
    if not targets:
        raise HuntError("no captures given")
    return rules, targets


_ORDER = {"critical": 0, "high": 1, "medium": 2, "low": 3, "informational": 4}


def summary_table(matches: Any) -> Any:
    """The matches by rule: level, matches, rule title and the first match's
    time, the most severe levels first, then the most matches."""
    import pyarrow as pa

    schema = pa.schema([("level", pa.string()), ("matches", pa.int64()), ("rule", pa.string()),
                        ("first_match", pa.timestamp("ns", tz="UTC"))])
    if not len(matches):
        return schema.empty_table()
    grouped = matches.group_by(["rule_title", "rule_level"]).aggregate(
        [("event_index", "count"), ("timestamp", "min")])
    rank = pa.array([_ORDER.get(level, 5) for level in grouped.column("rule_level").to_pylist()])
    grouped = grouped.append_column("rank", rank).sort_by(
        [("rank", "ascending"), ("event_index_count", "descending"), ("rule_title", "ascending")])
    return pa.table({"level": grouped.column("rule_level"),
                     "matches": grouped.column("event_index_count").cast(pa.int64()),
                     "rule": grouped.column("rule_title"),
                     "first_match": grouped.column("timestamp_min").cast(schema.field("first_match").type)})


def _attack(tags: List[str]) -> Tuple[List[str], List[str]]:
    """(tactics, techniques) of a rule's tags: attack.execution, attack.t1059.001."""

    tactics, techniques = [], []
    for tag in tags or ():
        ns, _, name = tag.partition(".")
        if ns.lower() != "attack" or not name:
            continue
        if re.fullmatch(r"[tT]\d{4}(\.\d{3})?", name):
            techniques.append(name.upper())
        elif not re.fullmatch(r"[gsGS]\d{4}", name):
            tactics.append(name.lower())
    return tactics, techniques


def attack_table(matches: Any) -> Any:
    """The matches by ATT&CK tactic and technique, from the rules' tags: a
    rule tagged with several counts under each; a technique without a tactic
    under an empty tactic, a rule without ATT&CK tags under none."""
    import pyarrow as pa

    schema = pa.schema([("tactic", pa.string()), ("technique", pa.string()),
                        ("rules", pa.int64()), ("matches", pa.int64()),
                        ("first_match", pa.timestamp("ns", tz="UTC"))])
    counts: Dict[Tuple[str, str], List[Any]] = {}
    per_rule: Dict[Tuple[str, str], List[Any]] = {}   # (title, id) -> [tags, matches, first]
    times = matches.column("timestamp").cast(pa.int64()).to_pylist() if len(matches) else []
    for j, (title, rule_id, tags) in enumerate(zip(matches.column("rule_title").to_pylist(),
                                                   matches.column("rule_id").to_pylist(),
                                                   matches.column("tags").to_pylist())):
        entry = per_rule.setdefault((title, rule_id), [tags, 0, None])
        entry[1] += 1
        if times[j] is not None and (entry[2] is None or times[j] < entry[2]):
            entry[2] = times[j]
    for tags, n, first in per_rule.values():
        tactics, techniques = _attack(tags)
        for tactic in tactics or [""]:
            for technique in techniques or [""]:
                if not tactic and not technique:
                    continue
                entry = counts.setdefault((tactic, technique), [0, 0, None])
                entry[0] += 1
                entry[1] += n
                if first is not None and (entry[2] is None or first < entry[2]):
                    entry[2] = first
    keys = sorted(counts, key=lambda k: (k[0] == "", k[0], k[1] == "", k[1]))
    return pa.table({"tactic": [k[0] for k in keys], "technique": [k[1] for k in keys],
                     "rules": [counts[k][0] for k in keys], "matches": [counts[k][1] for k in keys],
                     "first_match": pa.array([counts[k][2] for k in keys], pa.int64()).cast(
                         schema.field("first_match").type)}, schema=schema)
