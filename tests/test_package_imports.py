"""How the modules of duziv_tools import each other: no module reaches
itself again through its imports, counting those inside functions (an
import moved into a function to dodge a circle still makes one), and the
documented module paths that moved keep their names."""
from __future__ import annotations

import ast
import importlib
from pathlib import Path
from typing import Dict, List, Set

import pytest

PACKAGE = Path(__file__).resolve().parent.parent / "duziv_tools"


def module_names() -> Dict[str, Path]:
    names = {}
    for path in PACKAGE.rglob("*.py"):
        parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
        names[".".join(parts[:-1] if parts[-1] == "__init__" else parts)] = path
    return names


def imported(path: Path, known: Set[str]) -> Set[str]:
    """The package's modules ``path`` imports, anywhere in it but under
    ``if TYPE_CHECKING:`` (read by type checkers only)."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    typing_only = {
        id(inner)
        for node in ast.walk(tree)
        if isinstance(node, ast.If) and "TYPE_CHECKING" in ast.dump(node.test)
        for inner in ast.walk(node)
    }
    found = set()
    for node in ast.walk(tree):
        if id(node) in typing_only:
            continue
        if isinstance(node, ast.Import):
            found |= {a.name for a in node.names if a.name in known}
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            for alias in node.names:
                whole = f"{node.module}.{alias.name}"
                found.add(whole if whole in known else node.module)
    return found & known


def circles(edges: Dict[str, Set[str]]) -> List[List[str]]:
    """The strongly connected groups of more than one module (Tarjan)."""
    index: Dict[str, int] = {}
    low: Dict[str, int] = {}
    stack: List[str] = []
    out: List[List[str]] = []

    def visit(v: str) -> None:
        index[v] = low[v] = len(index)
        stack.append(v)
        for w in sorted(edges[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                out.append(sorted(group))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


def test_no_module_imports_itself_back():
    names = module_names()
    assert {"duziv_tools.cli", "duziv_tools.loading.load", "duziv_tools.importing.plan"} <= set(names)
    edges = {name: imported(path, set(names)) - {name} for name, path in names.items()}
    # The walk sees imports inside functions: the import reads its sources.
    assert "duziv_tools.importing.sources" in edges["duziv_tools.importing.plan"]
    assert circles(edges) == []


def test_a_circle_is_found_where_there_is_one():
    edges = {"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}
    assert circles(edges) == [["a", "b", "c"]]


@pytest.mark.parametrize(
    "old, new, names",
    [
        ("duziv_tools.model", "duziv_tools.loading.load", ["Load", "Failure", "open_animation", "load_pictures"]),
        ("duziv_tools.animation", "duziv_tools.loading.animation", ["Animation", "AnimationFrame"]),
        ("duziv_tools.structure", "duziv_tools.loading.structure", ["info", "info_lines"]),
        ("duziv_tools.formats", "duziv_tools.pictures.registry", ["FORMATS", "Options"]),
        ("duziv_tools.render", "duziv_tools.pictures.render", ["render", "frame_array", "write_gif", "write_pngs"]),
        ("duziv_tools.recolor", "duziv_tools.colors.recolor", ["Recolor", "recolor"]),
        ("duziv_tools.palettes", "duziv_tools.foreign.palettes", ["PaletteError", "read_palette"]),
        ("duziv_tools.files", "duziv_tools.disk.writing", ["write_atomic", "write_bytes"]),
        ("duziv_tools.files", "duziv_tools.disk.paths", ["shown", "is_regular"]),
    ],
)
def test_documented_paths_that_moved_still_import(old, new, names):
    before, after = importlib.import_module(old), importlib.import_module(new)
    for name in names:
        assert getattr(before, name) is getattr(after, name), name
