"""`render --indexed`: palette PNGs whose palette is the animation's (alpha
through tRNS) and whose pixels are the stored indices, for frames, scene
frames and sheets; the refusals the rules call for."""
from __future__ import annotations

import json
from pathlib import Path

import pytest

from conftest import Frame, Run, oxa_bytes, pal_bytes

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

from test_packing import frames_of  # noqa: E402
from test_sprites import ok, oxa  # noqa: E402

# Entry 3 is the first transparent one (so not entry 0); entry 9 is
# transparent too; the rest distinct, some partly transparent.
COLORS = [(10 * i + 5, 200 - 7 * i, (53 * i) % 256, 255 if i % 4 else 180) for i in range(24)]
COLORS[3] = (1, 2, 3, 0)
COLORS[9] = (9, 9, 9, 0)

FRAMES = [
    Frame(width=5, rows=[[Run(0, [1, 2, 4, 5, 6])], [Run(1, [7, 8])], [Run(4, [10])]], x_offset=-2, y_offset=1),
    Frame(width=4, rows=[[Run(2, [11, 12])], [Run(0, [13])], [Run(1, [14, 15, 16])], [Run(3, [17])]], x_offset=3),
    Frame(width=3, rows=[[Run(0, count=3)], [Run(1, count=1)]], shadow=True, x_offset=1, y_offset=1),
    Frame(width=6, rows=[[Run(5, [18])], [Run(0, [19, 20, 21])]], x_offset=0, y_offset=4),
]


def write(tmp_path: Path, frames, colors=COLORS, name: str = "walk.oxa", background: int = 0) -> Path:
    (tmp_path / "pal").mkdir(exist_ok=True)
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(colors))
    path = tmp_path / name
    path.write_bytes(oxa_bytes(frames, background=background))
    return path


def expected(frame: Frame, clear: int = 3) -> np.ndarray:
    """The indices a frame's runs paint, ``clear`` elsewhere, from the runs alone."""
    out = np.full((len(frame.rows), frame.width), clear, dtype=np.uint8)
    for y, row in enumerate(frame.rows):
        x = 0
        for run in row:
            x += run.offset
            out[y, x : x + len(run.colors)] = run.colors
            x += len(run.colors)
    return out


def palette_of(image) -> list:
    rgb = image.getpalette()[:3 * 256]
    alphas = image.info["transparency"]
    return [tuple(rgb[3 * i : 3 * i + 3]) + (alphas[i],) for i in range(len(COLORS))]


def test_frames_are_palette_pngs_of_the_stored_indices(tmp_path):
    path = write(tmp_path, FRAMES)
    proc = oxa("render", path, "-o", tmp_path / "out", "--indexed", "--scale", 2)
    assert proc.returncode == 0, proc.stderr
    assert "shadow frames hold no indices and are left out (2)" in proc.stderr
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["walk_000.png", "walk_001.png", "walk_003.png"]
    for n in (0, 1, 3):
        with Image.open(tmp_path / "out" / f"walk_{n:03d}.png") as image:
            assert image.mode == "P" and palette_of(image) == COLORS
            want = np.repeat(np.repeat(expected(FRAMES[n]), 2, axis=0), 2, axis=1)
            assert np.array_equal(np.asarray(image), want)


def test_scene_pngs_lay_each_frame_over_the_background(tmp_path):
    frames = [FRAMES[0], FRAMES[1], FRAMES[3]]
    path = write(tmp_path, frames, background=1)
    ok("render", path, "-o", tmp_path / "out", "--indexed", "--canvas-size", "8x7")
    ok("render", path, "-o", tmp_path / "rgba", "--canvas-size", "8x7")
    table = np.array(COLORS + [(0, 0, 0, 255)] * (256 - len(COLORS)), dtype=np.uint8)
    for n in (0, 1):
        with Image.open(tmp_path / "out" / f"walk_{n:03d}.png") as image:
            got = np.asarray(image)
        base = np.full((7, 8), 3, np.uint8)
        for f in (frames[0], frames[n + 1]):
            idx = expected(f)
            for y in range(idx.shape[0]):
                for x in range(idx.shape[1]):
                    if idx[y, x] != 3 and 0 <= y + f.y_offset < 7 and 0 <= x + f.x_offset < 8:
                        base[y + f.y_offset, x + f.x_offset] = idx[y, x]
        assert np.array_equal(got, base)
        with Image.open(tmp_path / "rgba" / f"walk_{n:03d}.png") as rgba:
            drawn = np.asarray(rgba.convert("RGBA"))
        # Where nothing translucent is stacked, the RGBA render shows the same colours.
        solid = table[got][..., 3] == 255
        assert solid.any() and np.array_equal(table[got][solid], drawn[solid])


def test_an_indexed_sheet_imports_back_to_the_same_frames(tmp_path):
    frames = [FRAMES[0], FRAMES[1], FRAMES[3], FRAMES[0]]
    path = write(tmp_path, frames)
    out = tmp_path / "out"
    ok("render", path, "-o", out, "--format", "sheet", "--indexed", "--sheet-pack", "--sheet-extrude", "1",
       "--sheet-merge-duplicates", "--atlas", "hash")
    with Image.open(out / "walk.sheet.png") as sheet:
        assert sheet.mode == "P" and palette_of(sheet) == COLORS
        used = set(np.unique(np.asarray(sheet)).tolist())
    assert used <= {3} | {c for f in frames for row in f.rows for r in row for c in r.colors}
    ok("import", out / "walk.sheet.json", "--palette", tmp_path / "pal" / "p.pal", "-o", tmp_path / "back.oxa")
    assert frames_of(tmp_path / "back.oxa") == frames_of(path)
    manifest_options = ["--format", "sheet", "--indexed", "--resume"]
    ok("batch", tmp_path, "-o", tmp_path / "batch", *manifest_options)
    done = json.loads(next((tmp_path / "batch").rglob("*.oxa-done.json")).read_text())
    assert '"indexed": true' in json.dumps(done)


@pytest.mark.parametrize("frames, colors, extra, words", [
    (FRAMES, [c[:3] + (255,) for c in COLORS], [], "no transparent palette entry"),
    (FRAMES, COLORS, ["--canvas"], "cannot hold shadow frames"),
    ([FRAMES[0]], COLORS, ["--bg", "#102030"], "--bg"),
    (FRAMES, [c[:3] + (255,) for c in COLORS], ["--format", "sheet"], "no transparent palette entry"),
], ids=["no-clear-entry", "scene-with-shadow", "bg", "sheet-no-clear-entry"])
def test_what_indexed_output_cannot_hold_is_refused_in_one_line(tmp_path, frames, colors, extra, words):
    path = write(tmp_path, frames, colors)
    proc = oxa("render", path, "-o", tmp_path / "out", "--indexed", *extra)
    lines = [x for x in proc.stderr.splitlines() if x.startswith("oxa:")]
    assert proc.returncode == 1 and len(lines) == 1 and words in lines[0], proc.stderr
    assert not list((tmp_path / "out").glob("*.png"))


def test_indexed_goes_with_png_and_sheet_only(tmp_path):
    path = write(tmp_path, FRAMES)
    proc = oxa("render", path, "-o", tmp_path / "out", "--indexed", "--format", "gif")
    assert proc.returncode == 2 and "--indexed shapes png and sheet" in proc.stderr
