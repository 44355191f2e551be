"""The ``where`` language: readable filter expressions, turned into the native
filter tree.

Grammar (keywords in any case)::

    expression := or_expr
    or_expr    := and_expr ("or" and_expr)*
    and_expr   := not_expr ("and" not_expr)*
    not_expr   := "not" not_expr | "(" or_expr ")" | condition
    condition  := field operator value
    operator   := "==" | "=" | "!=" | "<=" | ">=" | "<" | ">" | "~" | "!~"
    value      := "double quoted" | 'single quoted' | word

``not`` binds tighter than ``and``, which binds tighter than ``or``. Inside
quotes a backslash escapes a quote or another backslash; any other backslash
is kept as it is, so Windows paths and regular expressions need no doubling.
A word is a run of characters up to a blank, a quote, a parenthesis or an
operator character: ``svchost.exe``, ``4``, ``0.5``, ``C:\\Windows``.

What a condition means depends on the field:

* text fields (``process_name``, ``path``, ``operation``, ``result``, ...):
  ``==`` and ``!=`` compare the whole text, ignoring case; ``~`` and ``!~``
  search a regular expression, ignoring case.
* numbers (``pid``, ``tid``, ``session``, ``event_index``, ``event_class``
  by name or number, ``duration`` in seconds, ``authentication_id``):
  the six comparisons, exactly (``duration > 0.5``, ``pid < 100``).
* ``timestamp``: the six comparisons against a date and time,
  ``2024-01-15T10:30:45.1234567``, read at the call's time zone unless it ends
  with ``Z`` or an offset such as ``+02:00``.
* flags (``virtualized``, ``is_64_bit``): ``==`` and ``!=`` with true or false.
"""

from __future__ import annotations

import datetime as _dt
import re
from dataclasses import dataclass
from fractions import Fraction
from math import ceil, floor
from typing import Any, List, Optional, Tuple, Union

from .errors import QueryError
from .fields import EVENT_CLASSES, canonical_field, field_kind, suggest_field
from .timezones import TICKS_PER_SECOND, filetime_of_datetime, filetime_of_text, format_filetime

__all__ = ["parse_where", "compile_where", "Where"]

#: Nesting deeper than this is refused: the native reader recurses per level.
MAX_DEPTH = 100

_OPERATORS = ("==", "!=", "<=", ">=", "!~", "=", "<", ">", "~")
_OPERATOR_CHARS = "=!<>~"
_KEYWORDS = ("and", "or", "not")

# Always true / always false leaves. Every event index is >= 0; the false leaf
# is a NOT so that the native range narrowing never sees it.
_TRUE_LEAF = ["event_index", ">=", 0]
_FALSE_LEAF = {"NOT": ["event_index", ">=", 0]}

# Ranges of the values each numeric field can hold; a bound past them folds the
# condition to always true or always false instead of asking the native reader
# to compare numbers it would wrap.
_U32 = (0, 2**32 - 1)
_DOMAINS = {
    "event_index": (0, 2**62), "event_class": _U32, "tid": _U32, "pid": _U32,
    "parent_pid": _U32, "session": _U32, "authentication_id": (0, 2**64 - 1),
    # Beyond about three years a double no longer holds a duration to the tick.
    "duration": (0, 10**15),
    "timestamp": (1, 2650467743999999999),  # 9999-12-30
}

_NUMBER = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?")
_HEX = re.compile(r"0[xX][0-9a-fA-F]+")
_AUTH = re.compile(r"([0-9a-fA-F]{1,8}):([0-9a-fA-F]{1,8})")
# The syntax characters of the native regular expressions.
_REGEX_SPECIALS = frozenset("\\^$.|?*+()[]{}")


@dataclass
class _Token:
    kind: str      # "(", ")", "op", "string", "word", "end"
    text: str      # the value (strings unescaped), or the operator
    column: int    # 1-based
    source: str    # as written, for messages


@dataclass
class _Cond:
    field: str     # canonical name
    written: str   # the field as written
    op: str
    value: _Token
    column: int


@dataclass
class _Node:
    kind: str      # "and", "or", "not"
    children: list


def _tokenize(text: str) -> List[_Token]:
    tokens: List[_Token] = []
    i, n = 0, len(text)
    while i < n:
        ch = text[i]
        if ch.isspace():
            i += 1
            continue
        start = i
        if ch in "()":
            tokens.append(_Token(ch, ch, i + 1, ch))
            i += 1
        elif ch in _OPERATOR_CHARS:
            op = next((o for o in _OPERATORS if text.startswith(o, i)), None)
            if op is None:
                raise QueryError(f"unexpected '{ch}': did you mean '!=' or '!~'?", i + 1, text)
            tokens.append(_Token("op", op, i + 1, op))
            i += len(op)
        elif ch in "\"'":
            out = []
            i += 1
            while True:
                if i >= n:
                    raise QueryError("this quoted text is never closed", start + 1, text)
                c = text[i]
                if c == ch:
                    i += 1
                    break
                if c == "\\" and i + 1 < n and text[i + 1] in (ch, "\\"):
                    out.append(text[i + 1])
                    i += 2
                    continue
                out.append(c)
                i += 1
            tokens.append(_Token("string", "".join(out), start + 1, text[start:i]))
        else:
            while i < n and not text[i].isspace() and text[i] not in "()\"'" + _OPERATOR_CHARS:
                i += 1
            word = text[start:i]
            tokens.append(_Token("word", word, start + 1, word))
    tokens.append(_Token("end", "", n + 1, "end of expression"))
    return tokens


def _shown(tok: _Token) -> str:
    return tok.source if tok.kind == "end" else f"'{tok.source}'"


def _is_keyword(tok: _Token, word: Optional[str] = None) -> bool:
    if tok.kind != "word":
        return False
    lower = tok.text.lower()
    return lower == word if word else lower in _KEYWORDS


class _Parser:
    def __init__(self, text: str):
        self.text = text
        self.tokens = _tokenize(text)
        self.pos = 0
        self.depth = 0

    def peek(self) -> _Token:
        return self.tokens[self.pos]

    def take(self) -> _Token:
        tok = self.tokens[self.pos]
        self.pos += 1
        return tok

    def fail(self, message: str, tok: _Token):
        raise QueryError(message, tok.column, self.text)

    def parse(self):
        if self.peek().kind == "end":
            return None
        node = self.or_expr()
        tok = self.peek()
        if tok.kind != "end":
            if tok.kind == ")":
                self.fail("unexpected ')': no '(' is open here", tok)
            self.fail(f"expected 'and', 'or' or the end of the expression, found {_shown(tok)}", tok)
        return node

    def _chain(self, word: str, operand):
        first = operand()
        items = [first]
        while _is_keyword(self.peek(), word):
            self.take()
            items.append(operand())
        return items[0] if len(items) == 1 else _Node(word, items)

    def or_expr(self):
        return self._chain("or", self.and_expr)

    def and_expr(self):
        return self._chain("and", self.not_expr)

    def not_expr(self):
        tok = self.peek()
        self.depth += 1
        if self.depth > MAX_DEPTH:
            self.fail(f"the expression nests more than {MAX_DEPTH} levels deep", tok)
        try:
            if _is_keyword(tok, "not"):
                self.take()
                return _Node("not", [self.not_expr()])
            if tok.kind == "(":
                self.take()
                inner = self.or_expr()
                close = self.peek()
                if close.kind != ")":
                    what = "'and', 'or' or ')'"
                    self.fail(f"expected {what} to close the '(' at column {tok.column}, "
                              f"found {_shown(close)}", close)
                self.take()
                return inner
            return self.condition()
        finally:
            self.depth -= 1

    def condition(self) -> _Cond:
        tok = self.take()
        if tok.kind not in ("word", "string") or _is_keyword(tok):
            self.fail(f"expected a field name, 'not' or '(', found {_shown(tok)}", tok)
        canonical = canonical_field(tok.text)
        if canonical is None:
            self.fail(f"unknown field '{tok.text}'{suggest_field(tok.text)}", tok)
        if field_kind(canonical) is None:
            self.fail(f"field '{tok.text}' cannot be used in a condition", tok)
        op = self.take()
        if op.kind != "op":
            self.fail(f"expected an operator (==, !=, <, <=, >, >=, ~, !~) after '{tok.source}', "
                      f"found {_shown(op)}", op)
        value = self.take()
        if value.kind not in ("word", "string") or _is_keyword(value):
            hint = " (quote it to use it as text)" if _is_keyword(value) else ""
            self.fail(f"expected a value after '{op.text}', found {_shown(value)}{hint}", value)
        return _Cond(canonical, tok.source, "==" if op.text == "=" else op.text, value, tok.column)


def _escape_regex(text: str) -> str:
    return "".join("\\" + c if c in _REGEX_SPECIALS else c for c in text)


@dataclass
class Where:
    """A parsed expression: turns into a native filter tree for a time-zone offset."""

    expression: str
    root: Any   # _Node, _Cond or None

    def tree(self, tz_offset: int = 0) -> Any:
        """The native filter tree (None: every event) with times read at ``tz_offset``."""
        return _emit(_Translator(self.expression, tz_offset).node(self.root))

    def regex_leaves(self, tz_offset: int = 0) -> List[Tuple[list, int]]:
        """Each regular-expression leaf with the column of its condition."""
        tr = _Translator(self.expression, tz_offset)
        tr.node(self.root)
        return tr.regexes


class _Translator:
    """Turns the parsed conditions into native leaves; True and False stand for
    conditions that hold for every event or for none and are folded away."""

    def __init__(self, expression: str, tz_offset: int):
        self.expression = expression
        self.tz = tz_offset
        self.regexes: List[Tuple[list, int]] = []

    def fail(self, message: str, column: int):
        raise QueryError(message, column, self.expression)

    def node(self, node):
        if node is None:
            return True
        if isinstance(node, _Cond):
            return self.condition(node)
        parts = [self.node(child) for child in node.children]
        if node.kind == "not":
            return _negate(parts[0])
        absorbing = node.kind == "or"   # True absorbs an OR, False an AND
        if any(p is absorbing for p in parts):
            return absorbing
        parts = [p for p in parts if not isinstance(p, bool)]
        if not parts:
            return not absorbing
        return parts[0] if len(parts) == 1 else {node.kind.upper(): parts}

    def condition(self, c: _Cond):
        kind = field_kind(c.field)
        if kind == "text":
            return self.text_condition(c)
        if c.op in ("~", "!~"):
            self.fail(f"'{c.op}' needs a text field; '{c.written}' holds "
                      f"{'a time' if kind == 'timestamp' else 'a flag' if kind == 'flag' else 'numbers'}",
                      c.column)
        if kind == "flag":
            return self.flag_condition(c)
        value = self.number(c, kind)
        if kind == "duration":
            value *= TICKS_PER_SECOND
        return _integer_condition(c.field, c.op, value, lambda v: self.render(kind, v))

    def text_condition(self, c: _Cond):
        if c.op in ("<", ">", "<=", ">="):
            self.fail(f"'{c.op}' does not apply to the text field '{c.written}'; "
                      "use ==, !=, ~ or !~", c.column)
        if c.op in ("==", "!="):
            pattern = "^" + _escape_regex(c.value.text) + "$"
        else:
            pattern = c.value.text
        leaf = [c.field, "regex", pattern]
        if c.op in ("~", "!~"):
            self.regexes.append((leaf, c.column))
        return {"NOT": leaf} if c.op.startswith("!") else leaf

    def flag_condition(self, c: _Cond):
        if c.op not in ("==", "!="):
            self.fail(f"'{c.op}' does not apply to the flag '{c.written}'; use == or !=", c.column)
        word = c.value.text.strip().lower()
        if word not in ("true", "false", "1", "0"):
            self.fail(f"'{c.written}' is true or false, not {_shown(c.value)}", c.value.column)
        # != is a NOT: a process can be neither virtualized nor not ("n/a").
        leaf = [c.field, "==", word in ("true", "1")]
        return leaf if c.op == "==" else {"NOT": leaf}

    def number(self, c: _Cond, kind: str) -> Fraction:
        text = c.value.text.strip()
        if kind == "timestamp":
            try:
                return filetime_of_text(text, self.tz)
            except ValueError as exc:
                self.fail(str(exc), c.value.column)
        if kind == "class" and text.lower() in EVENT_CLASSES:
            return Fraction(EVENT_CLASSES[text.lower()])
        if kind == "auth":
            match = _AUTH.fullmatch(text)
            if match:
                return Fraction((int(match.group(1), 16) << 32) | int(match.group(2), 16))
        if _HEX.fullmatch(text) and kind != "duration":
            return Fraction(int(text, 16))
        if _NUMBER.fullmatch(text):
            return Fraction(text)
        expected = {"class": "an event class (Process, Registry, File System, Profiling, "
                             "Network) or a number",
                    "duration": "a number of seconds",
                    "auth": "an authentication id such as 00000000:000003e7 or a number"}
        self.fail(f"'{c.written}' takes {expected.get(kind, 'a whole number')}, "
                  f"not {_shown(c.value)}", c.value.column)

    def render(self, kind: str, value: int):
        if kind == "timestamp":
            return format_filetime(value, self.tz)
        if kind == "duration":
            # Seconds as text: the native reader multiplies a double by 10^7 and
            # truncates, which can lose a tick; a trailing 5 (half a tick) keeps it.
            return f"{value // TICKS_PER_SECOND}.{value % TICKS_PER_SECOND:07d}5"
        if kind == "auth":
            return f"0x{value:x}"
        return value


def _negate(part):
    if isinstance(part, bool):
        return not part
    return {"NOT": part}


def _integer_condition(field: str, op: str, value: Fraction, render):
    """Leaves for ``field op value`` over a field of whole numbers, exactly:
    ``x < 5`` is ``x <= 4`` and ``x > 0.5`` is ``x >= 1``."""
    lo, hi = _DOMAINS[field]
    if op in ("==", "!="):
        hit = value.denominator == 1 and lo <= value <= hi
        if not hit:
            return op == "!="
        leaf = [field, "==", render(int(value))]
        return leaf if op == "==" else {"NOT": leaf}
    if op in ("<", "<="):
        bound = ceil(value) - 1 if op == "<" else floor(value)
        if bound < lo:
            return False
        return True if bound >= hi else [field, "<=", render(bound)]
    bound = floor(value) + 1 if op == ">" else ceil(value)
    if bound > hi:
        return False
    return True if bound <= lo else [field, ">=", render(bound)]


def _emit(part):
    if part is True:
        return None
    if part is False:
        return _FALSE_LEAF
    return part


def parse_where(expression: str) -> Where:
    """Parse a ``where`` expression; raises :class:`QueryError` naming the column."""
    if not isinstance(expression, str):
        raise QueryError(f"a where expression is a text, not {type(expression).__name__}")
    return Where(expression, _Parser(expression).parse())


def _native_tree(tree: Any, tz_offset: int, depth: int = 0) -> Any:
    """A copy of a native tree with ``datetime`` values turned into time texts."""
    if depth > MAX_DEPTH:
        raise QueryError(f"the filter tree nests more than {MAX_DEPTH} levels deep")
    if isinstance(tree, dict):
        out = {}
        for key, value in tree.items():
            if isinstance(value, list) and str(key).upper() in ("AND", "OR"):
                out[key] = [_native_tree(child, tz_offset, depth + 1) for child in value]
            else:
                out[key] = _native_tree(value, tz_offset, depth + 1)
        return out
    if isinstance(tree, (list, tuple)) and len(tree) == 3 and isinstance(tree[2], _dt.datetime):
        ticks = filetime_of_datetime(tree[2], tz_offset)
        return [tree[0], tree[1], format_filetime(ticks, tz_offset)]
    return tree


WhereLike = Union[str, Where, dict, list, tuple, None]


def compile_where(where: WhereLike, tz_offset: int = 0) -> Any:
    """The native filter tree for ``where``: an expression text, a parsed
    :class:`Where`, a native tree (dicts and lists; ``datetime`` values
    allowed in timestamp leaves) or None (every event)."""
    if where is None:
        return None
    if isinstance(where, str):
        where = parse_where(where)
    if isinstance(where, Where):
        return where.tree(tz_offset)
    if isinstance(where, (dict, list, tuple)):
        return _native_tree(where, tz_offset)
    raise QueryError(f"where must be an expression text or a filter tree, "
                     f"not {type(where).__name__}")
