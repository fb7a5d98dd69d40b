"""The command line's one model of a load: the frame kinds every output
agrees on, one load per file, and the commands that need no numpy."""
from __future__ import annotations

import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import Frame, Run, child_env, oxa_bytes, pal_bytes

ROOT = Path(__file__).resolve().parent.parent
OPAQUE = [(i, 255 - i, (i * 37) & 0xFF, 255) for i in range(256)]


def oxa(*args: object, cwd: Path, pre: str = "pass") -> subprocess.CompletedProcess:
    code = f"import sys; {pre}; from duziv_tools.cli import main; sys.exit(main(sys.argv[1:]))"
    return subprocess.run(
        [sys.executable, "-c", code, *map(str, args)],
        capture_output=True, text=True, cwd=cwd, env=child_env(ROOT), timeout=120,
    )


@pytest.fixture
def folder(tmp_path: Path) -> Path:
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(OPAQUE))
    return tmp_path


@pytest.mark.parametrize(
    "frames,flag,kinds",
    [
        ([Frame(width=1, rows=[[Run(0, [1])]])], 1, ["background"]),
        ([Frame(width=1, rows=[[Run(0, [1])]]), Frame(width=1, rows=[[Run(0, count=1)]], shadow=True)], 1,
         ["background", "shadow"]),
        # Flag 2 reads as a background in Python, but the load reads no extra frame.
        ([Frame(width=1, rows=[[Run(0, [1])]]), Frame(width=1, rows=[[Run(0, [2])]])], 2, ["frame", "frame"]),
    ],
    ids=["one-frame-background", "background-shadow", "flag-2"],
)
def test_info_sheet_and_preview_agree_on_frame_kinds(folder, frames, flag, kinds):
    (folder / "a.oxa").write_bytes(oxa_bytes(frames, background=flag,
                                             stored_count=len(frames) - (flag == 1)))
    pytest.importorskip("PIL")
    info = oxa("info", "--json", "a.oxa", cwd=folder)
    assert info.returncode == 0, info.stderr
    assert [f["kind"] for f in json.loads(info.stdout)[0]["frames"]] == kinds
    sheet = oxa("render", "a.oxa", "-o", "out", "--format", "sheet", cwd=folder)
    assert sheet.returncode == 0, sheet.stderr
    atlas = json.loads((folder / "out" / "a.sheet.json").read_text())
    assert [f["kind"] for f in atlas["frames"]] == kinds
    page = oxa("preview", "a.oxa", "-o", "a.html", cwd=folder)
    assert page.returncode == 0, page.stderr
    data = re.search(r'<script id="data" type="application/json">(.*?)</script>', (folder / "a.html").read_text())
    assert data is not None
    assert [f["kind"] for f in json.loads(data.group(1))["frames"]] == kinds


def test_info_loads_once_and_shows_each_module_line_once(folder):
    # No palette: the module says so for the palette and for the render, once per load.
    (folder / "a.oxa").write_bytes(oxa_bytes([Frame(width=1, rows=[[Run(0, [1])]])], location="pal/none.pal"))
    proc = oxa("info", "a.oxa", cwd=folder)
    errors = [line for line in proc.stderr.splitlines() if line.startswith("ERROR:")]
    assert len(errors) == 2 and len(set(errors)) == 2, proc.stderr
    for line in errors:
        assert f"    {line[len('ERROR: '):]}" in proc.stdout.splitlines()


def test_info_and_recolor_need_no_numpy_or_pillow(folder):
    (folder / "a.oxa").write_bytes(oxa_bytes([Frame(width=2, rows=[[Run(0, [1, 2])]])]))
    block = "sys.modules['numpy'] = None; sys.modules['PIL'] = None"
    info = oxa("info", "a.oxa", cwd=folder, pre=block)
    assert info.returncode == 0 and "found" in info.stdout, info.stderr
    recolor = oxa("recolor", "a.oxa", "--swap", "1:2", "-o", "b.oxa", cwd=folder, pre=block)
    assert recolor.returncode == 0, recolor.stderr
    assert (folder / "b.oxa").is_file() and (folder / "pal" / "b.pal").is_file()
