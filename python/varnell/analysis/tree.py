"""The process tree: each process under its parent by process index."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Dict, List, Sequence

from ..core.capture import Process

__all__ = ["Node", "process_forest"]


@dataclass
class Node:
    process: Process
    children: List["Node"] = field(default_factory=list)


def process_forest(processes: Sequence[Process]) -> List[Node]:
    """The roots of the process forest, in table order, children in table
    order. A process whose parent is not in the table is a root. A hostile
    table may link parents in a loop: whatever no root reaches hangs from
    where the loop is entered, so every process appears exactly once."""
    by_index = {p.process_index: p for p in processes}
    children: Dict[int, List[Process]] = {}
    roots: List[Process] = []
    for p in processes:
        parent = p.parent_process_index
        if parent in by_index and parent != p.process_index:
            children.setdefault(parent, []).append(p)
        else:
            roots.append(p)
    seen = set()
    forest: List[Node] = []
    rooted = {r.process_index for r in roots}
    for top in roots + [p for p in processes if p.process_index not in rooted]:
        if top.process_index in seen:
            continue
        seen.add(top.process_index)
        root = Node(top)
        forest.append(root)
        pending = [root]  # no recursion: a chain may be as deep as the table is long
        while pending:
            node = pending.pop()
            for kid in children.get(node.process.process_index, []):
                if kid.process_index not in seen:
                    seen.add(kid.process_index)
                    node.children.append(Node(kid))
            pending.extend(node.children)
    return forest
