"""Pages written from the code itself, so the reference cannot drift from it.

A page asks for a generated part with a line of its own:

- ``<!-- oxa-reference -->``: every ``oxa`` command from the parsers the
  command line builds, nested commands and mutually exclusive options included;
- ``<!-- python-reference: MODULE[:NAME,...] -->``: the classes and functions
  of MODULE (or the NAMEs given) with their signatures and docstrings, as the
  module exposes them;
- ``<!-- include: FILE -->``: a file of the checkout (the changelog), its first
  heading dropped.
"""
from __future__ import annotations

import argparse
import ast
import html
import importlib
import inspect
import re
from pathlib import Path
from typing import Any, Iterator, List, Optional, Tuple

ROOT = Path(__file__).resolve().parents[2]
MARKER = re.compile(r"^<!-- (oxa-reference|python-reference|include)(?::\s*(\S+))? -->$", re.M)


def on_page_markdown(markdown: str, page: Any, config: Any, files: Any) -> str:
    return MARKER.sub(lambda m: _generated(m.group(1), m.group(2) or ""), markdown)


def _generated(kind: str, what: str) -> str:
    if kind == "oxa-reference":
        return oxa_reference()
    if kind == "python-reference":
        module, _, names = what.partition(":")
        return python_reference(module, [n for n in names.split(",") if n])
    text = (ROOT / what).read_text(encoding="utf-8")
    return re.sub(r"\A# .*\n", "", text)


# -- the command line ------------------------------------------------------


def _commands(parser: argparse.ArgumentParser, name: str) -> Iterator[Tuple[str, argparse.ArgumentParser]]:
    nested = [a for a in parser._actions if isinstance(a, argparse._SubParsersAction)]
    if not nested:
        yield name, parser
        return
    for action in nested:
        seen = set()
        for sub_name, sub in action.choices.items():
            if id(sub) not in seen:  # an alias names a parser already shown
                seen.add(id(sub))
                yield from _commands(sub, f"{name} {sub_name}")


def _text(value: str) -> str:
    return html.escape(" ".join(value.split()), quote=False).replace("|", "\\|")


def _option_row(action: argparse.Action, exclusive: dict) -> str:
    if action.option_strings:
        names = ", ".join(f"`{o}`" for o in action.option_strings)
        if action.nargs != 0:
            metavar = action.metavar or action.dest.upper()
            names += f" `{metavar}`"
    else:
        names = f"`{action.metavar or action.dest}`"
    described = (action.help or "") % {"default": action.default, "prog": "oxa"} if action.help else ""
    extra = []
    if action.choices and not isinstance(action, argparse._SubParsersAction):
        extra.append("one of " + ", ".join(f"`{c}`" for c in action.choices))
    if action in exclusive:
        extra.append("not with " + ", ".join(f"`{o}`" for o in exclusive[action]))
    return f"| {names} | {_text(' '.join([described] + [e + '.' for e in extra]).strip())} |"


def _exclusive(parser: argparse.ArgumentParser) -> dict:
    others: dict = {}
    for group in parser._mutually_exclusive_groups:
        for action in group._group_actions:
            others[action] = [a.option_strings[0] for a in group._group_actions if a is not action]
    return others


def oxa_reference() -> str:
    from duziv_tools.cli import build_parser

    root = build_parser()
    out: List[str] = [_text(root.description or "").replace("\\|", "|"), ""]
    for name, parser in _commands(root, "oxa"):
        usage = " ".join(parser.format_usage().split()[1:])
        out += [f"## {name}", "", f"`{usage}`", ""]
        if parser.description:
            out += [html.escape(parser.description.strip(), quote=False), ""]
        exclusive = _exclusive(parser)
        rows = [_option_row(a, exclusive) for a in parser._actions if not isinstance(a, argparse._HelpAction)]
        out += ["| Argument | Meaning |", "| --- | --- |", *rows, ""]
        if parser.epilog:
            lines = parser.epilog.strip().splitlines()
            if lines and lines[0].strip() == "examples:":
                out += ["Examples:", ""]
                out += [f"- `{line.strip()}`" for line in lines[1:] if line.strip()]
                out += [""]
    return "\n".join(out)


# -- Python ----------------------------------------------------------------


def _rest(text: str) -> str:
    """A docstring as Markdown: its ``code`` spans made single."""
    return html.escape(re.sub(r"``(.+?)``", r"`\1`", text), quote=False)


def _arguments(args: ast.arguments) -> str:
    text = ast.unparse(args)
    return re.sub(r"^(self|cls)(, )?", "", text)


def _function(node: ast.FunctionDef) -> str:
    returns = f" -> {ast.unparse(node.returns)}" if node.returns else ""
    return f"{node.name}({_arguments(node.args)}){returns}"


def _decorators(node: ast.FunctionDef) -> List[str]:
    return [ast.unparse(d) for d in node.decorator_list]


def _entry(signature: str, doc: Optional[str]) -> List[str]:
    out = [f"- `{signature}`"]
    if doc:
        out += ["", *("    " + line if line else "" for line in _rest(inspect.cleandoc(doc)).splitlines()), ""]
    return out


def _stub_class(module: str, node: ast.ClassDef) -> List[str]:
    out = [f"### `{module}.{node.name}`", "", _rest(inspect.cleandoc(ast.get_docstring(node) or "")), ""]
    writable = {d.split(".")[0] for item in node.body if isinstance(item, ast.FunctionDef) for d in _decorators(item) if d.endswith(".setter")}
    for item in node.body:
        if not isinstance(item, ast.FunctionDef):
            continue
        decorators = _decorators(item)
        doc = ast.get_docstring(item)
        if any(d.endswith(".setter") for d in decorators):
            continue
        if item.name.startswith("_") and item.name not in ("__init__", "__len__", "__getitem__", "__iter__"):
            continue
        if "property" in decorators:
            kind = "read and write" if item.name in writable else "read-only"
            out += _entry(f"{item.name}: {ast.unparse(item.returns)}  ({kind})", doc)
        else:
            out += _entry(_function(item), doc)
    return out + [""]


def _from_stub(module: str, stub: Path, names: List[str]) -> List[str]:
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    out = [_rest(inspect.cleandoc(ast.get_docstring(tree) or "")), ""] if not names else []
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_") and (not names or node.name in names):
            out += _stub_class(module, node)
        elif isinstance(node, ast.FunctionDef) and not node.name.startswith("_") and (not names or node.name in names):
            out += [f"### `{module}.{node.name}`", "", *_entry(_function(node), ast.get_docstring(node)), ""]
    return out


def _live(obj: Any, name: str) -> List[str]:
    try:
        signature = name + str(inspect.signature(obj))
    except (TypeError, ValueError):
        signature = name
    signature = re.sub(r"\((self|cls)(, )?", "(", signature.replace("'", ""))
    return _entry(signature, inspect.getdoc(obj))


def _from_module(module_name: str, names: List[str]) -> List[str]:
    module = importlib.import_module(module_name)
    out: List[str] = []
    for name in names or getattr(module, "__all__", []):
        obj = getattr(module, name)
        if not inspect.isclass(obj):
            out += [f"### `{module_name}.{name}`", "", *_live(obj, name), ""]
            continue
        out += [f"### `{module_name}.{name}`", "", _rest(inspect.getdoc(obj) or ""), ""]
        for member, value in vars(obj).items():
            if member.startswith("_") and member != "__init__":
                continue
            if member == "__init__" and not value.__doc__:
                continue  # made by the class's own constructors, described above
            if isinstance(value, property):
                out += _entry(f"{member}  (property)", inspect.getdoc(value))
            elif isinstance(value, (staticmethod, classmethod)):
                out += _live(value.__func__, member)
            elif inspect.isfunction(value):
                out += _live(value, member)
        out += [""]
    return out


def python_reference(module_name: str, names: List[str]) -> str:
    """From the module's stub where it has one (a compiled module states its
    signatures there, checked against it by stubtest), else from the module."""
    stub = ROOT / "stubs" / f"{module_name}-stubs" / "__init__.pyi"
    lines = _from_stub(module_name, stub, names) if stub.is_file() else _from_module(module_name, names)
    return "\n".join(lines)
