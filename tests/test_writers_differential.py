"""The animated pictures show the scene: small GIFs that must clear pixels
outside the previous frame's rectangle, WebP scenes whose clear pixels lie
outside every drawn rectangle, and a bounded run of the writers'
differential (GIF, APNG, WebP and PNG decoded back against the scene)."""
from __future__ import annotations

import io
import subprocess
import sys
from pathlib import Path
from typing import List

import pytest

from conftest import Frame, Run, child_env, oxa_bytes, pal_bytes

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "fuzz"))
import writers_differential as differential  # noqa: E402
from test_sprites import gif_blocks  # noqa: E402

COLORS = {"R": (255, 0, 0, 255), "G": (0, 255, 0, 255), "B": (0, 0, 255, 255), "Y": (255, 255, 0, 255), ".": (0, 0, 0, 0)}


def pictures(scene: str) -> List[np.ndarray]:
    """Scene frames written as rows of letters, rows split by '/', frames by spaces."""
    return [np.array([[COLORS[c] for c in row] for row in frame.split("/")], dtype=np.uint8) for frame in scene.split()]


def shown(raw: bytes) -> List[list]:
    """Each frame of a picture as Pillow shows it, RGBA, a clear pixel's
    colour dropped."""
    with Image.open(io.BytesIO(raw)) as image:
        out = []
        for i in range(image.n_frames):
            image.seek(i)
            pixels = np.array(image.convert("RGBA"))
            pixels[pixels[..., 3] == 0] = 0
            out.append(pixels.tolist())
        return out


def oxa(*args: object, cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "duziv_tools", *map(str, args)],
        capture_output=True, text=True, cwd=cwd, env=child_env(ROOT), timeout=120,
    )


def test_gif_clears_a_pixel_outside_the_previous_rectangle(tmp_path):
    """Frame 1 only repaints (1, 0), so its rectangle is that pixel; frame 2
    leaves (0, 0) clear, which drawing cannot do: frame 1's rectangle must
    reach (0, 0) before it is restored."""
    palette = [COLORS[c] for c in "RGBY"]
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(palette))
    frames = [Frame(width=2, rows=[[Run(0, [0, 1])]]), Frame(width=2, rows=[[Run(0, [0, 2])]]),
              Frame(width=2, rows=[[Run(1, [3])]])]
    (tmp_path / "a.oxa").write_bytes(oxa_bytes(frames))
    proc = oxa("render", "a.oxa", "-o", "out", "--format", "gif", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert shown((tmp_path / "out" / "a.gif").read_bytes()) == [p.tolist() for p in pictures("RG RB .Y")]


@pytest.mark.parametrize("scene", [
    "RG RB .Y",  # the pixel to clear left of the previous rectangle
    "RR/RR RR/RB ../RB",  # above it, a whole row
    "RGB RGY R.Y",  # between two kept pixels
    "RGB RGY .GY ..Y ...",  # widened twice running, then cleared whole
    "RG/BY RG/BB .G/B. RG/BY",  # clear corners, then painted back
    "R.. RG. RGB .GB ..B",  # a pixel cleared at every step
])
def test_small_gif_shows_every_frame(scene):
    from duziv_tools.foreign.gif import small_gif
    from duziv_tools.pictures.render import GIF_TRANSPARENT, gif_frames

    want = pictures(scene)
    raw = small_gif(gif_frames([Image.fromarray(p) for p in want]).frames, GIF_TRANSPARENT, 100)
    assert raw is not None
    assert shown(raw) == [p.tolist() for p in want]


def test_small_gif_widens_the_previous_rectangle_only_as_far_as_needed():
    from duziv_tools.foreign.gif import small_gif
    from duziv_tools.pictures.render import GIF_TRANSPARENT, gif_frames

    raw = small_gif(gif_frames([Image.fromarray(p) for p in pictures("RGB RGY R.Y")]).frames, GIF_TRANSPARENT, 100)
    # frame 1 paints (2, 0) and is widened left to (1, 0), not to the whole row
    assert gif_blocks(raw)[1][1][2:] == (1, 0, 2, 1)


def test_webp_keeps_clear_pixels_outside_every_drawn_rectangle(tmp_path):
    """One opaque pixel, then a second far from it on a clear canvas: the
    encoder stores the first frame as the first pixel and the second as the
    new pixel alone, so no stored pixel is clear."""
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes([COLORS["R"], COLORS["G"]]))
    frames = [Frame(width=1, rows=[[Run(0, [0])]]), Frame(width=3, rows=[[Run(0, [0])], [], [Run(2, [1])]])]
    (tmp_path / "a.oxa").write_bytes(oxa_bytes(frames))
    proc = oxa("render", "a.oxa", "-o", "out", "--format", "webp", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert shown((tmp_path / "out" / "a.webp").read_bytes()) == [p.tolist() for p in pictures("R../.../... R../.../..G")]


@pytest.mark.parametrize("number", range(48), ids=lambda n: f"case{n}")
def test_writers_show_the_scene(number, tmp_path):
    problems, _ = differential.run_case(2026, number, tmp_path)
    assert problems == []


def test_differential_reports_keeps_and_replays_a_writer_that_loses_frames(tmp_path, monkeypatch, capsys):
    """A GIF writer that shows the first frame throughout: the cases whose
    scene changes mismatch, are kept, and replay as mismatches until the
    writer is mended."""
    import duziv_tools.foreign.gif as gif

    honest = gif.small_gif
    monkeypatch.setattr(gif, "small_gif", lambda frames, t, d, *more: honest([frames[0]] * len(frames), t, d, *more))
    keep = tmp_path / "keep"
    assert differential.main(["--count", "12", "--seed", "7", "--keep", str(keep)]) == 1
    lines = capsys.readouterr().out.splitlines()
    kept = sorted(keep.iterdir())
    assert kept and sorted(line.split(": ")[0] for line in lines[:-1]) == [str(k) for k in kept]
    assert all(": gif: " in line for line in lines[:-1])
    assert lines[-1].startswith(f"12 cases (seed 7), {len(kept)} mismatched")
    assert differential.main(["--replay", str(kept[0])]) == 1
    monkeypatch.setattr(gif, "small_gif", honest)
    assert differential.main(["--replay", str(kept[0])]) == 0
    assert capsys.readouterr().out.splitlines()[-1] == f"{kept[0]}: ok"
