r"""The ``where`` language: readable filter expressions, turned into the native
filter tree plus, for what the native filter cannot see, a check on the
events it lets through.

Grammar (keywords in any case)::

    expression := or_expr
    or_expr    := and_expr ("or" and_expr)*
    and_expr   := not_expr ("and" not_expr)*
    not_expr   := "not" not_expr | "(" or_expr ")" | condition
    condition  := field operator value
                | field ["not"] "in" "(" value ("," value)* ")"
                | field ["not"] "contains" value
    field      := name | "detail." key
    operator   := "==" | "=" | "!=" | "<=" | ">=" | "<" | ">" | "~" | "!~"
    value      := "double quoted" | 'single quoted' | r"raw" | word

``not`` binds tighter than ``and``, which binds tighter than ``or``. Inside
double quotes a backslash escapes a quote or another backslash and any other
backslash is kept. Single-quoted and ``r"..."`` texts are taken verbatim (a
backslash is the pattern's own; the quote itself is written twice to include
it), so ``path ~ '^C:\\Windows\\System32\\'`` is the regular expression as
written. A word is a run of characters up to a blank, a quote, a parenthesis
or an operator character: ``svchost.exe``, ``4``, ``0.5``, ``C:\Windows``.

What a condition means depends on the field:

* text fields (``process_name``, ``path``, ``operation``, ``result``, ...):
  ``==`` and ``!=`` compare the whole text, ignoring case; ``~`` and ``!~``
  search a regular expression, ignoring case; ``contains`` looks for the text
  itself, ignoring case. ``detail`` as a whole is its JSON object text,
  ``{"Offset": "32768", "Length": "65536"}``.
* numbers (``pid``, ``tid``, ``session``, ``event_index``, ``process_index``,
  ``event_class`` by name or number, ``duration`` in seconds,
  ``authentication_id``): the six comparisons, exactly (``duration > 0.5``,
  ``pid < 100``).
* ``timestamp``: the six comparisons against a date and time,
  ``2024-01-15T10:30:45.1234567``, read at the call's time zone unless it ends
  with ``Z`` or an offset such as ``+02:00``.
* flags (``virtualized``, ``is_64_bit``): ``==`` and ``!=`` with true or false.
* ``detail.KEY`` (``detail.Offset``, ``detail."Desired Access"``): one member
  of the detail, its key in any case. Numbers (``4096``, ``"4096"``,
  ``"0x1000"``, ``"0.5 seconds"``) take the six comparisons as numbers; texts
  take ``==``, ``!=`` (ignoring case), ``~``, ``!~`` and ``contains``. An event
  without the member fails every test but the negated ones.
* ``stacktrace``: ``==`` and ``in`` hold when a frame is at that address;
  ``contains``, ``~`` and ``!~`` look at each frame written as ``0x7ffe...``.

``in`` holds when ``==`` holds for one of the values. ``!=``, ``!~``, ``not in``
and ``not contains`` are the negations of their positive forms.
"""

from __future__ import annotations

import datetime as _dt
import json
import operator
import re
from dataclasses import dataclass
from fractions import Fraction
from math import ceil, floor
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple, Union

from .native import Ticks
from ..errors import QueryError
from .fields import CHECKED_FIELDS, EVENT_CLASSES, canonical_field, field_kind, suggest_field
from ..timezones import TICKS_PER_SECOND, filetime_of_datetime, filetime_of_text

__all__ = ["parse_where", "compile_where", "Where", "Check"]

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
    "event_index": (0, 2**62), "event_class": _U32, "process_index": _U32, "tid": _U32, "pid": _U32,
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
    op: str        # an operator, "in" or "contains"; negated forms are "not" nodes
    value: Any     # a _Token, or a list of them for "in"
    column: int
    key: Optional[str] = None   # the member of a "detail.KEY" condition


@dataclass
class _Node:
    kind: str      # "and", "or", "not"
    children: list


@dataclass
class _Const:
    """A condition already decided: one on the capture an event comes from."""
    value: bool
    children: tuple = ()


#: Fields that name where an event comes from, not the event: the computer and
#: the capture of a source (see :meth:`Where.bound`).
SOURCE_FIELDS = ("computer", "capture")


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
        elif ch in "\"'" or (ch in "rR" and text[i + 1:i + 2] in ("\"", "'")):
            # Single-quoted and r"..." texts are verbatim, so that a regular
            # expression over backslashed paths reads as written.
            raw = ch != '"'
            if ch in "rR":
                i += 1
            quote = text[i]
            out = []
            i += 1
            while True:
                if i >= n:
                    hint = ""
                    # A backslashed quote closed an earlier verbatim text too soon.
                    kind = "'...'" if quote == "'" else 'r"..."'
                    if "\\" + quote in text and (quote == "'" or re.search('[rR]"', text)):
                        hint = (f" ({kind} texts are verbatim, a backslash included: "
                                f"write {quote}{quote} for a {quote} inside one)")
                    raise QueryError("this quoted text is never closed" + hint, start + 1, text)
                c = text[i]
                if c == quote:
                    if raw and text[i + 1:i + 2] == quote:
                        out.append(quote)
                        i += 2
                        continue
                    i += 1
                    break
                if not raw and c == "\\" and i + 1 < n and text[i + 1] in (quote, "\\"):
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

    def condition(self):
        tok = self.take()
        if tok.kind not in ("word", "string") or _is_keyword(tok):
            self.fail(f"expected a field name, 'not' or '(', found {_shown(tok)}", tok)
        canonical, key, written = self.field(tok)
        negate = False
        op = self.take()
        if _is_keyword(op, "not") and self.peek().kind == "word" \
                and self.peek().text.lower() in ("in", "contains"):
            negate, op = True, self.take()
        if op.kind == "word" and op.text.lower() in ("in", "contains"):
            word = op.text.lower()
            value = self.value_list(op) if word == "in" else self.value(op)
            cond = _Cond(canonical, written, word, value, tok.column, key)
            return _Node("not", [cond]) if negate else cond
        if op.kind != "op":
            self.fail(f"expected an operator (==, !=, <, <=, >, >=, ~, !~, in, contains) after "
                      f"'{written}', found {_shown(op)}", op)
        return _Cond(canonical, written, "==" if op.text == "=" else op.text, self.value(op),
                     tok.column, key)

    def field(self, tok: _Token) -> Tuple[str, Optional[str], str]:
        """(canonical name, detail key or None, the field as written)."""
        if tok.text.strip().lower() in SOURCE_FIELDS:
            return tok.text.strip().lower(), None, tok.source
        canonical = canonical_field(tok.text)
        if canonical is not None:
            if field_kind(canonical) is None:
                self.fail(f"field '{tok.text}' cannot be used in a condition", tok)
            return canonical, None, tok.source
        head, dot, key = tok.text.partition(".")
        if dot and canonical_field(head) == "detail":
            after = self.peek()
            if not key and after.kind == "string" and after.column == tok.column + len(tok.source):
                self.take()   # detail."Desired Access"
                key = after.text
                return "detail", key, tok.source + after.source
            if key.strip():
                return "detail", key, tok.source
            self.fail("expected the name of a detail member after 'detail.'", tok)
        self.fail(f"unknown field '{tok.text}'{suggest_field(tok.text)}", tok)

    def value(self, op: _Token) -> _Token:
        value = self.take()
        if value.kind not in ("word", "string") or _is_keyword(value):
            hint = " (quote it to use it as text)" if _is_keyword(value) else ""
            self.fail(f"expected a value after '{op.text}', found {_shown(value)}{hint}", value)
        return value

    def value_list(self, op: _Token) -> List[_Token]:
        """The values of "in (a, b, c)". Commas inside a bare word separate too."""
        opening = self.take()
        if opening.kind != "(":
            self.fail(f"expected '(' and a list of values after '{op.text}', "
                      f"found {_shown(opening)}", opening)
        # The tokens up to ")" as a sequence of values and commas.
        parts: List[_Token] = []
        while True:
            tok = self.take()
            if tok.kind == ")":
                break
            if tok.kind == "string":
                parts.append(tok)
            elif tok.kind == "word":
                pos = 0
                for piece in re.split(r"(,)", tok.text):
                    if piece:
                        kind = "," if piece == "," else "word"
                        parts.append(_Token(kind, piece, tok.column + pos, piece))
                    pos += len(piece)
            else:
                what = "a value" if not parts or parts[-1].kind == "," else "',' or ')'"
                self.fail(f"expected {what} in the list of '{op.text}', found {_shown(tok)}", tok)
        values = parts[0::2]
        for i, part in enumerate(parts):
            if (part.kind == ",") != (i % 2 == 1):
                what = "a value" if i % 2 == 0 else "',' or ')'"
                self.fail(f"expected {what} in the list of '{op.text}', found {_shown(part)}", part)
        if not values or parts[-1].kind == ",":
            self.fail(f"expected a value in the list of '{op.text}'", parts[-1] if parts else opening)
        return values


def _escape_regex(text: str) -> str:
    return "".join("\\" + c if c in _REGEX_SPECIALS else c for c in text)


@dataclass
class Where:
    """A parsed expression: turns into a native filter tree for a time-zone offset,
    and a :class:`Check` for the conditions the native filter cannot test."""

    expression: str
    root: Any   # _Node, _Cond or None

    def plan(self, tz_offset: int = 0) -> Tuple[Any, Optional["Check"]]:
        """(native tree, check or None). The tree selects every matching event
        and, when a check comes with it, perhaps more: the check keeps the
        events that match the whole expression."""
        tr = _Translator(self.expression, tz_offset)
        native = _emit(tr.node(self.root))
        if not tr.tests:
            return native, None
        return native, Check(tr.step(self.root, True), sorted({t.field for t in tr.tests.values()}))

    def tree(self, tz_offset: int = 0) -> Any:
        """The native filter tree (None: every event) with times read at
        ``tz_offset``; refused for an expression that needs a :class:`Check`."""
        native, check = self.plan(tz_offset)
        if check is not None:
            first = next(_checked(self.root))
            raise QueryError(f"'{first.written}' is checked on the events themselves, beyond "
                             "what a native filter tree can say; ask a Capture (find, count, "
                             "events)", first.column, self.expression)
        return native

    def both(self, other: Optional["Where"]) -> "Where":
        """This expression and ``other`` (which must hold too); messages keep
        pointing into this one's text."""
        if other is None or other.root is None:
            return self
        if self.root is None:
            return Where(self.expression, other.root)
        return Where(self.expression, _Node("and", [self.root, other.root]))

    def names_source(self) -> bool:
        """Whether a condition names the computer or capture of an event."""
        return any(c.field in SOURCE_FIELDS for c in _conditions(self.root))

    def bound(self, **values: str) -> "Where":
        """This expression for the events of one capture: conditions on
        ``computer`` and ``capture`` decided by the values given."""
        if not self.names_source():
            return self
        return Where(self.expression, _bind(self.root, values, self.expression))

    def regex_leaves(self, tz_offset: int = 0) -> List[Tuple[list, int]]:
        """Each regular-expression leaf with the column of its condition."""
        tr = _Translator(self.expression, tz_offset)
        tr.node(self.root)
        return tr.regexes


class _Translator:
    """Turns the parsed conditions into native leaves; True and False stand for
    conditions that hold for every event or for none and are folded away.
    A condition the native filter cannot test becomes a :class:`_Test`; the
    native tree keeps what the test implies (its ``narrowing``), or nothing
    where it is negated."""

    def __init__(self, expression: str, tz_offset: int):
        self.expression = expression
        self.tz = tz_offset
        self.regexes: List[Tuple[list, int]] = []
        self.tests: Dict[int, _Test] = {}

    def fail(self, message: str, column: int):
        raise QueryError(message, column, self.expression)

    def node(self, node, positive: bool = True):
        if node is None:
            return True
        if isinstance(node, _Const):
            return node.value
        if isinstance(node, _Cond) and node.field in SOURCE_FIELDS:
            self.fail(f"'{node.written}' names the capture an event comes from: read it "
                      "through a source (varnell.Source, or any command)", node.column)
        if isinstance(node, _Cond):
            test = self.test(node)
            if test is None:
                return self.condition(node)
            return test.narrowing if positive else False
        if node.kind == "not":
            return _negate(self.node(node.children[0], not positive))
        parts = [self.node(child, positive) for child in node.children]
        if node.kind == "and":   # the cheap native conditions first, the narrowings after
            late = [isinstance(child, _Cond) and _is_checked(child) for child in node.children]
            parts = [p for p, _ in sorted(zip(parts, late), key=lambda pair: pair[1])]
        return _join(node.kind, parts)

    def step(self, node, chain: bool):
        """The exact test of ``node`` on an event the native tree let through.
        ``chain``: reached from the root through "and" only, where a part the
        native tree holds exactly needs no second look."""
        if next(_checked(node), None) is None:
            if chain:
                return True
            part = self.node(node)
            return part if isinstance(part, bool) else _Native(_emit(part))
        if isinstance(node, _Cond):
            return self.tests[id(node)]
        if isinstance(node, _Const):
            return node.value
        if node.kind == "not":
            return _Not(self.step(node.children[0], False))
        return _Many(node.kind == "and",
                     [self.step(child, chain and node.kind == "and") for child in node.children])

    def condition(self, c: _Cond):
        if c.op == "in":
            return _join("or", [self.condition(_replace(c, op="==", value=v)) for v in c.value])
        kind = field_kind(c.field)
        if kind == "text":
            return self.text_condition(c)
        if c.op in ("~", "!~", "contains"):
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
                      "use ==, !=, ~, !~, in or contains", c.column)
        if c.op in ("==", "!="):
            pattern = "^" + _escape_regex(c.value.text) + "$"
        elif c.op == "contains":
            pattern = _escape_regex(c.value.text)
        else:
            pattern = c.value.text
        leaf = [c.field, "regex", pattern]
        if c.op in ("~", "!~"):
            self.regexes.append((leaf, c.column))
        return {"NOT": leaf} if c.op.startswith("!") else leaf

    # ---- conditions checked on the events ------------------------------------
    def test(self, c: _Cond) -> Optional["_Test"]:
        if not _is_checked(c):
            return None
        test = self.tests.get(id(c))
        if test is None:
            make = {"process_index": self.index_test, "stacktrace": self.stack_test}
            test = make.get(c.field, self.member_test)(c)
            self.tests[id(c)] = test
        return test

    def index_test(self, c: _Cond) -> "_Test":
        if c.op in ("~", "!~", "contains"):
            self.fail(f"'{c.op}' needs a text field; '{c.written}' holds numbers", c.column)
        values = c.value if c.op == "in" else [c.value]
        op = "==" if c.op == "in" else c.op
        # The exact whole-number reading of the native fields, folded the same way.
        parts = [_integer_condition(c.field, op, self.number(_replace(c, value=v), "int"), int)
                 for v in values]
        ranges = _join("or", parts)
        return _Test(c.field, lambda row: _in_ranges(ranges, row["process_index"]))

    def stack_test(self, c: _Cond) -> "_Test":
        if c.op in ("~", "!~"):
            pattern = self.pattern(c)
            test = _Test(c.field, lambda row: any(pattern(hex(a)) for a in row["stacktrace"]))
        elif c.op == "contains":
            needle = _fold(c.value.text)
            if " " in needle:
                test = _Test(c.field, lambda row: any(needle in hex(a) for a in row["stacktrace"]))
            else:   # frames joined by a blank the needle cannot span: one search per event
                test = _Test(c.field, lambda row: needle in " ".join(map(hex, row["stacktrace"])))
        elif c.op in ("==", "!=", "in"):
            addresses = set()
            for v in (c.value if c.op == "in" else [c.value]):
                number = _number_of(v.text)
                if number is None or number.denominator != 1:
                    self.fail(f"'{c.written}' takes an address such as 0x7ffe0000, not {_shown(v)}",
                              v.column)
                addresses.add(int(number))
            test = _Test(c.field, lambda row: not addresses.isdisjoint(row["stacktrace"]))
        else:
            self.fail(f"'{c.op}' does not apply to '{c.written}'; use ==, in, contains or ~",
                      c.column)
        return _negated(test) if c.op.startswith("!") else test

    def member_test(self, c: _Cond) -> "_Test":
        key = c.key
        folded = _fold(key)

        def member(row):
            detail = row["detail"]
            if key in detail:
                return detail[key]
            return next((v for k, v in detail.items() if _fold(k) == folded), None)

        if c.op in ("~", "!~"):
            pattern = self.pattern(c)
            test = _Test("detail", lambda row: _has(member(row), lambda v: pattern(_text(v))))
        elif c.op == "contains":
            needle = _fold(c.value.text)
            test = _Test("detail", lambda row: _has(member(row), lambda v: needle in _fold(_text(v))))
        elif c.op in ("==", "!=", "in"):
            wanted = [(_number_of(v.text), _fold(v.text)) for v in
                      (c.value if c.op == "in" else [c.value])]

            def equal(v):
                number, text = _number_of(v), None
                for want_number, want_text in wanted:
                    if number is not None and want_number is not None:
                        if number == want_number:
                            return True
                    else:
                        text = _fold(_text(v)) if text is None else text
                        if text == want_text:
                            return True
                return False

            test = _Test("detail", lambda row: _has(member(row), equal))
        else:
            bound = _number_of(c.value.text)
            if bound is None:
                self.fail(f"'{c.op}' compares numbers; {_shown(c.value)} is not one",
                          c.value.column)
            compare = {"<": operator.lt, "<=": operator.le, ">": operator.gt,
                       ">=": operator.ge}[c.op]

            def ordered(v):
                number = _number_of(v)
                return number is not None and compare(number, bound)

            test = _Test("detail", lambda row: _has(member(row), ordered))
        if c.op.startswith("!"):
            return _negated(test)
        test.narrowing = _member_narrowing(c)
        return test

    def pattern(self, c: _Cond) -> Callable[[str], bool]:
        """The search of a pattern in the native filter's own dialect."""
        from .native import Pattern

        try:
            compiled = Pattern(c.value.text)
        except RuntimeError as exc:
            self.fail(str(exc), c.column)

        def search(text: str) -> bool:
            try:
                return compiled.search(text)
            except RuntimeError as exc:   # a match that would run away
                raise QueryError(str(exc), c.column, self.expression) from None

        return search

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

    @staticmethod
    def render(kind: str, value: int):
        """A worked-out value as the native leaf takes it: times as their ticks,
        exactly, never as a text to be read again."""
        if kind in ("timestamp", "duration"):
            return Ticks(value)
        return value


def _negate(part):
    if isinstance(part, bool):
        return not part
    return {"NOT": part}


def _join(kind: str, parts: list):
    """``parts`` under an "and" or "or", constants folded away."""
    absorbing = kind == "or"   # True absorbs an OR, False an AND
    if any(p is absorbing for p in parts):
        return absorbing
    parts = [p for p in parts if not isinstance(p, bool)]
    if not parts:
        return not absorbing
    return parts[0] if len(parts) == 1 else {kind.upper(): parts}


def _replace(c: _Cond, **changes) -> _Cond:
    return _Cond(**{**c.__dict__, **changes})


def _is_checked(c: _Cond) -> bool:
    return c.key is not None or c.field in CHECKED_FIELDS


def _conditions(node) -> Iterator[_Cond]:
    if isinstance(node, _Cond):
        yield node
    elif node is not None:
        for child in node.children:
            yield from _conditions(child)


def _bind(node, values: Dict[str, str], expression: str):
    """``node`` with its conditions on the source fields decided."""
    if isinstance(node, _Cond):
        if node.field not in SOURCE_FIELDS:
            return node
        return _Const(_source_test(node, values.get(node.field, ""), expression))
    if node is None or isinstance(node, _Const):
        return node
    return _Node(node.kind, [_bind(child, values, expression) for child in node.children])


def _source_test(c: _Cond, value: str, expression: str) -> bool:
    """A condition on a source field, as a text condition on an event would be."""
    if c.op in ("<", ">", "<=", ">="):
        raise QueryError(f"'{c.op}' does not apply to the text field '{c.written}'; "
                         "use ==, !=, ~, !~, in or contains", c.column, expression)
    if c.op == "in":
        return any(_fold(value) == _fold(v.text) for v in c.value)
    if c.op in ("==", "!="):
        return (_fold(value) == _fold(c.value.text)) == (c.op == "==")
    if c.op == "contains":
        return _fold(c.value.text) in _fold(value)
    from .native import Pattern

    try:
        found = Pattern(c.value.text).search(value)
    except RuntimeError as exc:
        raise QueryError(str(exc), c.column, expression) from None
    return found == (c.op == "~")


def _checked(node) -> Iterator[_Cond]:
    """The conditions under ``node`` that need a check, left to right."""
    if isinstance(node, _Cond):
        if _is_checked(node):
            yield node
    elif node is not None:
        for child in node.children:
            yield from _checked(child)



_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def _fold(text: str) -> str:
    """ASCII lower case: the case the native filter ignores, and only that."""
    return text.lower() if text.isascii() else text.translate(_ASCII_LOWER)


def _text(value: Any) -> str:
    return value if isinstance(value, str) else json.dumps(value)


def _number_of(value: Any) -> Optional[Union[int, Fraction]]:
    """The number a detail value or a written value stands for: 4096, "4096",
    "0x1000", "0.5", "0.5 seconds"; None for anything else."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return Fraction(value) if value == value and abs(value) != float("inf") else None
    if not isinstance(value, str):
        return None
    text = value.strip()
    if text.isascii() and text.isdigit():
        return int(text)
    if text.endswith(" seconds"):
        text = text[:-8].rstrip()
    if _HEX.fullmatch(text):
        return int(text, 16)
    if _NUMBER.fullmatch(text):
        return Fraction(text)
    return None


def _member_narrowing(c: _Cond) -> Any:
    """A native tree over the detail's JSON text that holds wherever the member
    test ``c`` does: the detail text has '"KEY": ', and for a text compared
    whole or looked for, that text as JSON writes it. The native search
    ignores ASCII case, as _fold does; other texts do not narrow."""
    if not c.key.isascii():
        return True
    parts = [["detail", "regex", _escape_regex(f'"{c.key}": ')]]
    values = c.value if c.op == "in" else [c.value]
    plain = all(v.text.isascii() and v.text.isprintable() for v in values)
    if plain and c.op == "contains":
        parts.append(["detail", "regex", _escape_regex(_json_text(c.value.text))])
    elif plain and c.op in ("==", "in") and all(_number_of(v.text) is None for v in values):
        # Not a number, so only a JSON string can be equal to it.
        texts = [["detail", "regex", _escape_regex(f'"{c.key}": "{_json_text(v.text)}"')]
                 for v in values]
        parts = [_join("or", texts)]
    return _join("and", parts)


def _json_text(text: str) -> str:
    """Printable ASCII as it stands inside a JSON string."""
    return text.replace("\\", "\\\\").replace('"', '\\"')


def _has(value: Any, holds: Callable[[Any], bool]) -> bool:
    return value is not None and holds(value)


def _in_ranges(tree: Any, value: int) -> bool:
    """Whether ``value`` passes a folded tree of whole-number leaves."""
    if isinstance(tree, bool):
        return tree
    if isinstance(tree, dict):
        (key, inner), = tree.items()
        if key == "NOT":
            return not _in_ranges(inner, value)
        return (any if key == "OR" else all)(_in_ranges(part, value) for part in inner)
    _, op, bound = tree
    return value == bound if op == "==" else value <= bound if op == "<=" else value >= bound


# ---- checking events ------------------------------------------------------------

class _Test:
    """One condition checked on an event's values. ``narrowing``: a native
    tree that holds for every event the test passes (True: no narrowing)."""

    def __init__(self, field: str, holds: Callable[[Dict[str, Any]], bool]):
        self.field = field
        self.holds_row = holds
        self.narrowing: Any = True

    def holds(self, index: int, row: Dict[str, Any], native) -> bool:
        return self.holds_row(row)


def _negated(test: _Test) -> _Test:
    return _Test(test.field, lambda row: not test.holds_row(row))


class _Native:
    """A part of the expression the native filter answers exactly."""

    def __init__(self, tree: Any):
        self.tree = tree

    def holds(self, index: int, row: Dict[str, Any], native) -> bool:
        return index in native(self.tree)


class _Not:
    def __init__(self, inner):
        self.inner = inner

    def holds(self, index: int, row: Dict[str, Any], native) -> bool:
        return not _holds(self.inner, index, row, native)


class _Many:
    def __init__(self, every: bool, parts: list):
        self.every = every
        # Native parts first: they cost a set look-up.
        self.parts = sorted(parts, key=lambda p: isinstance(p, _Test))

    def holds(self, index: int, row: Dict[str, Any], native) -> bool:
        if self.every:
            return all(_holds(p, index, row, native) for p in self.parts)
        return any(_holds(p, index, row, native) for p in self.parts)


def _holds(step: Any, index: int, row: Dict[str, Any], native) -> bool:
    return step if isinstance(step, bool) else step.holds(index, row, native)


class Check:
    """What an expression asks beyond the native filter: :meth:`select` keeps,
    of the events a window's native tree let through, those that match."""

    def __init__(self, root: Any, fields: List[str]):
        self.root = root
        #: The fields the check reads from each candidate event.
        self.fields = fields

    def select(self, candidates: List[int], native: Callable[[Any], List[int]],
               read: Callable[[List[int], List[str]], List[Dict[str, Any]]],
               batch_size: int = 4096) -> List[int]:
        """The candidates that match. ``native(tree)`` gives the window's events
        that match a native tree, ``read(indices, fields)`` their values; both
        are called on the window only, and the candidates read in batches."""
        answers: Dict[int, set] = {}

        def matching(tree: Any) -> set:
            key = id(tree)
            if key not in answers:
                answers[key] = set(native(tree))
            return answers[key]

        out: List[int] = []
        for start in range(0, len(candidates), batch_size):
            chunk = candidates[start:start + batch_size]
            rows = read(chunk, self.fields)
            out.extend(i for i, row in zip(chunk, rows) if _holds(self.root, i, row, matching))
        return out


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
    """A copy of a native tree with ``datetime`` values turned into their ticks."""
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
        return [tree[0], tree[1], Ticks(filetime_of_datetime(tree[2], tz_offset))]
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
