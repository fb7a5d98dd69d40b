"""The scripts in examples/, run as a user runs them, on generated data."""
from __future__ import annotations

import ast
import os
import subprocess
import sys
from pathlib import Path

import pytest

import duziv
from conftest import child_env

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
SCRIPTS = [
    "make_sample.py",
    "render_frames.py",
    "export_gif.py",
    "to_numpy.py",
    "inspect_structure.py",
    "recolor.py",
    "render_sample.py",
]
NEEDS = {
    "render_frames.py": ["PIL"],
    "export_gif.py": ["PIL", "numpy"],
    "to_numpy.py": ["numpy"],
    "render_sample.py": ["PIL", "numpy"],
}

sys.path.insert(0, str(EXAMPLES))
import make_sample  # noqa: E402
from oxa_encode import FramePlan, encode_animation, encode_palette  # noqa: E402


def run(script: str, *args: object, cwd: Path | None = None) -> str:
    proc = subprocess.run(
        [sys.executable, str(EXAMPLES / script), *map(str, args)],
        capture_output=True,
        text=True,
        cwd=cwd,
        env=child_env(),
    )
    assert proc.returncode == 0, f"{script} failed:\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def need(script: str) -> None:
    for module in NEEDS.get(script, []):
        pytest.importorskip(module)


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


def load(path: Path, **kw) -> tuple[duziv.OxaF, duziv.OxaData]:
    oxa = duziv.OxaF()
    data = oxa.load(os.fspath(path), **kw)
    assert data is not None
    return oxa, data


@pytest.mark.parametrize("script", SCRIPTS)
def test_every_script_explains_itself(script):
    need(script)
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


@pytest.mark.parametrize(
    "row",
    [
        [None] * 300 + [1, 2],
        [3] * 600,
        [None, 1, None, None, 2, 2] + [None] * 10,
        [None] * 256,
    ],
    ids=["gap-over-255", "run-over-255", "trailing-gap", "all-transparent"],
)
def test_encoder_rows_render_back(row, tmp_path):
    """Long gaps and runs are split into byte-sized runs that draw the same row."""
    colors = [(10 * i, 20, 30, 255) for i in range(4)]
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(encode_palette(colors))
    frame = FramePlan([row], x_offset=-2)
    path = tmp_path / "a.oxa"
    path.write_bytes(encode_animation([frame], location="pal/p.pal"))
    oxa, _ = load(path)
    (out,) = oxa.get_frame_buffer()
    assert (out.width, out.height, out.offset_x) == (len(row), 1, -2)
    assert out.pixels == rgba_of([row], colors, False)


def test_render_frames_writes_the_rendered_pixels(sample, tmp_path):
    Image = pytest.importorskip("PIL.Image")
    out = tmp_path / "png"
    text = run("render_frames.py", sample, "--out", out)
    assert "wrote 10 PNG files" in text
    oxa, _ = load(sample)
    for index, frame in enumerate(oxa.get_frame_buffer()):
        with Image.open(out / f"frame_{index:03d}.png") as png:
            assert png.mode == "RGBA"
            assert png.size == (frame.width, frame.height)
            assert png.tobytes() == frame.pixels


def test_render_frames_reports_a_missing_palette(tmp_path):
    pytest.importorskip("PIL")
    path = tmp_path / "a.oxa"
    path.write_bytes(encode_animation([FramePlan([[1]])], location="pal/none.pal"))
    proc = subprocess.run(
        [sys.executable, str(EXAMPLES / "render_frames.py"), str(path), "--out", str(tmp_path / "o")],
        capture_output=True,
        text=True,
        env=child_env(),
    )
    assert proc.returncode != 0
    assert "ERROR: No palette data available!" in proc.stderr.splitlines()
    assert "nothing to render" in proc.stderr


def composed_gif_frames(path: Path):
    Image = pytest.importorskip("PIL.Image")
    frames = []
    with Image.open(path) as gif:
        for i in range(gif.n_frames):
            gif.seek(i)
            frames.append(gif.convert("RGBA"))
    return frames


def pixel(frame: duziv.OxaFrameBufferObject, x: int, y: int) -> tuple[int, int, int, int]:
    i = 4 * (y * frame.width + x)
    return tuple(frame.pixels[i : i + 4])  # type: ignore[return-value]


def test_main_job_leaves_pngs_and_a_gif_of_the_frames(tmp_path):
    """The README's main-job script: PNGs and a GIF whose frames show the
    rendered frames placed by their offsets over the background."""
    need("render_sample.py")
    out = tmp_path / "out"
    text = run("render_sample.py", "--out", "out", cwd=tmp_path)
    assert str(out.resolve()) in text
    assert sorted(p.name for p in out.glob("frame_*.png")) == [f"frame_{i:03d}.png" for i in range(10)]
    oxa, data = load(out / "sample.oxa")
    rendered = oxa.get_frame_buffer()
    backdrop, shadow, balls = rendered[0], rendered[1], rendered[2:]
    gif = composed_gif_frames(out / "sample.gif")
    assert len(gif) == len(balls) == 8
    for ball, image in zip(balls, gif):
        assert image.size == (backdrop.width, backdrop.height)
        seen = {"ball": 0, "shadow": 0, "backdrop": 0}
        for y in range(image.height):
            for x in range(image.width):
                got = image.getpixel((x, y))
                bx, by = x - ball.offset_x, y - ball.offset_y
                sx, sy = x - shadow.offset_x, y - shadow.offset_y
                if 0 <= bx < ball.width and 0 <= by < ball.height and pixel(ball, bx, by)[3]:
                    assert got == pixel(ball, bx, by), (x, y)
                    seen["ball"] += 1
                elif 0 <= sx < shadow.width and 0 <= sy < shadow.height and pixel(shadow, sx, sy)[3]:
                    under = pixel(backdrop, x, y)
                    assert got[3] == 255 and all(g < u for g, u in zip(got[:3], under[:3]) if u), (x, y)
                    seen["shadow"] += 1
                else:
                    assert got == pixel(backdrop, x, y), (x, y)
                    seen["backdrop"] += 1
        assert all(seen.values()), seen


def test_export_gif_places_frames_by_offsets(tmp_path):
    """No background frame: every frame is a GIF frame on a canvas covering
    all offsets, negative ones included; uncovered pixels are transparent."""
    pytest.importorskip("PIL")
    pytest.importorskip("numpy")
    colors = [(200, 0, 0, 255), (0, 0, 200, 255)]
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(encode_palette(colors))
    frames = [FramePlan([[0, 0], [0, 0]], x_offset=-3, y_offset=2), FramePlan([[1, 1, 1]], x_offset=4, y_offset=-1)]
    path = tmp_path / "a.oxa"
    path.write_bytes(encode_animation(frames, location="pal/p.pal"))
    gif_path = tmp_path / "a.gif"
    assert "2 frames" in run("export_gif.py", path, "--out", gif_path)
    first, second = composed_gif_frames(gif_path)
    assert first.size == second.size == (10, 5)  # x from -3 to 7, y from -1 to 4
    red, blue, clear = (200, 0, 0, 255), (0, 0, 200, 255), (0, 0, 0, 0)
    for image, painted in ((first, {(x, y): red for x in (0, 1) for y in (3, 4)}),
                           (second, {(x, 0): blue for x in (7, 8, 9)})):
        for y in range(5):
            for x in range(10):
                got = image.getpixel((x, y))
                want = painted.get((x, y), clear)
                assert (got if want[3] else (0, 0, 0, got[3])) == want, (x, y)


def test_to_numpy_arrays_match_the_frames(sample, tmp_path):
    np = pytest.importorskip("numpy")
    npz = tmp_path / "frames.npz"
    text = run("to_numpy.py", sample, "--npz", npz)
    assert "frame 1: shape (5, 22, 4), offset (37, 49)" in text
    oxa, _ = load(sample)
    with np.load(npz) as saved:
        assert sorted(saved.files) == [f"frame_{i:03d}" for i in range(10)]
        for index, frame in enumerate(oxa.get_frame_buffer()):
            array = saved[f"frame_{index:03d}"]
            assert array.shape == (frame.height, frame.width, 4) and array.dtype == np.uint8
            assert array.tobytes() == frame.pixels
            assert tuple(array[0, 0]) == pixel(frame, 0, 0)


def test_inspect_structure_lists_frames_rows_and_runs(sample):
    text = run("inspect_structure.py", sample, "--runs").splitlines()
    assert text[1] == "speed 100, 10 frames (the first is the background frame)"
    assert text[2].startswith("palette location 'pal/sample.pal' (field of 15 bytes), 256 colours")
    assert "shadow frame 1: 22x5 at (37, 49), size field 29, 5 rows, 5 runs" in text
    rows = [line for line in text if line.startswith("  row ")]
    assert len(rows) == 64 + 5 + 7 * 16 + 12
    sky = " ".join(["0"] * 96)
    assert rows[0] == f"  row 0 (block_count 1): +0×96 [{sky}]"
    _, data = load(sample)
    shadow_rows = [line for line in text if line.endswith(" shadow")]
    assert len(shadow_rows) == 5
    first_run = data.frames[1].pixel_sets[0].blocks[0]
    assert shadow_rows[0] == f"  row 0 (block_count 1): +{first_run.offset}×{first_run.color_count} shadow"


def structure(data: duziv.OxaData):
    return [
        (f.width, f.height, f.x_offset, f.y_offset, f.is_shadow,
         [[(b.offset, b.color_count, b.colors) for b in r.blocks] for r in f.pixel_sets])
        for f in data.frames
    ]


def test_recolor_keeps_the_frames_and_changes_only_colours(sample, tmp_path):
    project = tmp_path / "project"
    run("recolor.py", sample, "--project", project, "--hue", 0, "--name", "same")
    run("recolor.py", sample, "--project", project, "--hue", 180, "--name", "turned")
    original, odata = load(sample)
    same, sdata = load(project / "same.oxa")
    turned, tdata = load(project / "turned.oxa")
    assert sdata.palette.location() == "pal/same.pal"
    assert tdata.palette.location() == "pal/turned.pal"
    assert structure(sdata) == structure(tdata) == structure(odata)
    assert [f.pixels for f in same.get_frame_buffer()] == [f.pixels for f in original.get_frame_buffer()]

    def rgba(p: duziv.PalF):
        return [(c.r, c.g, c.b, c.a) for c in p.colors()]

    ball = make_sample.BALL[2]
    r, g, b, a = rgba(tdata.palette)[ball]
    assert make_sample.palette()[ball] == (210, 50, 50, 255)
    assert (r, g, b, a) == (50, 210, 210, 255)
    # Same indices, new colours: the original frames drawn with the new palette.
    redrawn, _ = load(sample, io_pal=os.fspath(project / "pal" / "turned.pal"))
    assert [f.pixels for f in turned.get_frame_buffer()] == [f.pixels for f in redrawn.get_frame_buffer()]
    assert turned.get_frame_buffer()[0].pixels != original.get_frame_buffer()[0].pixels


def test_recolor_keeps_a_blue_first_palette_model(sample, tmp_path):
    """recolor writes its colours red first; a palette read blue first must
    still come out with the turned colours, and keep its model."""
    import recolor

    oxa, data = load(sample)
    data.palette.color_model(1)
    recolor.replace_colors(data.palette, [(1, 2, 3, 4)])
    first = data.palette.get_color(0)
    assert (first.r, first.g, first.b, first.a) == (1, 2, 3, 4)
    assert data.palette.color_model() == 1
