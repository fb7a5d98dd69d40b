"""The scripts in examples/, run as a user runs them, on generated data.

They are short demos of duziv and duziv_tools; what the tools produce is
checked in test_oxa.py, so here each script runs and shows its result."""
from __future__ import annotations

import ast
import os
import subprocess
import sys
from pathlib import Path
from typing import Optional, Tuple

import pytest

import duziv
from conftest import child_env

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
SCRIPTS = sorted(p.name for p in EXAMPLES.glob("*.py"))
NEEDS = {
    "render_frames.py": ["PIL", "numpy"],
    "export_gif.py": ["PIL", "numpy"],
    "to_numpy.py": ["PIL", "numpy"],
}

sys.path.insert(0, str(EXAMPLES))
import make_sample  # noqa: E402


def run(script: str, *args: object, cwd: Optional[Path] = None) -> str:
    for module in NEEDS.get(script, []):
        pytest.importorskip(module)
    proc = subprocess.run(
        [sys.executable, str(EXAMPLES / script), *map(str, args)],
        capture_output=True, text=True, cwd=cwd, env=child_env(ROOT),
    )
    assert proc.returncode == 0, f"{script} failed:\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def rgba_of(rows, palette, shadow: bool) -> bytes:
    """Expected pixels of a frame grid, straight from the grid and the palette."""
    width = max((len(r) for r in rows), default=0)
    out = bytearray()
    for row in rows:
        for x in range(width):
            value = row[x] if x < len(row) else None
            if value is None:
                out += bytes(4)
            elif shadow:
                out += bytes((0, 0, 0, 255))
            else:
                out += bytes(palette[value])
    return bytes(out)


@pytest.fixture
def sample(tmp_path: Path) -> Path:
    run("make_sample.py", "--out", tmp_path / "sample")
    return tmp_path / "sample" / "sample.oxa"


def load(path: Path, **kw: str) -> Tuple[duziv.OxaF, duziv.OxaData]:
    oxa = duziv.OxaF()
    data = oxa.load(os.fspath(path), **kw)
    assert data is not None
    return oxa, data


@pytest.mark.parametrize("script", SCRIPTS)
def test_every_script_explains_itself(script):
    text = run(script, "--help")
    summary = ast.get_docstring(ast.parse((EXAMPLES / script).read_text(encoding="utf-8")))
    assert text.startswith("usage: ")
    assert summary and summary.splitlines()[0] in text


def test_sample_loads_and_renders_as_designed(sample):
    oxa, data = load(sample)
    plans = make_sample.frames()
    palette = make_sample.palette()
    assert data.has_background
    assert data.info.frame_count == len(plans) == len(data.frames) == 10
    assert data.palette.location() == "pal/sample.pal"
    assert [f.is_shadow for f in data.frames] == [0, 1] + [0] * 8
    assert all(not run.colors for row in data.frames[1].pixel_sets for run in row.blocks)
    rendered = oxa.get_frame_buffer()
    for index, (plan, frame) in enumerate(zip(plans, rendered)):
        assert (frame.width, frame.height) == (plan.width, plan.height), index
        assert (frame.offset_x, frame.offset_y) == (plan.x_offset, plan.y_offset), index
        assert frame.pixels == rgba_of(plan.rows, palette, plan.shadow), f"frame {index}"


def test_text_picture_encodes_to_its_pixels(tmp_path):
    (tmp_path / "pic.txt").write_text("0.f\n.8.\n---\n..1\n")
    run("oxa_encode.py", tmp_path / "pic.txt", "--out", tmp_path / "pic.oxa")
    oxa, _ = load(tmp_path / "pic.oxa")
    grey = [(17 * i, 17 * i, 17 * i, 255) for i in range(16)]
    first, second = oxa.get_frame_buffer()
    assert first.pixels == rgba_of([[0, None, 15], [None, 8, None]], grey, False)
    assert second.pixels == rgba_of([[None, None, 1]], grey, False)


def test_pictures_of_the_sample(sample, tmp_path):
    oxa, _ = load(sample)
    rendered = oxa.get_frame_buffer()
    assert "wrote 10 PNG files" in run("render_frames.py", sample, "--out", tmp_path / "png")
    assert sorted(p.name for p in (tmp_path / "png").iterdir()) == [f"sample_{i:03d}.png" for i in range(10)]
    run("export_gif.py", sample, "--out", tmp_path)
    from PIL import Image

    with Image.open(tmp_path / "sample.gif") as gif:
        assert (gif.n_frames, gif.size) == (8, (96, 64))
    npz = tmp_path / "frames.npz"
    text = run("to_numpy.py", sample, "--npz", npz)
    assert "frame 1: shape (5, 22, 4), offset (37, 49)" in text
    import numpy as np

    with np.load(npz) as saved:
        assert [saved[f"frame_{i:03d}"].tobytes() for i in range(10)] == [f.pixels for f in rendered]


def test_inspect_structure_lists_frames_and_runs(sample):
    text = run("inspect_structure.py", sample, "--rows").splitlines()
    assert text[1] == "  10 frames, the first is the background frame; speed 100"
    assert "    1 shadow     22x5 at (37, 49), 5 rows, 5 runs, size field 29" in text
    rows = [line for line in text if line.startswith("      row ")]
    assert len(rows) == 64 + 5 + 7 * 16 + 12
    assert rows[0] == "      row 0: +0×96 [" + ", ".join(["0"] * 96) + "]"


def test_recolor_turns_hues_and_keeps_the_frames(sample, tmp_path):
    project = tmp_path / "project"
    run("recolor.py", sample, "--project", project, "--hue", 180, "--name", "turned")
    original, odata = load(sample)
    turned, tdata = load(project / "turned.oxa")
    assert tdata.palette.location() == "pal/turned.pal"
    ball = make_sample.BALL[2]
    c = tdata.palette.get_color(ball)
    assert make_sample.palette()[ball] == (210, 50, 50, 255)
    assert (c.r, c.g, c.b, c.a) == (50, 210, 210, 255)
    # Same indices, new colours: the original frames drawn with the new palette.
    redrawn, _ = load(sample, io_pal=os.fspath(project / "pal" / "turned.pal"))
    assert [f.pixels for f in turned.get_frame_buffer()] == [f.pixels for f in redrawn.get_frame_buffer()]
    assert turned.get_frame_buffer()[2].pixels != original.get_frame_buffer()[2].pixels
