"""The package's layers: every import, at the top of a module or inside a
function, points down; no two modules import each other, however far round."""
import ast
import sys
from pathlib import Path

import pytest

import varnell

PACKAGE = Path(varnell.__file__).parent

# Each layer may import those after it, never those before it.
LAYERS = ["cli", "viewer", "api", "spark", "analysis", "sources", "outputs", "core"]
# Used from anywhere.
BASE = {"errors", "timezones", "stores", "_version", "_memory", "_pml_core", "testing"}


def _module_name(path: Path) -> str:
    parts = list(path.relative_to(PACKAGE).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(["varnell"] + parts)


def _imports(path: Path):
    """The package modules a file imports, wherever the import stands."""
    name = _module_name(path)
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            found.update(a.name for a in node.names if a.name.startswith("varnell"))
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")
                base = base[:len(base) - node.level + 1]
                target = ".".join(base + ([node.module] if node.module else []))
            else:
                target = node.module or ""
            if target.startswith("varnell"):
                found.add(target)
                # "from . import x" names modules too
                found.update(f"{target}.{a.name}" for a in node.names)
    return found


@pytest.fixture(scope="module")
def graph():
    modules = {_module_name(p): p for p in PACKAGE.rglob("*.py")}
    edges = {}
    for name, path in modules.items():
        edges[name] = {m for m in _imports(path) if m in modules and m != name}
    return edges


def _layer(module: str) -> str:
    parts = module.split(".")
    return parts[1] if len(parts) > 1 else ""


def test_no_import_circle(graph):
    # A package imports its own modules to re-export them; that is not a circle.
    def down(a, b):
        return not (b == a.rpartition(".")[0] or a.startswith(b + "."))

    seen, on_path = set(), []

    def visit(node):
        if node in on_path:
            raise AssertionError(" -> ".join(on_path[on_path.index(node):] + [node]))
        if node in seen:
            return
        on_path.append(node)
        for nxt in graph[node]:
            if down(node, nxt):
                visit(nxt)
        on_path.pop()
        seen.add(node)

    for module in graph:
        visit(module)


def test_imports_point_down_the_layers(graph):
    wrong = []
    for module, targets in graph.items():
        layer = _layer(module)
        if layer not in LAYERS:
            continue
        for target in targets:
            other = _layer(target)
            if other in LAYERS and LAYERS.index(other) < LAYERS.index(layer):
                wrong.append(f"{module} imports {target}")
    assert wrong == []


def test_the_native_module_has_one_public_name():
    from varnell import _pml_core

    public = [name for name in vars(_pml_core) if not name.startswith("_")]
    assert public == ["VarnellReaderCore"]


def test_the_readme_schema_is_the_code_schema(monkeypatch):
    """The README's tables are made from varnell.core.schema, which must be
    what the native column builder makes."""
    import importlib.util
    import pyarrow as pa

    from varnell.core import columns, schema

    root = Path(__file__).resolve().parents[1]
    # the tool's module state (the import path among it) is not the suite's
    monkeypatch.setattr(sys, "path", list(sys.path))
    spec = importlib.util.spec_from_file_location("schema_table", root / "tools" / "schema_table.py")
    tool = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tool)
    assert tool.main(["--check"]) == 0, "run python tools/schema_table.py"
    with varnell.open(root / "examples" / "demo.pml") as cap:
        native = cap.schema("all").remove_metadata()
        assert native == schema.events_schema(list(columns.COLUMNS))
        assert cap.processes_table().schema == schema.processes_schema()
        assert cap.modules_table().schema == schema.modules_schema()
    assert pa.types.is_timestamp(schema.processes_schema().field("start_time").type)


@pytest.mark.parametrize("given, kept", [(None, "0"), ("1", "1")])
def test_freed_arrow_memory_is_left_to_the_kernel_unless_the_user_chose(given, kept):
    # The setting only counts if it is made before Arrow loads: importing the
    # package must not load it.
    import os
    import subprocess

    env = {k: v for k, v in os.environ.items() if k != "MIMALLOC_PURGE_DECOMMITS"}
    if given is not None:
        env["MIMALLOC_PURGE_DECOMMITS"] = given
    out = subprocess.run([sys.executable, "-c", "import os, sys, varnell; "
                          "print(os.environ['MIMALLOC_PURGE_DECOMMITS'], 'pyarrow' in sys.modules)"],
                         env=env, capture_output=True, text=True, check=True).stdout.split()
    assert out == [kept, "False"]
