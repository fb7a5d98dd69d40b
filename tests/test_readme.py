"""The README runs as written, and says what the module does.

Every ```sh line and ```python block of the README runs, in order (the
python blocks in one namespace), in a folder holding the sample its first
line makes; a line `print(...)  # text` promises that the print writes
exactly `text`. The rest of the manual is the site under docs/, whose pages
tests/test_docs.py runs the same way.
"""
from __future__ import annotations

import importlib.metadata
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

import duziv
from conftest import child_env

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")
FENCE = re.compile(r"^```(\w+)\n(.*?)^```", re.S | re.M)
PROMISE = re.compile(r"^\s*print\(.*\)\s+# (.*)$", re.M)


def blocks(language: str) -> list[str]:
    return [body for lang, body in FENCE.findall(README) if lang == language]


def command(line: str) -> list[str]:
    """A README command line as the tests run it: python3 is this
    interpreter, oxa is this interpreter's duziv_tools."""
    argv = shlex.split(line)
    if argv[0] == "python3":
        return [sys.executable, *argv[1:]]
    assert argv[0] == "oxa", line
    return [sys.executable, "-m", "duziv_tools", *argv[1:]]


def test_examples_run_and_print_what_they_say(tmp_path, monkeypatch, capsys):
    pytest.importorskip("PIL")
    pytest.importorskip("numpy")
    commands = [line.split("  #")[0].strip() for block in blocks("sh") for line in block.splitlines() if line.strip()]
    assert commands[0] == "python3 examples/make_sample.py --out demo", "the examples make their sample first"
    for line in commands:
        argv = command(line)
        if argv[1:2] == ["examples/make_sample.py"]:
            argv[1] = str(ROOT / argv[1])
        subprocess.run(argv, cwd=tmp_path, check=True, env=child_env(ROOT))

    monkeypatch.chdir(tmp_path)
    namespace: dict[str, object] = {"__name__": "__readme__"}
    python = blocks("python")
    assert len(python) == 2, "the library and Pillow"
    for number, code in enumerate(python, 1):
        capsys.readouterr()
        exec(compile(code, f"README.md python block {number}", "exec"), namespace)
        printed = capsys.readouterr().out.splitlines()
        assert [line.rstrip() for line in printed] == PROMISE.findall(code), f"python block {number}"
    for made in ("moved.oxa", "from_pillow.oxa", "from_gif.oxa", "night/sample.oxa", "pictures/sample.sheet.json"):
        assert (tmp_path / "demo" / made).is_file(), made


def test_readme_fits_on_two_screens_and_links_to_pages_that_exist():
    assert len(README.splitlines()) <= 250
    for target in re.findall(r"\]\(((?:docs/|CHANGELOG)[^)#]*)", README):
        assert (ROOT / target).is_file(), target


SET_UP = 'python3 -m venv .venv && . .venv/bin/activate && python3 -m pip install ".[cli]"'
MAIN_JOB = (
    SET_UP + " && python3 examples/make_sample.py --out out"
    " && oxa render out/sample.oxa -o out --format png,gif && oxa preview out/sample.oxa -o out/sample.html"
)


def test_two_commands_are_the_main_job_and_the_test_run():
    section = README.split("## Two commands", 1)[1].split("\n## ", 1)[0]
    commands = [line.strip() for line in section.splitlines() if line.startswith("    ")]
    assert commands == [MAIN_JOB, "bash scripts/test.sh"]


def test_main_job_leaves_what_the_readme_says(tmp_path):
    """The main job after its set-up steps, in a folder of its own: PNGs of
    every frame, a GIF of the scene and the preview page."""
    pytest.importorskip("PIL")
    pytest.importorskip("numpy")
    set_up = len(SET_UP.split(" && "))
    for step in MAIN_JOB.split(" && ")[set_up:]:
        argv = command(step)
        if argv[1:2] == ["examples/make_sample.py"]:
            argv[1] = str(ROOT / argv[1])
        subprocess.run(argv, cwd=tmp_path, check=True, env=child_env(ROOT), capture_output=True)
    out = tmp_path / "out"
    assert sorted(p.name for p in out.glob("sample_*.png")) == [f"sample_{i:03d}.png" for i in range(10)]
    from PIL import Image

    with Image.open(out / "sample.gif") as gif:
        assert (gif.n_frames, gif.size) == (8, (96, 64))
    page = (out / "sample.html").read_text(encoding="utf-8")
    assert page.count("data:image/png;base64,") == 11  # ten frames and the backdrop


def test_every_error_line_in_the_sources_is_documented():
    """Each fixed "ERROR: " text the native code writes appears in the manual's table."""
    sources = [p.read_text(encoding="utf-8") for p in (ROOT / "src").rglob("*.cpp")]
    texts = set()
    for source in sources:
        for call in re.findall(r"errorLine\((.*?)\);", source, re.S):
            literals = re.findall(r'"((?:[^"\\]|\\.)*)"', call)
            if literals and literals[0].startswith("ERROR: "):
                texts.add(tuple(literals))
    assert len(texts) >= 7
    formats = (ROOT / "docs" / "reference" / "formats.md").read_text(encoding="utf-8")
    table = formats.split("## Error lines", 1)[1].split("\n## ", 1)[0]
    for parts in texts:
        assert all(part.strip() in table for part in parts), parts


def installed_distribution() -> importlib.metadata.Distribution:
    try:
        dist = importlib.metadata.distribution("duziv")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("duziv runs from a build folder without distribution metadata")
    module_file = Path(duziv.__file__).resolve()
    if not any(Path(str(dist.locate_file(f))).resolve() == module_file for f in dist.files or []):
        pytest.skip("the imported duziv is not the installed distribution")
    return dist


def test_installed_version_matches_the_module():
    installed_distribution()
    assert importlib.metadata.version("duziv") == duziv.__version__


def test_installed_distribution_carries_the_licence():
    dist = installed_distribution()
    assert dist.metadata["License-Expression"] == "MIT"
    assert dist.metadata.get_all("License-File") == ["LICENSE"]
    shipped = [f for f in dist.files or [] if f.name == "LICENSE"]
    assert len(shipped) == 1
    assert Path(str(dist.locate_file(shipped[0]))).read_text(encoding="utf-8") == (ROOT / "LICENSE").read_text(
        encoding="utf-8"
    )
    assert "MIT License" in (ROOT / "LICENSE").read_text(encoding="utf-8")


def test_changelog_names_the_current_version():
    changelog = (ROOT / "CHANGELOG.md").read_text(encoding="utf-8")
    assert re.search(rf"^## {re.escape(duziv.__version__)}\b", changelog, re.M)
