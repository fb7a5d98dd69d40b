"""Every page of the documentation site runs as written.

Per page, in a folder of its own and in page order: each ```sh line runs
(``oxa`` and ``python3`` as the README's tests run them), each ```python block
runs in one namespace with its ``print(...)  # text`` promises checked, and a
```text block right after a ```sh block is what that block's last command
prints. A ```console block holds commands that change the machine or run for
minutes (installs, benchmarks, the site build); those are checked, not run:
each program must exist and accept every option the line gives it.
"""
from __future__ import annotations

import re
import shlex
import subprocess
import sys
from pathlib import Path
from typing import List, Tuple

import pytest

from conftest import child_env
from test_readme import PROMISE, ROOT, command

DOCS = ROOT / "docs"
PAGES = sorted(p for p in DOCS.rglob("*.md") if "hooks" not in p.parts)
FENCE = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```", re.S | re.M)
EXTRAS = re.findall(
    r"^(\w+) = \[", (ROOT / "pyproject.toml").read_text(encoding="utf-8").split("[project.optional-dependencies]")[1].split("\n[")[0], re.M
)


def blocks(page: Path) -> List[Tuple[str, str]]:
    return FENCE.findall(page.read_text(encoding="utf-8"))


def test_the_site_has_its_pages_and_every_block_a_known_kind():
    assert {p.relative_to(DOCS).as_posix() for p in PAGES} >= {
        "index.md", "getting-started.md", "reference/oxa.md", "reference/duziv.md", "troubleshooting.md",
    }
    for page in PAGES:
        for language, _ in blocks(page):
            assert language in ("sh", "python", "text", "console"), f"{page.name}: a ```{language} block"


def _run_sh(line: str, cwd: Path) -> str:
    argv = command(line)
    if argv[1:2] and argv[1].startswith("examples/"):
        argv[1] = str(ROOT / argv[1])
    done = subprocess.run(argv, cwd=cwd, env=child_env(ROOT), capture_output=True, text=True)
    assert done.returncode == 0, f"{line}\n{done.stderr}"
    return done.stdout


@pytest.mark.parametrize("page", [p for p in PAGES if any(k in ("sh", "python") for k, _ in blocks(p))],
                         ids=lambda p: p.relative_to(DOCS).as_posix())
def test_page_runs_as_written(page, tmp_path, monkeypatch, capsys):
    pytest.importorskip("PIL")
    pytest.importorskip("numpy")
    monkeypatch.chdir(tmp_path)
    namespace: dict = {"__name__": "__docs__"}
    printed = None
    for number, (language, body) in enumerate(blocks(page), 1):
        where = f"{page.relative_to(DOCS)} block {number}"
        if language == "sh":
            for line in (l.split("  #")[0].strip() for l in body.splitlines()):
                if line:
                    printed = _run_sh(line, tmp_path)
        elif language == "text":
            assert printed is not None, f"{where}: shown output without a command before it"
            assert printed.rstrip("\n") == body.rstrip("\n"), where
            printed = None
        elif language == "python":
            capsys.readouterr()
            exec(compile(body, where, "exec"), namespace)
            out = capsys.readouterr().out.splitlines()
            assert [line.rstrip() for line in out] == PROMISE.findall(body), where
            printed = None
    check = LEFT_BEHIND.get(page.relative_to(DOCS).as_posix())
    if check is not None:
        check(tmp_path)


def _made_by_the_commands_page(folder: Path) -> None:
    """The grid, indexed and packed-sheet examples did what the text says:
    a cell per palette colour, palette PNGs, a packed hash atlas read back."""
    import json

    import duziv
    from PIL import Image

    demo = folder / "demo"
    assert len(duziv.OxaF().load(str(demo / "cells" / "swatch.oxa")).frames) == 23
    with Image.open(demo / "indexed" / "sample_002.png") as indexed:
        assert indexed.mode == "P" and "transparency" in indexed.info
    assert not (demo / "indexed" / "sample_001.png").exists()  # the shadow frame
    keys = list(json.loads((demo / "packed" / "sample.sheet.json").read_text())["frames"])
    assert keys == [f"walk-{i:02d}" for i in range(10)]
    assert len(duziv.OxaF().load(str(demo / "cells" / "from_packed.oxa")).frames) == 10


# What a page's examples leave behind, where the page says what that is.
LEFT_BEHIND = {"commands.md": _made_by_the_commands_page}


def _check_step(step: str) -> None:
    argv = shlex.split(step.split("  #")[0])
    while argv and re.fullmatch(r"[A-Z_]+=\S*", argv[0]):
        argv = argv[1:]  # an environment setting before the command
    if argv[:3] == ["python3", "-m", "venv"] or argv[0] in (".", "export", "mkdir") or argv[:2] == ["apt-get", "install"]:
        return
    if argv[:4] == ["python3", "-m", "pip", "install"]:
        for target in argv[4:]:
            m = re.fullmatch(r"\.(?:\[([\w,]+)\])?", target)
            if m:
                assert all(extra in EXTRAS for extra in (m.group(1) or "").split(",") if extra), step
            # The project is on no public index: it comes from the checkout, a wheel or the sdist.
            assert not re.match(r"duziv\b", target) or "--no-index" in argv, step
        return
    if argv[0] == "bash":
        assert (ROOT / argv[1]).is_file(), step
        return
    if argv[0] == "cmake":
        project = "".join(p.read_text(encoding="utf-8") for p in ROOT.rglob("CMakeLists.txt") if "build" not in p.parts)
        for setting in re.findall(r"-D(DUZIV_\w+)=", step):
            assert setting in project, f"{step}: {setting} is no setting of the build"
        return
    if argv[0].startswith("build/"):
        # A program the build makes (build/DIR/FOLDER/NAME): its source is FOLDER/NAME.cpp.
        made = Path(argv[0])
        assert (ROOT / Path(*made.parts[2:-1]) / f"{made.name}.cpp").is_file(), step
        return
    if argv[:2] == ["python3", "-m"]:
        assert argv[2] in ("pytest", "build", "mkdocs", "duziv_tools"), step
        return
    assert argv[0] == "python3" and argv[1].endswith(".py"), step
    script = ROOT / argv[1]
    assert script.is_file(), step
    helped = subprocess.run([sys.executable, str(script), "--help"], capture_output=True, text=True, cwd=ROOT)
    assert helped.returncode == 0, helped.stderr
    for option in (a.split("=")[0] for a in argv[2:] if a.startswith("--")):
        assert option in helped.stdout, f"{step}: {option} is not an option of {argv[1]}"


def test_console_commands_name_what_exists():
    steps = [
        step.strip()
        for page in PAGES
        for language, body in blocks(page)
        if language == "console"
        for line in body.replace("\\\n", " ").splitlines()
        if line.strip()
        for step in line.split(" && ")
    ]
    assert steps
    for step in steps:
        _check_step(step)
