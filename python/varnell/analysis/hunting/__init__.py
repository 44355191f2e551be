"""Hunting: Sigma rules over captures.

Rules are read and their detection logic converted by pySigma; varnell
supplies a backend that writes DuckDB SQL and the mapping of Sigma's Windows
log sources onto capture events (:mod:`varnell.sigma_map`). Each log source is
evaluated in one pass for all of its rules: the native filter narrows the
capture to the log source's operations, the needed columns are built, and one
query tests every rule on every row.

No rule is passed over in silence. A rule naming fields captures do not
record is evaluated with those fields absent and reported *partial*; a rule
that cannot be decided without them, or whose log source, modifiers or form
captures cannot answer, is reported *unsupported* and not evaluated.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence, Set, Tuple, Union

from ...errors import VarnellError
from .sigma_map import LOG_SOURCES, LogSource

__all__ = ["HuntError", "HuntResult", "RuleReport", "load_rules", "hunt", "MATCH_COLUMNS",
           "split_paths", "summary_table"]

MATCH_COLUMNS = ("rule_title", "rule_id", "rule_level", "tags", "timestamp", "computer",
                 "capture", "process_name", "pid", "operation", "path", "event_index")

_RULE_EXTENSIONS = (".yml", ".yaml")


class HuntError(VarnellError):
    """Rules that cannot be read at all, or a hunt that cannot run."""


@dataclass
class RuleReport:
    """A rule that was not evaluated (``reason``) or only in part (``missing``)."""

    title: str
    id: str
    source: str
    reason: str = ""
    missing: List[str] = field(default_factory=list)


@dataclass
class HuntResult:
    """The matches as a ``pyarrow.Table`` (:data:`MATCH_COLUMNS`) and what
    could not be evaluated, or only in part."""

    matches: Any
    unsupported: List[RuleReport]
    partial: List[RuleReport]
    evaluated: int

    def report(self) -> Dict[str, List[Dict[str, Any]]]:
        """The ``--report`` document: unsupported and partial rules."""
        return {
            "unsupported": [{"title": r.title, "id": r.id, "reason": r.reason}
                            for r in self.unsupported],
            "partial": [{"title": r.title, "id": r.id, "missing": r.missing}
                        for r in self.partial],
        }


# ---- the SQL backend ---------------------------------------------------------

def _backend_class():
    from sigma.conversion.base import TextQueryBackend
    from sigma.conversion.state import ConversionState
    from sigma.types import CompareOperators, SigmaString

    class DuckDBBackend(TextQueryBackend):
        """Sigma detection logic as a DuckDB boolean expression over one log
        source's view. Every leaf is made two-valued (an absent value does not
        match, so ``not`` of it does), which is Sigma's meaning of a missing
        field; fields a capture never records become constants."""

        name = "varnell DuckDB"
        group_expression = "({expr})"
        token_separator = " "
        or_token = "OR"
        and_token = "AND"
        not_token = "NOT"
        eq_token = " ILIKE "
        field_quote = '"'
        field_quote_pattern = re.compile("^$")  # always quoted: User is a keyword
        field_quote_pattern_negation = True
        str_quote = "'"
        escape_char = "\\"
        wildcard_multi = "%"
        wildcard_single = "_"
        case_sensitive_match_expression = "{field} LIKE {value}"
        re_expression = "regexp_matches({field}, '{regex}')"
        re_escape_char = "'"
        re_escape = ["'"]
        re_escape_escape_char = False
        re_flag_prefix = True
        compare_op_expression = "TRY_CAST({field} AS DOUBLE) {operator} {value}"
        compare_operators = {CompareOperators.LT: "<", CompareOperators.LTE: "<=",
                             CompareOperators.GT: ">", CompareOperators.GTE: ">="}
        field_null_expression = "{field} IS NULL"
        field_exists_expression = "{field} IS NOT NULL"
        field_not_exists_expression = "{field} IS NULL"
        field_equals_field_expression = "lower({field1}) = lower({field2})"
        bool_values = {True: "'true'", False: "'false'"}
        unbound_value_str_expression = None
        unbound_value_num_expression = None
        unbound_value_re_expression = None

        def __init__(self, absent: Set[str]):
            super().__init__(collect_errors=False)
            self.absent = absent

        def convert_value_str(self, s: SigmaString, state: ConversionState) -> str:
            return _like_pattern(s)

        def convert_condition_field_eq_val_str(self, cond, state) -> str:
            return _text_test(cond.field, cond.value, cased=False)

        def convert_condition_field_eq_val_str_case_sensitive(self, cond, state) -> str:
            return _text_test(cond.field, cond.value, cased=True)

        def convert_condition_field_eq_val_num(self, cond, state) -> str:
            return f"TRY_CAST({self.escape_and_quote_field(cond.field)} AS DOUBLE) = {cond.value}"

        def convert_condition_field_eq_val(self, cond, state):
            if cond.field is not None and cond.field in self.absent:
                return "TRUE" if _is_null_test(cond) else "FALSE"
            expr = super().convert_condition_field_eq_val(cond, state)
            if _is_null_test(cond):
                return expr
            return f"coalesce({expr}, FALSE)"

    return DuckDBBackend


def _text_test(name: str, value: Any, cased: bool) -> str:
    """A Sigma string test on a field: equality, prefix, suffix and substring
    as plain text functions (far faster than LIKE), anything else as LIKE.
    Tests that ignore case read the field's lower-case copy (see _run_source),
    made once per row however many rules read it."""
    from sigma.types import SpecialChars

    parts = list(value.s)
    lead = bool(parts) and parts[0] == SpecialChars.WILDCARD_MULTI
    trail = len(parts) > lead and parts[-1] == SpecialChars.WILDCARD_MULTI
    inner = parts[int(lead):len(parts) - int(trail)]
    field = f'"{name}"' if cased else f'"{_LOWER}{name}"'
    if not all(isinstance(p, str) for p in inner):
        return f"{field} {'LIKE' if cased else 'ILIKE'} {_like_pattern(value)}"
    text = "".join(inner)
    subject = field
    literal = "'" + (text if cased else text.lower()).replace("'", "''") + "'"
    if lead and trail:
        return f"contains({subject}, {literal})"
    if lead:
        return f"ends_with({subject}, {literal})"
    if trail:
        return f"starts_with({subject}, {literal})"
    return f"{subject} = {literal}"


_LOWER = "~"  # prefix of a field's lower-case copy


def _like_pattern(s: Any) -> str:
    """A Sigma string as a LIKE pattern literal, with \\ as its escape."""
    from sigma.types import Placeholder, SpecialChars

    out = []
    for part in s.s:
        if isinstance(part, str):
            out.append(part.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_"))
        elif part == SpecialChars.WILDCARD_MULTI:
            out.append("%")
        elif part == SpecialChars.WILDCARD_SINGLE:
            out.append("_")
        elif isinstance(part, Placeholder):
            raise NotImplementedError(f"placeholder %{part.name}% is not supported")
    return "'" + "".join(out).replace("'", "''") + "' ESCAPE '\\'"


def _is_null_test(cond: Any) -> bool:
    from sigma.types import SigmaNull

    return isinstance(cond.value, SigmaNull)


# ---- rules -------------------------------------------------------------------

@dataclass
class _Rule:
    title: str
    id: str
    level: str
    tags: List[str]
    source: str
    logsource: Optional[LogSource]
    sigma: Any


def _rule_files(paths: Iterable[Union[str, os.PathLike]]) -> Iterator[str]:
    for path in paths:
        path = os.fspath(path)
        if os.path.isdir(path):
            for root, dirs, files in os.walk(path):
                dirs.sort()
                for name in sorted(files):
                    if name.lower().endswith(_RULE_EXTENSIONS):
                        yield os.path.join(root, name)
        elif os.path.exists(path):
            yield path
        else:
            raise HuntError(f"{path}: no such rule file or directory")


def load_rules(paths: Iterable[Union[str, os.PathLike]]) -> Tuple[List[_Rule], List[RuleReport]]:
    """The rules of the given files and directories (``.yml``/``.yaml``
    below a directory), and a report for each rule or file that cannot be
    read."""
    from sigma.collection import SigmaCollection
    from sigma.correlations import SigmaCorrelationRule
    from sigma.exceptions import SigmaError

    rules: List[_Rule] = []
    failed: List[RuleReport] = []
    for path in _rule_files(paths):
        try:
            with open(path, encoding="utf-8") as f:
                collection = SigmaCollection.from_yaml(f.read(), collect_errors=True)
        except (OSError, UnicodeDecodeError) as exc:
            failed.append(RuleReport(os.path.basename(path), "", path, f"cannot read: {exc}"))
            continue
        except SigmaError as exc:
            failed.append(RuleReport(os.path.basename(path), "", path, f"not a Sigma rule: {exc}"))
            continue
        for rule in collection.rules:
            title = str(getattr(rule, "title", "") or os.path.basename(path))
            rule_id = str(rule.id) if getattr(rule, "id", None) else ""
            errors = getattr(rule, "errors", None)
            if errors:
                failed.append(RuleReport(title, rule_id, path, f"not a valid Sigma rule: {errors[0]}"))
                continue
            if isinstance(rule, SigmaCorrelationRule):
                failed.append(RuleReport(title, rule_id, path, "correlation rules are not supported"))
                continue
            level = rule.level.name.lower() if rule.level is not None else ""
            tags = [f"{t.namespace}.{t.name}" for t in rule.tags]
            rules.append(_Rule(title, rule_id, level, tags, path, _logsource_of(rule), rule))
    return rules, failed


def _logsource_of(rule: Any) -> Optional[LogSource]:
    ls = rule.logsource
    if ls.product not in (None, "windows") or ls.service is not None:
        return None
    return LOG_SOURCES.get(ls.category or "")


# ---- what a rule needs and whether it can be decided ---------------------------

def _leaves(node: Any) -> Iterator[Any]:
    args = getattr(node, "args", None)
    if args is None:
        yield node
        return
    for arg in args:
        yield from _leaves(arg)


def _outcomes(node: Any, absent: Set[str]) -> Set[bool]:
    """The values the condition can take when every leaf on a present field is
    free and every leaf on an absent field is fixed (false, or true for a
    null test)."""
    from sigma.conditions import ConditionAND, ConditionNOT, ConditionOR

    if isinstance(node, ConditionNOT):
        return {not v for v in _outcomes(node.args[0], absent)}
    if isinstance(node, (ConditionAND, ConditionOR)):
        values = {True} if isinstance(node, ConditionAND) else {False}
        for arg in node.args:
            sub = _outcomes(arg, absent)
            if isinstance(node, ConditionAND):
                values = {a and b for a in values for b in sub}
            else:
                values = {a or b for a in values for b in sub}
        return values
    if getattr(node, "field", None) in absent:
        return {_is_null_test(node)}
    return {True, False}


def _plan(rule: _Rule) -> Tuple[Optional[str], List[str]]:
    """(reason it cannot be evaluated or None, fields it lacks)."""
    from sigma.conditions import ConditionValueExpression

    if rule.logsource is None:
        ls = rule.sigma.logsource
        what = "/".join(str(x) for x in (ls.product, ls.category, ls.service) if x)
        return f"log source '{what or 'none'}' is not recorded in captures", []
    known = {name.lower(): name for name in rule.logsource.fields}
    trees = [c.parsed for c in rule.sigma.detection.parsed_condition]
    missing: Set[str] = set()
    for tree in trees:
        for leaf in _leaves(tree):
            if isinstance(leaf, ConditionValueExpression):
                return "keyword searches without a field are not supported", []
            name = getattr(leaf, "field", None)
            if name is not None and name.lower() not in known:
                missing.add(name)
    if missing:
        outcomes = set().union(*(_outcomes(t, missing) for t in trees))
        if len(outcomes) < 2:
            return f"cannot be decided without {', '.join(sorted(missing))}", sorted(missing)
    return None, sorted(missing)


def _normalise_fields(rule: _Rule) -> None:
    """Field names as the view spells them (Sigma matches them case-insensitively)."""
    known = {name.lower(): name for name in rule.logsource.fields}
    for tree in (c.parsed for c in rule.sigma.detection.parsed_condition):
        for leaf in _leaves(tree):
            name = getattr(leaf, "field", None)
            if name is not None and name.lower() in known:
                leaf.field = known[name.lower()]


# ---- evaluation ----------------------------------------------------------------

@dataclass
class _Compiled:
    rule: _Rule
    sql: str
    fields: Set[str]  # the view's fields it reads


def _compile(rules: List[_Rule]) -> Tuple[List[_Compiled], List[RuleReport], List[RuleReport]]:
    from sigma.exceptions import SigmaError

    compiled: List[_Compiled] = []
    unsupported: List[RuleReport] = []
    partial: List[RuleReport] = []
    Backend = _backend_class()
    for rule in rules:
        reason, missing = _plan(rule)
        if reason is not None:
            unsupported.append(RuleReport(rule.title, rule.id, rule.source, reason, missing))
            continue
        _normalise_fields(rule)
        try:
            queries = Backend(set(missing)).convert_rule(rule.sigma)
        except (SigmaError, NotImplementedError, TypeError, ValueError) as exc:
            unsupported.append(RuleReport(rule.title, rule.id, rule.source,
                                          f"cannot be converted: {_one_line(exc)}"))
            continue
        if not queries:
            why = ("only part of a correlation, which is not supported"
                   if getattr(rule.sigma, "_backreferences", None) else "no condition")
            unsupported.append(RuleReport(rule.title, rule.id, rule.source, why))
            continue
        fields = {leaf.field for c in rule.sigma.detection.parsed_condition
                  for leaf in _leaves(c.parsed)
                  if getattr(leaf, "field", None) is not None and leaf.field not in missing}
        fields |= {getattr(leaf.value, "field", None) for c in rule.sigma.detection.parsed_condition
                   for leaf in _leaves(c.parsed)} - {None}
        compiled.append(_Compiled(rule, " OR ".join(f"({q})" for q in queries), fields))
        if missing:
            partial.append(RuleReport(rule.title, rule.id, rule.source, missing=missing))
    return compiled, unsupported, partial


def _one_line(exc: BaseException) -> str:
    return " ".join(str(exc).split())


def _validate(con: Any, ls: LogSource, compiled: List[_Compiled],
              unsupported: List[RuleReport]) -> List[_Compiled]:
    """Drops the rules DuckDB refuses, each reported on its own, so one rule
    cannot sink the pass: all of them are tried at once on a row of empty
    fields, and one by one only when that fails."""
    import duckdb

    probe = ", ".join(f"'' AS \"{n}\", '' AS \"{_LOWER}{n}\"" for n in ls.fields)

    def refused(rules: List[_Compiled]) -> Optional[str]:
        test = " OR ".join(f"({c.sql})" for c in rules) or "TRUE"
        try:
            con.execute(f"SELECT count(*) FROM (SELECT {probe}) WHERE {test}").fetchall()
        except duckdb.Error as exc:
            return _one_line(exc)
        return None

    if refused(compiled) is None:
        return compiled
    good = []
    for c in compiled:
        why = refused([c])
        if why is None:
            good.append(c)
        else:
            unsupported.append(RuleReport(c.rule.title, c.rule.id, c.rule.source,
                                          f"cannot be evaluated: {why}"))
    return good


def _view_name(ls: LogSource) -> str:
    return "sigma_" + ls.category


def _events_table(source: Any, member: Any, operations: Sequence[str], detail: bool,
                  network: bool) -> Any:
    """One capture's events of the given operations as an Arrow table with
    ev's columns (detail only when a log source reads it)."""
    import pyarrow as pa

    names = ["timestamp", "process_index", "pid", "operation", "path"] + (["detail"] if detail else [])
    if network:
        # Filters see endpoints as numbers; display paths may name them.
        names.append("numeric_path")
    # Exact names: the native filter compares the operation code, no text.
    wanted = "operation in (" + ", ".join(_quoted(op) for op in operations) + ")"
    table = source.events(names, ordered=False, members=[member], also=wanted).read_all()
    if not detail:
        table = table.append_column("detail", pa.nulls(len(table), pa.string()))
    if not network:
        table = table.append_column("numeric_path", pa.nulls(len(table), pa.string()))
    return table


def _quoted(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _connect(source: Any, member: Any, sources: List[LogSource]) -> Any:
    """A DuckDB connection with ev, procs and one view per log source, and ev."""
    import duckdb

    operations = sorted({op for ls in sources for op in ls.operations})
    con = duckdb.connect()
    con.execute("SET enable_progress_bar = false")
    network = any(ls.category == "network_connection" for ls in sources)
    ev = _events_table(source, member, operations, any(ls.needs_detail for ls in sources), network)
    con.register("ev", ev)
    procs = source.processes()
    con.register("procs", procs.filter(_is(procs, member.name)))
    for ls in sources:
        view = _view_name(ls)
        con.execute(f"CREATE TEMP VIEW {view} AS {ls.view()}")
    return con, ev


def _is(table: Any, name: str) -> Any:
    import pyarrow.compute as pc

    return pc.equal(table.column("capture"), name)


def hunt(rules: Union[str, os.PathLike, Sequence[Union[str, os.PathLike]]],
         targets: Any, *, tz: Any = "UTC", errors: str = "skip", **options: Any) -> HuntResult:
    """Run Sigma rules over captures.

    ``rules`` are rule files or directories of them; ``targets`` capture
    paths, case directories, open :class:`~varnell.Capture` objects or a
    :class:`~varnell.sources.Source` (whose ``where`` and bounds narrow the
    events looked at). Returns a :class:`HuntResult` whose ``matches`` is a
    ``pyarrow.Table`` with the columns :data:`MATCH_COLUMNS`, in capture and
    event order.
    """
    import pyarrow as pa

    from ...sources.source import reading

    if isinstance(rules, (str, os.PathLike)):
        rules = [rules]
    loaded, unsupported = load_rules(rules)
    compiled, refused, partial = _compile(loaded)
    unsupported += refused
    by_source: Dict[str, List[_Compiled]] = {}
    for c in compiled:
        by_source.setdefault(c.rule.logsource.category, []).append(c)

    tables = []
    checked = False
    with reading(targets, tz=tz, errors=errors, **options) as source:
        for member in source.members if by_source else []:
            con, ev = _connect(source, member, [LOG_SOURCES[c] for c in by_source])
            try:
                if not checked:
                    for category in list(by_source):
                        by_source[category] = _validate(con, LOG_SOURCES[category],
                                                        by_source[category], unsupported)
                        if not by_source[category]:
                            del by_source[category]
                    checked = True
                for category, group in by_source.items():
                    tables.append(_run_source(con, ev, LOG_SOURCES[category], group,
                                              member.computer, member.name))
            finally:
                con.close()
    matches = pa.concat_tables(tables) if tables else _empty_matches()
    if len(matches):
        matches = matches.sort_by([("capture", "ascending"), ("event_index", "ascending"),
                                   ("rule_title", "ascending")])
    evaluated = sum(len(g) for g in by_source.values())
    partial = [r for r in partial if any(r.id == c.rule.id and r.title == c.rule.title
                                         for g in by_source.values() for c in g)]
    unsupported.sort(key=lambda r: (r.source, r.title))
    partial.sort(key=lambda r: (r.source, r.title))
    return HuntResult(matches, unsupported, partial, evaluated)


def _run_source(con: Any, ev: Any, ls: LogSource, group: List[_Compiled], computer: str,
                capture_name: str) -> Any:
    """Every rule of one log source in one query: the numbers of the rules
    each row matches, then one output row per (event, rule). Times come from
    ``ev`` itself, exact to the tick (DuckDB's zoned times stop at the
    microsecond)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    view = _view_name(ls)
    # The rows once, with only the fields the rules read, each also in lower case.
    used = sorted({name for c in group for name in c.fields})
    columns = ", ".join(["_event_index, _process_name, _pid, _operation, _path"]
                        + [f'"{n}", lower("{n}") AS "{_LOWER}{n}"' for n in used])
    con.execute(f"CREATE OR REPLACE TEMP TABLE rows AS SELECT {columns} FROM {view}")
    hits = ", ".join(f"CASE WHEN {c.sql} THEN {i} END" for i, c in enumerate(group))
    query = (f"SELECT _event_index, _process_name, _pid, _operation, _path, hit "
             f"FROM (SELECT *, unnest(list_filter([{hits}], lambda x: x IS NOT NULL)) AS hit FROM rows) "
             f"ORDER BY _event_index, hit")
    rows = con.sql(query).to_arrow_table()
    n = len(rows)
    rules = pa.table({
        "rule_title": pa.array([c.rule.title for c in group], pa.string()),
        "rule_id": pa.array([c.rule.id for c in group], pa.string()),
        "rule_level": pa.array([c.rule.level for c in group], pa.string()),
        "tags": pa.array([c.rule.tags for c in group], pa.list_(pa.string())),
    }).take(rows.column("hit"))
    return pa.table({
        **{name: rules.column(name) for name in rules.column_names},
        "timestamp": ev.column("timestamp").take(
            pc.index_in(rows.column("_event_index"), value_set=ev.column("event_index"))),
        "computer": pa.array([computer] * n, pa.string()),
        "capture": pa.array([capture_name] * n, pa.string()),
        "process_name": rows.column("_process_name").cast(pa.string()),
        "pid": rows.column("_pid"),
        "operation": rows.column("_operation").cast(pa.string()),
        "path": rows.column("_path").cast(pa.string()),
        "event_index": rows.column("_event_index"),
    })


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
    return any(name.lower().endswith(_RULE_EXTENSIONS)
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
        elif path.lower().endswith(_RULE_EXTENSIONS):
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


def summary_table(matches: Any) -> Any:
    """The matches by rule: level, matches, rule title and the first match's
    time, the most severe levels first, then the most matches."""
    import pyarrow as pa

    order = {"critical": 0, "high": 1, "medium": 2, "low": 3, "informational": 4}
    schema = pa.schema([("level", pa.string()), ("matches", pa.int64()), ("rule", pa.string()),
                        ("first_match", pa.timestamp("ns", tz="UTC"))])
    if not len(matches):
        return schema.empty_table()
    grouped = matches.group_by(["rule_title", "rule_level"]).aggregate(
        [("event_index", "count"), ("timestamp", "min")])
    rank = pa.array([order.get(level, 5) for level in grouped.column("rule_level").to_pylist()])
    grouped = grouped.append_column("rank", rank).sort_by(
        [("rank", "ascending"), ("event_index_count", "descending"), ("rule_title", "ascending")])
    return pa.table({"level": grouped.column("rule_level"),
                     "matches": grouped.column("event_index_count").cast(pa.int64()),
                     "rule": grouped.column("rule_title"),
                     "first_match": grouped.column("timestamp_min").cast(schema.field("first_match").type)})
