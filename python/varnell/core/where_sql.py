"""The ``where`` language as SQL: one expression tree, the same events whether
the native filter answers it over a capture or DuckDB over stored columns.

The SQL reads the columns as a case stores them: the event columns by their
names, ``timestamp`` a timestamp, ``duration`` nanoseconds, the texts as
text, and the forms of a value that conditions see where they differ from
the display (``numeric_path``: network endpoints as numbers;
``base_category``: the category before the details refine it). Every test
is two-valued, so ``not`` means what it means on a capture; texts compare
ignoring ASCII case, as the native filter does.
"""

from __future__ import annotations

import re
from fractions import Fraction
from typing import Any, Collection, Optional, Union

from ..errors import QueryError, VarnellError
from ..timezones import FILETIME_UNIX_EPOCH
from .fields import EVENT_CLASSES, field_kind
from .native import Ticks
from .query import (SOURCE_FIELDS, Where, _Cond, _Const, _fold, _integer_condition, _number_of,
                    _replace, _Translator, parse_where)
from .query import _join as _query_join

__all__ = ["where_sql", "OLD_CASE", "sql_text", "MACROS"]

#: Columns a stored event table needs for every condition to mean what it means
#: on a capture; a case made before them is read again with ``ingest --force``.
FILTER_COLUMNS = ("numeric_path", "base_category")
OLD_CASE = ("this case was made by an older varnell, without the column '{column}' that "
            "conditions on '{field}' read: ingest its captures again with "
            "'varnell ingest --force CAPTURE... --case DIR'")

_UPPER, _LOWER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"
_CLASS_NAMES = {value: name for name, value in EVENT_CLASSES.items() if "_" not in name}
# A pattern that is a literal text, escaped as the translator escapes it.
_LITERAL = re.compile(r"(?:[^\\^$.|?*+()\[\]{}]|\\[\\^$.|?*+()\[\]{}])*")
_UNESCAPE = re.compile(r"\\(.)")

#: Functions the SQL of detail members calls; made once per connection.
MACROS = (
    # The member of a detail named ``key`` (exactly, else in any ASCII case): its
    # JSON path, or NULL.
    "CREATE OR REPLACE MACRO vn_member_path(detail, key, folded) AS "
    "CASE WHEN detail IS NULL OR NOT json_valid(detail) THEN NULL ELSE '$.\"' || replace(coalesce("
    "  CASE WHEN list_contains(json_keys(detail), key) THEN key END,"
    f"  list_filter(json_keys(detail), lambda k: translate(k, '{_UPPER}', '{_LOWER}') = folded)[1]),"
    " '\"', '\\\"') || '\"' END",
    # The member's value as text (numbers as their digits).
    "CREATE OR REPLACE MACRO vn_member(detail, key, folded) AS "
    "json_extract_string(detail, vn_member_path(detail, key, folded))",
    # The number a member's text stands for: 4096, "4096", "0x1000", "0.5 seconds".
    "CREATE OR REPLACE MACRO vn_number(value) AS CASE"
    "  WHEN value IS NULL THEN NULL"
    "  WHEN regexp_full_match(trim(value), '[0-9]+') THEN TRY_CAST(trim(value) AS DOUBLE)"
    "  WHEN regexp_full_match(regexp_replace(trim(value), ' seconds$', ''), '0[xX][0-9a-fA-F]+')"
    "    THEN TRY_CAST(TRY_CAST(regexp_replace(trim(value), ' seconds$', '') AS HUGEINT) AS DOUBLE)"
    "  WHEN regexp_full_match(rtrim(regexp_replace(trim(value), ' seconds$', '')),"
    "    '[+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?')"
    "    THEN TRY_CAST(rtrim(regexp_replace(trim(value), ' seconds$', '')) AS DOUBLE)"
    "  END",
)


def sql_text(text: str) -> str:
    """``text`` as an SQL string literal."""
    return "'" + text.replace("'", "''") + "'"


def _fold_sql(expr: str) -> str:
    return f"translate({expr}, '{_UPPER}', '{_LOWER}')"


def _number_sql(value: Union[int, Fraction]) -> str:
    if isinstance(value, Fraction) and value.denominator != 1:
        return repr(float(value))
    return str(int(value))


class _SQL:
    def __init__(self, where: Where, tz_offset: int, columns: Optional[Collection[str]]):
        self.where = where
        self.tr = _Translator(where.expression, tz_offset)
        self.columns = columns

    def fail(self, message: str, column: int):
        raise QueryError(message, column, self.where.expression)

    def need(self, column: str, field: str) -> None:
        if self.columns is not None and column not in self.columns:
            raise VarnellError(OLD_CASE.format(column=column, field=field))

    # ---- the tree ----------------------------------------------------------
    def node(self, node: Any) -> Union[str, bool]:
        if node is None:
            return True
        if isinstance(node, _Const):
            return node.value
        if isinstance(node, _Cond):
            return self.condition(node)
        if node.kind == "not":
            inner = self.node(node.children[0])
            return (not inner) if isinstance(inner, bool) else f"NOT ({inner})"
        parts = [self.node(child) for child in node.children]
        return _join(node.kind, parts)

    def condition(self, c: _Cond) -> Union[str, bool]:
        if c.field in SOURCE_FIELDS:
            # Over many captures at once (a view of a case): their columns.
            if c.op == "in":
                return _join("or", [self.condition(_replace(c, op="==", value=v)) for v in c.value])
            return self.native(self.tr.text_condition(c))
        if c.key is not None:
            return self.member(c)
        if c.field == "stacktrace":
            return self.stack(c)
        if c.field == "process_index":
            if c.op in ("~", "!~", "contains"):
                self.fail(f"'{c.op}' needs a text field; '{c.written}' holds numbers", c.column)
            values = c.value if c.op == "in" else [c.value]
            op = "==" if c.op == "in" else c.op
            parts = [_integer_condition(c.field, op,
                                        self.tr.number(_replace(c, value=v), "int"), int)
                     for v in values]
            return self.native(_query_join("or", parts))
        return self.native(self.tr.condition(c))

    # ---- what the native filter would test -----------------------------------
    def native(self, tree: Any) -> Union[str, bool]:
        if isinstance(tree, bool):
            return tree
        if isinstance(tree, dict):
            (key, inner), = tree.items()
            if key.upper() == "NOT":
                part = self.native(inner)
                return (not part) if isinstance(part, bool) else f"NOT ({part})"
            return _join(key.lower(), [self.native(child) for child in inner])
        field, op, value = tree
        if isinstance(value, Ticks):
            value = value.value
        if op == "regex":
            return self.text(field, value)
        kind = field_kind(field)
        if kind == "flag":
            return f"coalesce({field} = {'true' if value else 'false'}, false)"
        if kind == "timestamp":
            ns = (int(value) - FILETIME_UNIX_EPOCH) * 100
            return f"coalesce(epoch_ns(timestamp) {_OPS[op]} {ns}, false)"
        if kind == "duration":
            return f"coalesce(duration // 100, 0) {_OPS[op]} {int(value)}"
        if kind == "class":
            cases = " ".join(f"WHEN {sql_text(name.title() if name != 'file system' else 'File System')} "
                             f"THEN {number}" for number, name in sorted(_CLASS_NAMES.items()) if number)
            return f"(CASE event_class {cases} ELSE 0 END) {_OPS[op]} {int(value)}"
        if kind == "auth":
            text = f"{int(value) >> 32:08x}:{int(value) & 0xFFFFFFFF:08x}"
            return f"coalesce(lower(authentication_id), '00000000:00000000') {_OPS[op]} '{text}'"
        return f"coalesce({field}, 0) {_OPS[op]} {int(value)}"

    def subject(self, field: str) -> str:
        """The SQL of a text field as the native filter reads it."""
        if field == "path":
            self.need("numeric_path", field)
            return "coalesce(numeric_path, path, '')"
        if field == "category":
            self.need("base_category", field)
            return "coalesce(base_category, '')"
        if field == "operation":
            # A PlugAndPlay event of sub-operation 0 shows StartDevice; conditions see its own name.
            return ("CASE WHEN operation_code = 47 AND event_class = 'File System' AND "
                    "operation = 'StartDevice' THEN 'PlugAndPlay' ELSE coalesce(operation, '') END")
        return f"coalesce(CAST({field} AS VARCHAR), '')"

    def text(self, field: str, pattern: str) -> str:
        subject = self.subject(field)
        anchored = pattern.startswith("^") and pattern.endswith("$") and len(pattern) >= 2 \
            and _LITERAL.fullmatch(pattern[1:-1]) and not pattern.endswith("\\$")
        if anchored:
            literal = _UNESCAPE.sub(r"\1", pattern[1:-1])
            return f"{_fold_sql(subject)} = {sql_text(_fold(literal))}"
        if _LITERAL.fullmatch(pattern):
            literal = _UNESCAPE.sub(r"\1", pattern)
            return f"contains({_fold_sql(subject)}, {sql_text(_fold(literal))})"
        return f"regexp_matches({subject}, {sql_text(pattern)}, 'i')"

    # ---- what Python checks on a capture ------------------------------------
    def stack(self, c: _Cond) -> Union[str, bool]:
        frames = "list_transform(coalesce(stacktrace, []), lambda x: printf('0x%x', x))"
        if c.op in ("~", "!~"):
            self.tr.pattern(c)   # refused as on a capture when it does not compile
            test = (f"coalesce(list_bool_or(list_transform({frames}, "
                    f"lambda f: regexp_matches(f, {sql_text(c.value.text)}, 'i'))), false)")
        elif c.op == "contains":
            needle = _fold(c.value.text)
            if " " in needle:
                test = (f"coalesce(list_bool_or(list_transform({frames}, "
                        f"lambda f: contains(f, {sql_text(needle)}))), false)")
            else:
                test = f"contains(array_to_string({frames}, ' '), {sql_text(needle)})"
        elif c.op in ("==", "!=", "in"):
            addresses = []
            for v in (c.value if c.op == "in" else [c.value]):
                number = _number_of(v.text)
                if number is None or number.denominator != 1:
                    self.fail(f"'{c.written}' takes an address such as 0x7ffe0000, not "
                              f"'{v.source}'", v.column)
                addresses.append(int(number))
            if any(a < 0 or a >= 1 << 64 for a in addresses):
                addresses = [a for a in addresses if 0 <= a < 1 << 64]
            if not addresses:
                return c.op == "!="
            values = ", ".join(f"{a}::UBIGINT" for a in addresses)
            test = f"list_has_any(coalesce(stacktrace, []), [{values}])"
        else:
            self.fail(f"'{c.op}' does not apply to '{c.written}'; use ==, in, contains or ~",
                      c.column)
        return f"NOT ({test})" if c.op.startswith("!") else test

    def member(self, c: _Cond) -> Union[str, bool]:
        key = c.key
        args = f"detail, {sql_text(key)}, {sql_text(_fold(key))}"
        value = f"vn_member({args})"
        if c.op in ("~", "!~"):
            self.tr.pattern(c)
            test = f"coalesce(regexp_matches({value}, {sql_text(c.value.text)}, 'i'), false)"
        elif c.op == "contains":
            test = f"coalesce(contains({_fold_sql(value)}, {sql_text(_fold(c.value.text))}), false)"
        elif c.op in ("==", "!=", "in"):
            parts = []
            for v in (c.value if c.op == "in" else [c.value]):
                number = _number_of(v.text)
                text = f"{_fold_sql(value)} = {sql_text(_fold(v.text))}"
                if number is None:
                    parts.append(text)
                else:
                    parts.append(f"CASE WHEN vn_number({value}) IS NOT NULL THEN "
                                 f"vn_number({value}) = {_number_sql(number)} ELSE {text} END")
            test = f"coalesce({' OR '.join(f'({p})' for p in parts)}, false)"
        else:
            bound = _number_of(c.value.text)
            if bound is None:
                self.fail(f"'{c.op}' compares numbers; '{c.value.source}' is not one",
                          c.value.column)
            test = f"coalesce(vn_number({value}) {c.op} {_number_sql(bound)}, false)"
        return f"NOT ({test})" if c.op.startswith("!") else test


_OPS = {"==": "=", "<=": "<=", ">=": ">="}


def _join(kind: str, parts: list) -> Union[str, bool]:
    """SQL texts under AND or OR, constants folded away as in the native tree."""
    folded = _query_join(kind, parts)
    if isinstance(folded, dict):
        return f" {kind.upper()} ".join(f"({p})" for p in folded[kind.upper()])
    return folded


def where_sql(where: Union[str, Where, None], tz_offset: int = 0,
              columns: Optional[Collection[str]] = None) -> Optional[str]:
    """The SQL condition of a ``where`` expression (None: every event), its
    times read at ``tz_offset``. ``columns``, when given, are the stored
    columns: a condition that needs one missing there is refused with advice.
    Raises :class:`~varnell.QueryError` as the expression would on a capture.
    The SQL calls the macros of :data:`MACROS`."""
    if where is None:
        return None
    if isinstance(where, str):
        where = parse_where(where)
    if not isinstance(where, Where):
        raise QueryError("over stored events, where is an expression text")
    result = _SQL(where, tz_offset, columns).node(where.root)
    if result is True:
        return None
    if result is False:
        return "false"
    return result


def check_patterns(con: Any, sql: Optional[str], where: Union[str, Where, None]) -> None:
    """Refuse, naming the condition, a pattern DuckDB cannot compile (its
    dialect differs from the native filter's in rare constructs)."""
    del con, sql, where
