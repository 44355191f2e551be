"""Sigma correlation rules over their base rules' matches.

The base matches are grouped by capture (or taken together across the
targets) and by the rule's group-by fields, in time order. Within a group a
window of the rule's timespan slides over the matches:

* ``event_count``: the matches in the window, compared with the condition;
* ``value_count``: the distinct values of the condition's field in it;
* ``temporal``: every base rule matched in it, in any order;
* ``temporal_ordered``: the base rules matched in it in the order listed.

A correlation matches at the event that completes a window meeting its
condition; counting then starts afresh after that event, so that one burst
is one match rather than one per event in it.
"""

from __future__ import annotations

from collections import Counter, deque
from typing import Any, Dict, List, Optional, Sequence, Tuple

_CHECK = {"lt": lambda n, c: n < c, "lte": lambda n, c: n <= c, "gt": lambda n, c: n > c,
          "gte": lambda n, c: n >= c, "eq": lambda n, c: n == c, "neq": lambda n, c: n != c}


def field_for(corr: Any, rule: Any, name: str) -> str:
    """The field of ``rule`` a correlation's group-by name stands for: an
    alias maps it per rule (by name or id), else it is the field itself."""
    mapping = corr.aliases.get(name)
    if mapping:
        for key in (rule.name, rule.id):
            if key and key in mapping:
                return mapping[key]
    return name


def correlate_matches(correlations: Sequence[Any], lib: Any, hits: Any, across: str) -> Any:
    """The correlations' matches, as match rows, from every base hit (a
    table with ``_rule``, the event columns and the fields ``_f:NAME``)."""
    import pyarrow as pa

    from . import _empty_matches, _named

    if hits is None or not len(hits):
        return _empty_matches()
    rows = hits.to_pydict()
    n = len(rows["_rule"])
    by_rule: Dict[int, List[int]] = {}
    for j in range(n):
        by_rule.setdefault(rows["_rule"][j], []).append(j)
    times = hits.column("timestamp").cast(pa.int64()).to_pylist()
    chosen: List[Tuple[int, int]] = []   # (correlation number, hit row)
    for ci, corr in enumerate(correlations):
        groups: Dict[Tuple[Any, ...], List[Tuple[int, int, Optional[str]]]] = {}
        for position, base in enumerate(corr.rules):
            rule = lib.rules[base]
            keys = ["_f:" + field_for(corr, rule, g) for g in corr.group_by]
            value_key = "_f:" + field_for(corr, rule, corr.value_field) if corr.value_field else None
            for j in by_rule.get(base, []):
                scope = rows["capture"][j] if across == "capture" else ""
                if across == "capture":
                    scope = (rows["computer"][j], scope)
                group = (scope,) + tuple(_folded(rows.get(k, [None] * n)[j]) for k in keys)
                value = rows.get(value_key, [None] * n)[j] if value_key else None
                groups.setdefault(group, []).append((j, position, value))
        span = int(corr.timespan * 1_000_000_000)
        check = _CHECK[corr.op]
        for members in groups.values():
            members.sort(key=lambda m: (times[m[0]], m[0]))
            for j in _fired(corr, members, times, span, check):
                chosen.append((ci, j))
    if not chosen:
        return _empty_matches()
    picked = hits.take(pa.array([j for _, j in chosen], pa.int64()))
    picked = picked.set_column(picked.schema.get_field_index("_rule"), "_rule",
                               pa.array([ci for ci, _ in chosen], pa.uint32()))
    return _named(picked, correlations)


def _folded(value: Any) -> Any:
    # Sigma compares field values without regard to case.
    return value.lower() if isinstance(value, str) else value


def _fired(corr: Any, members: List[Tuple[int, int, Optional[str]]], times: List[int], span: int,
           check: Any) -> List[int]:
    """The hit rows at which windows of one group meet the condition."""
    out: List[int] = []
    if corr.type in ("event_count", "value_count"):
        window: deque = deque()
        values: Counter = Counter()
        for j, _, value in members:
            now = times[j]
            window.append((now, value))
            if corr.type == "value_count" and value is not None:
                values[_folded(value)] += 1
            while window and now - window[0][0] > span:
                _, old = window.popleft()
                if corr.type == "value_count" and old is not None:
                    values[_folded(old)] -= 1
                    if not values[_folded(old)]:
                        del values[_folded(old)]
            count = len(window) if corr.type == "event_count" else len(values)
            if check(count, corr.count):
                out.append(j)
                window.clear()
                values.clear()
        return out
    want = len(corr.rules)
    if corr.type == "temporal":
        last: Dict[int, int] = {}
        for j, position, _ in members:
            now = times[j]
            last[position] = now
            seen = {p for p, t in last.items() if now - t <= span}
            if check(len(seen), corr.count):
                out.append(j)
                last.clear()
        return out
    # temporal_ordered: start[k], the latest start of a run of rules 0..k.
    start: List[Optional[int]] = [None] * want
    for j, position, _ in members:
        now = times[j]
        if position == 0:
            start[0] = now
        elif start[position - 1] is not None and now - start[position - 1] <= span:
            start[position] = start[position - 1]
        if start[want - 1] is not None and now - start[want - 1] <= span:
            out.append(j)
            start = [None] * want
    return out
