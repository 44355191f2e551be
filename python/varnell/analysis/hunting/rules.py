"""Sigma rules read, converted to DuckDB SQL and checked once per library.

A library's compiled form (each rule's SQL, the fields it reads, the literal
texts it needs (one of each clause), its correlations, and what could not be
evaluated) is plain JSON, kept in the user's cache directory under a hash of
the rule files' bytes and of the versions that made it; a second hunt with the
same library reads it back without parsing or converting anything.

YAML is parsed by libyaml where PyYAML has it; pySigma builds the rules from
the parsed documents, and the detection trees become SQL here, leaf by leaf
(pySigma's own backend converts the rare forms this does not know).
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
import re
import sys
import tempfile
from dataclasses import asdict, dataclass, field
from typing import Any, Dict, Iterable, Iterator, List, Optional, Set, Tuple, Union

from ...errors import VarnellError
from .sigma_map import LOG_SOURCES, LogSource

RULE_EXTENSIONS = (".yml", ".yaml")
_LOWER = "~"  # prefix of a field's lower-case copy
_FORMAT = 4   # of the cache entries: raised whenever what compiling makes changes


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
class _Head:
    """What every rule and correlation names, read or compiled: its header
    and its file."""

    title: str
    id: str
    name: str
    level: str
    tags: List[str]
    source: str


@dataclass
class CompiledRule(_Head):
    """A rule as SQL over its log source's view."""

    category: str
    sql: str
    fields: List[str]               # the view's fields it reads
    missing: List[str]              # fields captures lack: evaluated without them
    # What a matching row holds: for each clause, one of its alternatives
    # (field, text, kind, cased). None: the rule needs no literal text
    # (evaluated on every row).
    needs: Optional[List[List[Tuple[str, str, str, bool]]]]
    output: bool = True             # False: only the base of correlations


@dataclass
class CompiledCorrelation(_Head):
    """A correlation over base rules' matches (indices into the compiled rules)."""

    type: str                       # event_count, value_count, temporal, temporal_ordered
    rules: List[int]
    group_by: List[str]
    aliases: Dict[str, Dict[str, str]]   # alias -> {rule name or id: field}
    timespan: float                 # seconds
    op: str                         # lt, lte, gt, gte, eq, neq
    count: int
    value_field: Optional[str]


@dataclass
class Library:
    """A compiled rule library: what a hunt evaluates and what it reports."""

    rules: List[CompiledRule]
    correlations: List[CompiledCorrelation]
    unsupported: List[RuleReport]
    partial: List[RuleReport]
    from_cache: bool = False


# ---- files and the cache ------------------------------------------------------

def rule_files(paths: Iterable[Union[str, os.PathLike]]) -> Iterator[str]:
    for path in paths:
        path = os.fspath(path)
        if os.path.isdir(path):
            for root, dirs, files in os.walk(path):
                dirs.sort()
                for name in sorted(files):
                    if name.lower().endswith(RULE_EXTENSIONS):
                        yield os.path.join(root, name)
        elif os.path.exists(path):
            yield path
        else:
            raise HuntError(f"{path}: no such rule file or directory")


def cache_dir() -> str:
    """Where compiled libraries are kept: $XDG_CACHE_HOME/varnell/rules, by
    default ~/.cache/varnell/rules."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "varnell", "rules")


def _versions() -> List[str]:
    from importlib.metadata import PackageNotFoundError, version

    from ..._version import __version__

    out = [str(_FORMAT), __version__]
    for dist in ("pySigma", "duckdb"):
        try:
            out.append(version(dist))
        except PackageNotFoundError:
            out.append("")
    return out


def _key(contents: List[bytes]) -> str:
    h = hashlib.sha256("\0".join(_versions()).encode())
    for data in contents:
        h.update(hashlib.sha256(data).digest())
    return h.hexdigest()


def library_of(doc: Dict[str, Any], files: List[str]) -> Library:
    """A library from its JSON form (:func:`document`), its rules' files
    named from ``files``."""
    rules = []
    for r in doc["rules"]:
        r = dict(r)
        r["source"] = files[r.pop("file")]
        r["needs"] = None if r["needs"] is None else [[tuple(n) for n in c] for c in r["needs"]]
        rules.append(CompiledRule(**r))
    correlations = []
    for c in doc["correlations"]:
        c = dict(c)
        c["source"] = files[c.pop("file")]
        correlations.append(CompiledCorrelation(**c))
    reports: Dict[str, List[RuleReport]] = {}
    for kind in ("unsupported", "partial"):
        reports[kind] = []
        for r in doc[kind]:
            r = dict(r)
            r["source"] = files[r.pop("file")]
            reports[kind].append(RuleReport(**r))
    return Library(rules, correlations, reports["unsupported"], reports["partial"])


def document(lib: Library, files: Optional[List[str]] = None) -> Tuple[Dict[str, Any], List[str]]:
    """A library as plain JSON data, and the files its entries number (those
    given, else the files its entries come from)."""
    if files is None:
        files = sorted({x.source for group in (lib.rules, lib.correlations, lib.unsupported,
                                               lib.partial) for x in group})
    index = {f: i for i, f in enumerate(files)}

    def entry(obj: Any) -> Dict[str, Any]:
        d = asdict(obj)
        d["file"] = index[d.pop("source")]
        return d

    return {"rules": [entry(r) for r in lib.rules],
            "correlations": [entry(c) for c in lib.correlations],
            "unsupported": [entry(r) for r in lib.unsupported],
            "partial": [entry(r) for r in lib.partial]}, files


def _from_cache(path: str, key: str, files: List[str]) -> Optional[Library]:
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        if doc.get("format") != _FORMAT or doc.get("key") != key:
            return None
        # Entries number the files as this hunt lists them: the same bytes, wherever they are.
        lib = library_of(doc, files)
        lib.from_cache = True
        return lib
    except (OSError, ValueError, KeyError, TypeError, IndexError, AttributeError):
        return None   # absent, or not ours: compiled again and written over


def _to_cache(path: str, key: str, files: List[str], lib: Library) -> None:
    doc = {"format": _FORMAT, "key": key, **document(lib, files)[0]}
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        fd, part = tempfile.mkstemp(prefix=".part-", dir=os.path.dirname(path))
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(doc, f, ensure_ascii=False, separators=(",", ":"))
            os.replace(part, path)
        except BaseException:
            os.unlink(part)
            raise
    except OSError:
        pass   # a cache that cannot be written costs the next hunt its start, nothing else


def compile_library(paths: Iterable[Union[str, os.PathLike]], *, cache: bool = True) -> Library:
    """The compiled library of the given rule files and directories, from the
    cache when it holds this exact library (``cache``), compiled and stored
    there otherwise."""
    files = list(rule_files(paths))
    contents: List[Optional[bytes]] = []
    for path in files:
        try:
            with open(path, "rb") as f:
                contents.append(f.read())
        except OSError:
            contents.append(None)
    key = _key([c if c is not None else b"\0unreadable " + path.encode("utf-8", "replace")
                for path, c in zip(files, contents)])
    where = os.path.join(cache_dir(), key + ".json")
    if cache:
        lib = _from_cache(where, key, files)
        if lib is not None:
            return lib
    lib = _compile_files(files, contents)
    if cache:
        _to_cache(where, key, files, lib)
    return lib


# ---- reading ------------------------------------------------------------------------

@dataclass
class _Rule(_Head):
    logsource: Optional[LogSource]
    sigma: Any


def _yaml_documents(data: bytes) -> List[Any]:
    import yaml

    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    return list(yaml.load_all(data, Loader=loader))


def read_rules(files: List[str], contents: List[Optional[bytes]]
               ) -> Tuple[List[_Rule], List[Tuple[Any, str]], List[RuleReport]]:
    """(rules, correlations with their file, reports of what cannot be read)."""
    import yaml
    from sigma.collection import SigmaCollection
    from sigma.correlations import SigmaCorrelationRule
    from sigma.exceptions import SigmaError

    collections = []
    failed: List[RuleReport] = []
    for path, data in zip(files, contents):
        if data is None:
            failed.append(RuleReport(os.path.basename(path), "", path, "cannot read the file"))
            continue
        try:
            docs = _yaml_documents(data)
            collection = SigmaCollection.from_dicts(docs, collect_errors=True,
                                                    resolve_references=False)
        except UnicodeDecodeError as exc:
            failed.append(RuleReport(os.path.basename(path), "", path, f"cannot read: {exc}"))
            continue
        except (yaml.YAMLError, SigmaError, ValueError, TypeError, AttributeError) as exc:
            failed.append(RuleReport(os.path.basename(path), "", path,
                                     f"not a Sigma rule: {_one_line(exc)}"))
            continue
        collections.append((path, collection))
    # References between files resolve too: a correlation names rules anywhere.
    merged = SigmaCollection([r for _, c in collections for r in c.rules], resolve_references=False)
    source_of = {id(r): path for path, c in collections for r in c.rules}
    for rule in merged.rules:
        if isinstance(rule, SigmaCorrelationRule):
            try:
                rule.resolve_rule_references(merged)
            except SigmaError as exc:
                rule.errors.append(exc)

    rules: List[_Rule] = []
    correlations: List[Tuple[Any, str]] = []
    for rule in merged.rules:
        path = source_of[id(rule)]
        title = str(getattr(rule, "title", "") or os.path.basename(path))
        rule_id = str(rule.id) if getattr(rule, "id", None) else ""
        errors = getattr(rule, "errors", None)
        if errors:
            failed.append(RuleReport(title, rule_id, path, f"not a valid Sigma rule: {errors[0]}"))
            continue
        if isinstance(rule, SigmaCorrelationRule):
            correlations.append((rule, path))
            continue
        level = rule.level.name.lower() if rule.level is not None else ""
        tags = [f"{t.namespace}.{t.name}" for t in rule.tags]
        rules.append(_Rule(title, rule_id, str(rule.name or ""), level, tags, path,
                           _logsource_of(rule), rule))
    return rules, correlations, failed


def _logsource_of(rule: Any) -> Optional[LogSource]:
    ls = rule.logsource
    if ls.product not in (None, "windows") or ls.service is not None:
        return None
    return LOG_SOURCES.get(ls.category or "")


def _one_line(exc: BaseException) -> str:
    return " ".join(str(exc).split())


# ---- what a rule needs and whether it can be decided ---------------------------

def _leaves(node: Any) -> Iterator[Any]:
    args = getattr(node, "args", None)
    if args is None:
        yield node
        return
    for arg in args:
        yield from _leaves(arg)


def _is_null_test(cond: Any) -> bool:
    from sigma.types import SigmaNull

    return isinstance(cond.value, SigmaNull)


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


def _plan(rule: _Rule, trees: List[Any]) -> Tuple[Optional[str], List[str]]:
    """(reason it cannot be evaluated or None, fields it lacks)."""
    from sigma.conditions import ConditionValueExpression

    if rule.logsource is None:
        ls = rule.sigma.logsource
        what = "/".join(str(x) for x in (ls.product, ls.category, ls.service) if x)
        return f"log source '{what or 'none'}' is not recorded in captures", []
    known = {name.lower(): name for name in rule.logsource.fields}
    missing: Set[str] = set()
    for tree in trees:
        for leaf in _leaves(tree):
            if isinstance(leaf, ConditionValueExpression):
                return "keyword searches without a field are not supported", []
            name = getattr(leaf, "field", None)
            if name is not None and name.lower() not in known:
                missing.add(name)
            other = getattr(getattr(leaf, "value", None), "field", None)
            if isinstance(other, str) and other.lower() not in known:
                return f"compares with {other}, which captures do not record", []
    if missing:
        outcomes = set().union(*(_outcomes(t, missing) for t in trees))
        if len(outcomes) < 2:
            return f"cannot be decided without {', '.join(sorted(missing))}", sorted(missing)
    return None, sorted(missing)


def _normalise_fields(rule: _Rule, trees: List[Any]) -> None:
    """Field names as the view spells them (Sigma matches them case-insensitively)."""
    known = {name.lower(): name for name in rule.logsource.fields}
    for tree in trees:
        for leaf in _leaves(tree):
            name = getattr(leaf, "field", None)
            if name is not None and name.lower() in known:
                leaf.field = known[name.lower()]


# ---- SQL ----------------------------------------------------------------------------

class _Unknown(Exception):
    """A detection form the direct conversion does not know: pySigma's backend converts it."""


def _string_parts(value: Any) -> Tuple[bool, bool, List[Any]]:
    from sigma.types import SpecialChars

    parts = list(value.s)
    lead = bool(parts) and parts[0] == SpecialChars.WILDCARD_MULTI
    trail = len(parts) > lead and parts[-1] == SpecialChars.WILDCARD_MULTI
    return lead, trail, parts[int(lead):len(parts) - int(trail)]


def text_test(name: str, value: Any, cased: bool) -> str:
    """A Sigma string test on a field: equality, prefix, suffix and substring
    as plain text functions (far faster than LIKE), anything else as LIKE.
    Tests that ignore case read the field's lower-case copy, made once per
    row however many rules read it."""
    lead, trail, inner = _string_parts(value)
    subject = f'"{name}"' if cased else f'"{_LOWER}{name}"'
    if not all(isinstance(p, str) for p in inner):
        return f"{subject} {'LIKE' if cased else 'ILIKE'} {like_pattern(value)}"
    text = "".join(inner)
    literal = "'" + (text if cased else text.lower()).replace("'", "''") + "'"
    if lead and trail:
        return f"contains({subject}, {literal})"
    if lead:
        return f"ends_with({subject}, {literal})"
    if trail:
        return f"starts_with({subject}, {literal})"
    return f"{subject} = {literal}"


def like_pattern(s: Any) -> str:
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


_COMPARE = {"LT": "<", "LTE": "<=", "GT": ">", "GTE": ">="}


def _leaf_sql(name: str, value: Any, absent: Set[str]) -> str:
    from sigma.types import (SigmaCasedString, SigmaCIDRExpression, SigmaCompareExpression,
                             SigmaExpansion, SigmaNull, SigmaNumber, SigmaRegularExpression,
                             SigmaString)

    if name in absent:
        return "TRUE" if isinstance(value, SigmaNull) else "FALSE"
    quoted = f'"{name}"'
    if isinstance(value, SigmaNull):
        return f"{quoted} IS NULL"
    if isinstance(value, SigmaExpansion):
        return "(" + " OR ".join(_leaf_sql(name, v, absent) for v in value.values) + ")"
    if isinstance(value, SigmaCIDRExpression):
        return "(" + " OR ".join(_leaf_sql(name, SigmaString(n), absent)
                                 for n in value.expand()) + ")"
    if isinstance(value, SigmaString):
        expr = text_test(name, value, cased=isinstance(value, SigmaCasedString))
    elif isinstance(value, SigmaNumber):
        expr = f"TRY_CAST({quoted} AS DOUBLE) = {value}"
    elif isinstance(value, SigmaRegularExpression):
        regex = value.escape(["'"], "'", False, True)
        expr = f"regexp_matches({quoted}, '{regex}')"
    elif isinstance(value, SigmaCompareExpression) and value.op.name in _COMPARE \
            and isinstance(value.number, SigmaNumber):
        expr = f"TRY_CAST({quoted} AS DOUBLE) {_COMPARE[value.op.name]} {value.number}"
    else:
        raise _Unknown(type(value).__name__)
    return f"coalesce({expr}, FALSE)"


def _tree_sql(node: Any, absent: Set[str]) -> str:
    from sigma.conditions import (ConditionAND, ConditionFieldEqualsValueExpression,
                                  ConditionNOT, ConditionOR)

    if isinstance(node, ConditionNOT):
        return f"NOT ({_tree_sql(node.args[0], absent)})"
    if isinstance(node, (ConditionAND, ConditionOR)):
        joint = " AND " if isinstance(node, ConditionAND) else " OR "
        return "(" + joint.join(_tree_sql(a, absent) for a in node.args) + ")"
    if isinstance(node, ConditionFieldEqualsValueExpression) and node.field is not None:
        return _leaf_sql(node.field, node.value, absent)
    raise _Unknown(type(node).__name__)


def _backend_class() -> Any:
    from sigma.conversion.base import TextQueryBackend
    from sigma.conversion.state import ConversionState
    from sigma.types import CompareOperators, SigmaString

    class DuckDBBackend(TextQueryBackend):
        """pySigma's converter for the forms the direct conversion leaves to
        it, with the same meanings: every leaf two-valued (an absent value
        does not match, so ``not`` of it does), fields captures never record
        made constants."""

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
            return like_pattern(s)

        def convert_condition_field_eq_val_str(self, cond, state) -> str:
            return text_test(cond.field, cond.value, cased=False)

        def convert_condition_field_eq_val_str_case_sensitive(self, cond, state) -> str:
            return text_test(cond.field, cond.value, cased=True)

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


# ---- the literal texts a rule needs ----------------------------------------------------

Need = Tuple[str, str, str, bool]


def _leaf_needs(name: str, value: Any, absent: Set[str]) -> Optional[List[Need]]:
    from sigma.types import (SigmaCasedString, SigmaCIDRExpression, SigmaExpansion, SigmaNull,
                             SigmaString)

    if name in absent:
        return None if isinstance(value, SigmaNull) else []
    if isinstance(value, SigmaExpansion):
        return _any_of([_leaf_needs(name, v, absent) for v in value.values])
    if isinstance(value, SigmaCIDRExpression):
        return _any_of([_leaf_needs(name, SigmaString(n), absent) for n in value.expand()])
    if not isinstance(value, SigmaString):
        return None
    cased = isinstance(value, SigmaCasedString)
    lead, trail, inner = _string_parts(value)
    if all(isinstance(p, str) for p in inner):
        text = "".join(inner)
        if not text:
            return None
        kind = ("contains" if lead and trail else "endswith" if lead else
                "startswith" if trail else "equals")
        return [(name, text if cased else text.lower(), kind, cased)]
    # A pattern with wildcards inside: its longest plain run is contained.
    runs = [p for p in inner if isinstance(p, str)]
    if not cased:   # LIKE folds case as lower() does on plain ASCII; other runs are not used
        runs = [r for part in runs for r in re.split(r"[^\x00-\x7f]+", part)]
    best = max(runs, key=len, default="")
    if not best:
        return None
    return [(name, best if cased else best.lower(), "contains", cased)]


def _any_of(alternatives: List[Optional[List[Need]]]) -> Optional[List[Need]]:
    if any(a is None for a in alternatives):
        return None
    out: List[Need] = []
    for a in alternatives:
        for n in a:
            if n not in out:
                out.append(n)
    return out


def _needs(node: Any, absent: Set[str]) -> Optional[List[Need]]:
    """Texts one of which any row matching ``node`` holds in its field (the
    kind says where), [] when no row can match, None when no text is needed."""
    from sigma.conditions import (ConditionAND, ConditionFieldEqualsValueExpression,
                                  ConditionNOT, ConditionOR)

    if isinstance(node, ConditionNOT):
        return None
    if isinstance(node, ConditionOR):
        return _any_of([_needs(a, absent) for a in node.args])
    if isinstance(node, ConditionAND):
        known = _clauses(node, absent)
        return None if known is None else known[0]
    if isinstance(node, ConditionFieldEqualsValueExpression) and node.field is not None:
        return _leaf_needs(node.field, node.value, absent)
    return None


#: Clauses kept for one rule: each narrows its candidates further, and costs a
#: little for every row that holds one of its texts.
_MAX_CLAUSES = 4


def _chance(clause: List[Need]) -> Tuple[float, int]:
    # A text is about half as likely to hold by chance with each further character.
    return sum(0.5 ** min(len(t), 24) for _, t, _, _ in clause), len(clause)


def _clauses(node: Any, absent: Set[str]) -> Optional[List[List[Need]]]:
    """Clauses every row matching ``node`` satisfies, each a list of texts
    one of which the row holds: the parts of an "and" each give theirs, the
    least likely to hold by chance first; None when no text is needed."""
    from sigma.conditions import ConditionAND

    if not isinstance(node, ConditionAND):
        one = _needs(node, absent)
        return None if one is None else [one]
    found: List[List[Need]] = []
    for part in node.args:
        for clause in _clauses(part, absent) or ():
            if clause not in found:
                found.append(clause)
    return sorted(found, key=_chance)[:_MAX_CLAUSES] or None


def _single(clause: Optional[List[Need]]) -> Optional[List[List[Need]]]:
    return None if clause is None else [clause]


# ---- compiling ---------------------------------------------------------------------------

def _compile_files(files: List[str], contents: List[Optional[bytes]]) -> Library:
    from sigma.exceptions import SigmaError

    loaded, correlations, unsupported = read_rules(files, contents)
    compiled: List[CompiledRule] = []
    partial: List[RuleReport] = []
    index_of: Dict[int, int] = {}
    to_check: List[CompiledRule] = []   # what DuckDB may refuse
    Backend = None
    for rule in loaded:
        try:
            trees = [c.parsed for c in rule.sigma.detection.parsed_condition]
        except (SigmaError, ValueError, TypeError) as exc:
            unsupported.append(RuleReport(rule.title, rule.id, rule.source,
                                          f"cannot be converted: {_one_line(exc)}"))
            continue
        reason, missing = _plan(rule, trees)
        if reason is not None:
            unsupported.append(RuleReport(rule.title, rule.id, rule.source, reason, missing))
            continue
        _normalise_fields(rule, trees)
        absent = set(missing)
        try:
            try:
                queries = [_tree_sql(t, absent) for t in trees]
                checked = any("regexp_matches(" in q for q in queries)
            except _Unknown:
                Backend = Backend or _backend_class()
                queries = Backend(absent).convert_rule(rule.sigma)
                checked = True
        except (SigmaError, NotImplementedError, TypeError, ValueError) as exc:
            unsupported.append(RuleReport(rule.title, rule.id, rule.source,
                                          f"cannot be converted: {_one_line(exc)}"))
            continue
        if not queries:
            unsupported.append(RuleReport(rule.title, rule.id, rule.source, "no condition"))
            continue
        fields = {leaf.field for t in trees for leaf in _leaves(t)
                  if getattr(leaf, "field", None) is not None and leaf.field not in absent}
        known = {name.lower(): name for name in rule.logsource.fields}
        fields |= {known[f.lower()] for t in trees for leaf in _leaves(t)
                   for f in [getattr(getattr(leaf, "value", None), "field", None)]
                   if isinstance(f, str)}
        needs = (_clauses(trees[0], absent) if len(trees) == 1 else
                 _single(_any_of([_needs(t, absent) for t in trees])))
        index_of[id(rule.sigma)] = len(compiled)
        compiled.append(CompiledRule(
            rule.title, rule.id, rule.name, rule.level, rule.tags, rule.source,
            rule.logsource.category, " OR ".join(f"({q})" for q in queries), sorted(fields),
            missing, needs))
        if checked:
            to_check.append(compiled[-1])
        if missing:
            partial.append(RuleReport(rule.title, rule.id, rule.source, missing=missing))
    refused = _validate(to_check)
    kept: List[CompiledRule] = []
    new_index: Dict[int, int] = {}
    for i, c in enumerate(compiled):
        if id(c) in refused:
            unsupported.append(RuleReport(c.title, c.id, c.source,
                                          f"cannot be evaluated: {refused[id(c)]}"))
            continue
        new_index[i] = len(kept)
        kept.append(c)
    index_of = {k: new_index[v] for k, v in index_of.items() if v in new_index}
    known = {(c.id, c.title) for c in kept}
    partial = [p for p in partial if (p.id, p.title) in known]
    corr = _compile_correlations(correlations, kept, index_of, unsupported)
    unsupported.sort(key=lambda r: (r.source, r.title))
    partial.sort(key=lambda r: (r.source, r.title))
    return Library(kept, corr, unsupported, partial)


def _validate(rules: List[CompiledRule]) -> Dict[int, str]:
    """The rules DuckDB refuses (by id() of the rule: the reason), each found
    on its own so that one rule cannot sink the others: all are tried at once
    on a row of empty fields, and one by one only when that fails. Only the
    rules that can be refused are given (regular expressions, and what
    pySigma's backend wrote)."""
    if not rules:
        return {}
    import duckdb

    con = duckdb.connect()
    con.execute("SET enable_external_access = false")
    names = sorted({f for r in rules for f in r.fields})
    probe = ", ".join(f"'' AS \"{n}\", '' AS \"{_LOWER}{n}\"" for n in names) or "1 AS x"

    def refused(group: List[CompiledRule]) -> Optional[str]:
        test = " OR ".join(f"({c.sql})" for c in group)
        try:
            con.execute(f"SELECT count(*) FROM (SELECT {probe}) WHERE {test}").fetchall()
        except duckdb.Error as exc:
            return _one_line(exc)
        return None

    try:
        with _engine_log_held():
            if refused(rules) is None:
                return {}
            out = {}
            for c in rules:
                why = refused([c])
                if why is not None:
                    out[id(c)] = why
            return out
    finally:
        con.close()


@contextlib.contextmanager
def _engine_log_held() -> Iterator[None]:
    """The regular expression engine inside DuckDB logs each pattern it
    refuses straight to the process's stderr; the refusal is reported with
    its rule, so those lines are dropped and anything else is passed on."""
    try:
        fd = sys.stderr.fileno()
    except (AttributeError, OSError, ValueError):
        yield   # no descriptor to hold (an embedding that replaced stderr)
        return
    sys.stderr.flush()
    saved = os.dup(fd)
    with tempfile.TemporaryFile() as held:
        os.dup2(held.fileno(), fd)
        try:
            yield
        finally:
            os.dup2(saved, fd)
            os.close(saved)
            held.seek(0)
            for line in held.read().decode("utf-8", "replace").splitlines(keepends=True):
                if "re2.cc" not in line and "absl::InitializeLog" not in line:
                    sys.stderr.write(line)


_OPS = {"LT": "lt", "LTE": "lte", "GT": "gt", "GTE": "gte", "EQ": "eq", "NEQ": "neq"}


def _compile_correlations(correlations: List[Tuple[Any, str]], compiled: List[CompiledRule],
                          index_of: Dict[int, int], unsupported: List[RuleReport]
                          ) -> List[CompiledCorrelation]:
    from sigma.correlations import SigmaCorrelationRule

    out: List[CompiledCorrelation] = []
    for rule, path in correlations:
        title = str(rule.title or os.path.basename(path))
        rule_id = str(rule.id) if rule.id else ""

        def refuse(why: str) -> None:
            unsupported.append(RuleReport(title, rule_id, path, why))

        cond = rule.condition
        kind = rule.type.name.lower() if hasattr(rule.type, "name") else str(rule.type)
        if getattr(cond, "op", None) is None or _OPS.get(cond.op.name) is None:
            refuse("correlation conditions other than a count comparison are not supported")
            continue
        bases, ok = [], True
        for ref in rule.rules:
            target = getattr(ref, "rule", None)
            if isinstance(target, SigmaCorrelationRule) or id(target) not in index_of:
                ok = False
                break
            bases.append(index_of[id(target)])
        if not ok:
            refuse("correlation of a rule that is not evaluated"
                   if not any(isinstance(getattr(r, "rule", None), SigmaCorrelationRule)
                              for r in rule.rules)
                   else "correlations of correlations are not supported")
            continue
        aliases = {}
        for alias in getattr(rule.aliases, "aliases", {}).values():
            aliases[alias.alias] = {str(getattr(k, "reference", k)): v
                                    for k, v in alias.mapping.items()}
        value_field = getattr(cond, "fieldref", None)
        if kind == "value_count" and not value_field:
            refuse("a value count without its field")
            continue
        level = rule.level.name.lower() if rule.level is not None else ""
        tags = [f"{t.namespace}.{t.name}" for t in rule.tags]
        c = CompiledCorrelation(title, rule_id, str(rule.name or ""), level, tags, path, kind, bases,
                                list(rule.group_by or []), aliases,
                                float(rule.timespan.seconds) if rule.timespan else 0.0,
                                _OPS[cond.op.name], int(cond.count), value_field)
        out.append(c)
        if not getattr(rule, "generate", False):
            for b in bases:
                compiled[b].output = False
    return out
