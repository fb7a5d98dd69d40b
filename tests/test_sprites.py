"""Real sprites in and out through `oxa`: animated images and sheets in,
palettes between formats, canvases, atlases and small GIFs out. Each case
runs the command as a user does and checks pixels against the pictures it
was made from."""
from __future__ import annotations

import json
import struct
import os
import subprocess
import sys
from pathlib import Path
from typing import List, Optional, Sequence

import pytest

import duziv
from conftest import Frame, Run, child_env, oxa_bytes, pal_bytes

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

ROOT = Path(__file__).resolve().parent.parent


def oxa(*args: object, cwd: Optional[Path] = None) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "duziv_tools", *map(str, args)],
        capture_output=True, text=True, cwd=cwd, env=child_env(ROOT), timeout=300,
    )


def ok(*args: object, cwd: Optional[Path] = None) -> str:
    proc = oxa(*args, cwd=cwd)
    assert proc.returncode == 0, f"oxa {args} failed:\n{proc.stdout}\n{proc.stderr}"
    assert "Traceback" not in proc.stderr
    return proc.stdout


def loaded_frames(path: Path):
    f = duziv.OxaF()
    data = f.load(os.fspath(path))
    assert data is not None, path
    return f, data, f.get_frame_buffer()


def on_canvas(frame, width: int, height: int) -> np.ndarray:
    """A rendered frame placed by its offsets on a width x height canvas from (0, 0)."""
    canvas = np.zeros((height, width, 4), dtype=np.uint8)
    pixels = np.frombuffer(frame.pixels, dtype=np.uint8).reshape(frame.height, frame.width, 4)
    canvas[frame.offset_y : frame.offset_y + frame.height, frame.offset_x : frame.offset_x + frame.width] = pixels
    return canvas


def visible_equal(got: np.ndarray, want: np.ndarray) -> bool:
    """Equal pixels, with every alpha-0 pixel counting as 0, 0, 0, 0."""
    clear = lambda a: np.where(a[..., 3:4] == 0, 0, a)  # noqa: E731
    return bool((clear(got) == clear(want)).all())


# Three 6x5 frames: opaque colours, clear pixels, a moving block, and (for the
# formats that carry it) one translucent pixel.
COLORS = [(200, 30, 30, 255), (30, 200, 30, 255), (30, 30, 200, 255), (250, 250, 20, 255), (9, 9, 9, 255)]


def sprite_frames(translucent: bool) -> List[np.ndarray]:
    frames = []
    for n in range(3):
        a = np.zeros((5, 6, 4), dtype=np.uint8)
        a[0, :] = COLORS[4]
        a[1 + n : 3 + n, n : n + 3] = COLORS[n]
        a[4, 5 - n] = COLORS[3]
        if translucent:
            a[0, 2] = (120, 60, 30, 77)
        frames.append(a)
    return frames


DURATIONS = [80, 120, 80]


def write_animated(path: Path, frames: Sequence[np.ndarray], fmt: str) -> None:
    images = [Image.fromarray(f) for f in frames]
    extra = {"lossless": True, "exact": True} if fmt == "WEBP" else {}
    if fmt == "GIF":
        extra = {"disposal": 2, "transparency": 0}
    images[0].save(path, format=fmt, save_all=True, append_images=images[1:], duration=DURATIONS, loop=0, **extra)


@pytest.mark.parametrize("fmt, suffix", [("GIF", "gif"), ("PNG", "apng"), ("WEBP", "webp")])
def test_import_takes_every_frame_of_an_animated_image(tmp_path, fmt, suffix):
    frames = sprite_frames(translucent=fmt != "GIF")
    source = tmp_path / f"walk.{suffix}"
    write_animated(source, frames, fmt)
    out = ok("import", source, "--palette", "auto", "-o", tmp_path / "walk.oxa")
    assert "80 ms x2, 120 ms x1" in out and "speed 80" in out
    _, data, rendered = loaded_frames(tmp_path / "walk.oxa")
    assert data.info.speed == 80 and len(rendered) == 3
    for got, want in zip(rendered, frames):
        assert visible_equal(on_canvas(got, 6, 5), want)
    # auto: exact, and the palette holds the distinct colours in first-appearance order
    pal = (tmp_path / "pal" / "walk.pal").read_bytes()
    assert pal[:2] == (len(COLORS) + (fmt != "GIF")).to_bytes(2, "little")
    assert "0 pixels moved" in out


def test_import_leaves_out_an_apng_default_image_outside_the_animation(tmp_path):
    frames = sprite_frames(translucent=True)
    poster = np.full((5, 6, 4), 200, dtype=np.uint8)
    images = [Image.fromarray(f) for f in [poster, *frames]]
    images[0].save(tmp_path / "a.png", save_all=True, append_images=images[1:], default_image=True, duration=DURATIONS)
    ok("import", tmp_path / "a.png", "--palette", "auto", "-o", tmp_path / "a.oxa")
    keep, _, rendered = loaded_frames(tmp_path / "a.oxa")
    assert len(rendered) == 3
    assert all(visible_equal(on_canvas(got, 6, 5), want) for got, want in zip(rendered, frames))


def test_import_speed_rules(tmp_path):
    source = tmp_path / "a.gif"
    write_animated(source, sprite_frames(False), "GIF")
    assert "speed 40" in ok("import", source, "--palette", "auto", "-o", tmp_path / "a.oxa", "--ms-per-speed", 2)
    assert "speed 7" in ok("import", source, "--palette", "auto", "-o", tmp_path / "b.oxa", "--speed", 7)


def write_engine_sheet(tmp_path: Path, frames: Sequence[np.ndarray], layout: str) -> Path:
    """A sheet of trimmed sprites, laid out right to left, with the common
    atlas JSON (hash or array), written from the layout alone."""
    height, width = frames[0].shape[:2]
    boxes = []
    for f in frames:
        ys, xs = np.nonzero(f[..., 3])
        boxes.append((int(xs.min()), int(ys.min()), int(xs.max()) + 1, int(ys.max()) + 1))
    sheet_w = sum(x1 - x0 for x0, _, x1, _ in boxes) + 2 * len(frames)
    sheet = np.zeros((height + 3, sheet_w, 4), dtype=np.uint8)
    sheet[-1, :] = (255, 0, 255, 255)  # a stray row no frame covers
    entries = []
    x = sheet_w
    for n, (f, (x0, y0, x1, y1)) in enumerate(zip(frames, boxes)):
        w, h = x1 - x0, y1 - y0
        x -= w + 2
        sheet[1 : 1 + h, x : x + w] = f[y0:y1, x0:x1]
        entries.append((f"walk_{n}.png", {
            "frame": {"x": x, "y": 1, "w": w, "h": h}, "rotated": False, "trimmed": True,
            "spriteSourceSize": {"x": x0, "y": y0, "w": w, "h": h}, "sourceSize": {"w": width, "h": height},
            "duration": DURATIONS[n],
        }))
    Image.fromarray(sheet).save(tmp_path / "walk_sheet.png")
    meta = {"image": "walk_sheet.png", "size": {"w": sheet_w, "h": height + 3}, "scale": "1"}
    if layout == "hash":
        doc = {"frames": dict(entries), "meta": meta}
    else:
        doc = {"frames": [dict(e, filename=name) for name, e in entries], "meta": meta}
    path = tmp_path / "walk.json"
    path.write_text(json.dumps(doc))
    return path


@pytest.mark.parametrize("layout", ["hash", "array"])
def test_import_reads_the_common_atlas_layouts(tmp_path, layout):
    frames = sprite_frames(translucent=True)
    atlas = write_engine_sheet(tmp_path, frames, layout)
    out = ok("import", atlas, "--palette", "auto", "-o", tmp_path / "walk.oxa")
    assert "speed 80" in out
    _, _, rendered = loaded_frames(tmp_path / "walk.oxa")
    assert len(rendered) == 3
    for got, want in zip(rendered, frames):
        assert visible_equal(on_canvas(got, 6, 5), want)


def test_import_refuses_what_it_cannot_read_in_one_line(tmp_path):
    frames = sprite_frames(translucent=False)
    atlas = write_engine_sheet(tmp_path, frames, "hash")
    doc = json.loads(atlas.read_text())
    # stored rotated at a size that is neither the upright one nor that turned
    first = next(iter(doc["frames"].values()))
    first.update(rotated=True, frame=dict(first["frame"], w=first["frame"]["w"] + 1))
    atlas.write_text(json.dumps(doc))
    proc = oxa("import", atlas, "--palette", "auto", "-o", tmp_path / "x.oxa")
    assert proc.returncode == 1 and proc.stderr.count("\n") == 1 and "rotated" in proc.stderr
    first["frame"]["w"] -= 1
    # a source canvas no picture backs: refused before anything that size is made
    next(iter(doc["frames"].values())).update(rotated=False, sourceSize={"w": 65535, "h": 65535})
    atlas.write_text(json.dumps(doc))
    proc = oxa("import", atlas, "--palette", "auto", "-o", tmp_path / "x.oxa")
    assert proc.returncode == 1 and proc.stderr.count("\n") == 1 and "more than 64000000 pixels" in proc.stderr
    (tmp_path / "odd.json").write_text('{"frames": 3}')
    proc = oxa("import", tmp_path / "odd.json", "--palette", "auto", "-o", tmp_path / "x.oxa")
    assert proc.returncode == 1 and "not a sprite atlas" in proc.stderr
    assert not (tmp_path / "x.oxa").exists()


SCENE = [
    Frame(width=4, rows=[[Run(0, [1, 2, 3, 4])] for _ in range(3)]),
    Frame(width=3, rows=[[Run(0, count=3)], [Run(1, count=1)]], shadow=True, x_offset=1, y_offset=1),
    Frame(width=2, rows=[[Run(0, [5, 6])], [Run(1, [7])]], x_offset=-2, y_offset=2),
    Frame(width=3, rows=[[Run(1, [8, 9])]], x_offset=3, y_offset=-1),
]


@pytest.fixture
def scene(tmp_path: Path) -> Path:
    colors = [(i * 20, 255 - i * 20, i * 7, 255) for i in range(12)]
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(colors))
    path = tmp_path / "scene.oxa"
    path.write_bytes(oxa_bytes(SCENE, background=1, speed=30))
    return path


def same_frames(a: Path, b: Path) -> None:
    ka, da, fa = loaded_frames(a)  # keep each OxaF: its frames live as long as it does
    kb, db, fb = loaded_frames(b)
    assert (da.info.speed, da.has_background) == (db.info.speed, db.has_background)
    assert [f.is_shadow for f in da.frames] == [f.is_shadow for f in db.frames]
    assert [(f.width, f.height, f.offset_x, f.offset_y, f.pixels) for f in fa] == [
        (f.width, f.height, f.offset_x, f.offset_y, f.pixels) for f in fb
    ]


def test_this_projects_sheet_imports_back_to_the_same_frames(scene, tmp_path):
    ok("render", scene, "-o", tmp_path / "out", "--format", "sheet")
    ok("import", tmp_path / "out" / "scene.sheet.json", "--palette", tmp_path / "pal" / "p.pal", "-o", tmp_path / "back.oxa")
    same_frames(scene, tmp_path / "back.oxa")


# ---------------------------------------------------------------- palettes

# Alpha 0, 255 and in between, so each format's alpha rule shows.
PAL_COLORS = [(255, 0, 0, 255), (0, 0, 0, 0), (10, 20, 30, 128), (1, 2, 3, 255), (250, 251, 252, 255)]


def pal_colors(path: Path) -> List[tuple]:
    raw = path.read_bytes()
    count = int.from_bytes(raw[:2], "little")
    return [tuple(raw[4 + 4 * i : 8 + 4 * i]) for i in range(count)]


@pytest.mark.parametrize(
    "name, to, alpha_line",
    [
        ("p.gpl", None, "has no alpha: 2 colours with alpha below 255 are written opaque (first: index 1)"),
        ("p_jasc.pal", "jasc", "has no alpha: 2 colours"),
        ("p.act", None, "1 colours with alpha between 1 and 254 are written opaque (first: index 2)"),
        ("p.hex", None, None),
        ("p.txt", "hex", None),
        ("p.png", None, None),
        ("copy.pal", None, None),
    ],
)
def test_palette_round_trips_through_each_format(tmp_path, name, to, alpha_line):
    """.pal -> format -> .pal keeps the colours; the alpha a format cannot
    carry is reported in one line, and comes back opaque (the .act keeps its
    one transparent entry)."""
    source = tmp_path / "p.pal"
    source.write_bytes(pal_bytes(PAL_COLORS))
    out = ok("palette", "convert", source, "-o", tmp_path / name, *(["--to", to] if to else []))
    lost = [line for line in out.splitlines() if "alpha" in line]
    assert len(lost) == (alpha_line is not None) and (alpha_line is None or alpha_line in lost[0])
    ok("palette", "convert", tmp_path / name, "-o", tmp_path / "back.pal")
    back = pal_colors(tmp_path / "back.pal")
    if alpha_line is None:
        assert back == PAL_COLORS
    else:
        keeps_clear = name.endswith(".act")
        assert back == [c[:3] + (0 if keeps_clear and c[3] == 0 else 255,) for c in PAL_COLORS]


def act_table(colors, tail: bytes = b"") -> bytes:
    table = bytearray(768)
    for i, c in enumerate(colors):
        table[3 * i : 3 * i + 3] = bytes(c[:3])
    return bytes(table) + tail


@pytest.mark.parametrize(
    "raw, fmt, first, count",
    [
        # A 191-colour palette is 768 bytes and a 192-colour one 772: the size rule makes them this project's.
        (pal_bytes([(i, 7, 7, 9) for i in range(191)]), "this project's palette", (0, 7, 7, 9), 191),
        (pal_bytes([(i, 7, 7, 9) for i in range(192)]), "this project's palette", (0, 7, 7, 9), 192),
        (act_table([(200, i, 2) for i in range(256)]), "an Adobe colour table", (200, 0, 2, 255), 256),
        (act_table([(5, 6, 7), (8, 9, 10)], b"\x00\x02\x00\x01"), "an Adobe colour table", (5, 6, 7, 255), 2),
        (b"GIMP Palette\nName: x\n#\n  1   2   3\tone\n", "a GIMP palette", (1, 2, 3, 255), 1),
        (b"JASC-PAL\r\n0100\r\n2\r\n1 2 3\r\n4 5 6\r\n", "a JASC-PAL palette", (1, 2, 3, 255), 2),
        (b"#010203\n04050680\n", "a hex colour list", (1, 2, 3, 255), 2),
    ],
    ids=["pal-191", "pal-192", "act-768", "act-772", "gpl", "jasc", "hex"],
)
def test_palette_show_finds_the_format_from_the_content(tmp_path, raw, fmt, first, count):
    path = tmp_path / "unnamed"
    path.write_bytes(raw)
    lines = ok("palette", "show", path).splitlines()
    assert fmt in lines[0] and f": {count} colours" in lines[0]
    r, g, b, a = first
    assert lines[1].split() == ["0", str(r), str(g), str(b), str(a), f"#{r:02x}{g:02x}{b:02x}{a:02x}"]


def test_palette_show_folds_the_trailing_fill(tmp_path):
    path = tmp_path / "p.pal"
    path.write_bytes(pal_bytes(PAL_COLORS[:3] + [(0, 0, 0, 255)] * 253))
    lines = ok("palette", "show", path).splitlines()
    assert len(lines) == 1 + 4
    assert lines[-1].split() == ["3..255", "0", "0", "0", "255", "#000000ff", "x253"]


@pytest.mark.parametrize(
    "raw, named",
    [
        (act_table([(200, 1, 2)] * 256), "an Adobe colour table (.act)"),
        (b"GIMP Palette\n  1   2   3\n", "a GIMP palette (.gpl)"),
        (b"JASC-PAL\r\n0100\r\n1\r\n1 2 3\r\n", "a JASC-PAL palette"),
    ],
    ids=["act", "gpl", "jasc"],
)
def test_foreign_palettes_are_refused_where_this_projects_is_expected(scene, tmp_path, raw, named):
    image = tmp_path / "a.png"
    Image.fromarray(sprite_frames(False)[0]).save(image)
    foreign = tmp_path / "x.pal"
    foreign.write_bytes(raw)
    for args in (
        ["import", image, "--palette", foreign, "-o", tmp_path / "a.oxa"],
        ["render", scene, "--palette", foreign, "-o", tmp_path / "out"],
        ["info", scene, "--palette", foreign],
        ["recolor", scene, "--palette", foreign, "-o", tmp_path / "b.oxa"],
        ["batch", tmp_path, "--palette", foreign, "-o", tmp_path / "out"],
        ["preview", scene, "--palette", foreign, "-o", tmp_path / "p.html"],
    ):
        proc = oxa(*args)
        assert proc.returncode == 2 and proc.stderr.count("\n") == 1, (args, proc.stderr)
        assert f"--palette {foreign} is {named}, not this project's palette" in proc.stderr
        assert f"oxa palette convert {foreign} -o NEW.pal" in proc.stderr
    assert not (tmp_path / "a.oxa").exists() and not (tmp_path / "b.oxa").exists()
    assert not (tmp_path / "p.html").exists()
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


def test_palette_from_pictures(tmp_path):
    frames = sprite_frames(translucent=True)
    source = tmp_path / "walk.webp"
    write_animated(source, frames, "WEBP")
    out = ok("palette", "from", source, "-o", tmp_path / "walk.pal")
    assert "6 colours" in out and "first-appearance order" in out
    assert pal_colors(tmp_path / "walk.pal") == [COLORS[4], (120, 60, 30, 77), COLORS[0], COLORS[3], COLORS[1], COLORS[2]]
    out = ok("palette", "from", source, "-o", tmp_path / "four.pal", "--colors", 4)
    assert "4 colours" in out and "quantised" in out and "pixels moved, largest RGBA distance" in out
    assert len(pal_colors(tmp_path / "four.pal")) == 4


# ---------------------------------------------------------------- render extras

TWO = [(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255), (250, 200, 100, 128)]


@pytest.fixture
def two_by_two(tmp_path: Path) -> Path:
    """Two 2x2 frames, the second one pixel right of the first; a clear
    pixel in each and a translucent one in the first."""
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(TWO))
    path = tmp_path / "tiny.oxa"
    path.write_bytes(oxa_bytes([
        Frame(width=2, rows=[[Run(0, [0, 3])], [Run(1, [1])]]),
        Frame(width=2, rows=[[Run(0, [2, 2])], [Run(0, [1])]], x_offset=1),
    ], speed=5))
    return path


def px(*rows):
    return np.array([[TWO[i] if i is not None else (0, 0, 0, 0) for i in row] for row in rows], dtype=np.uint8)


FRAME0, FRAME1 = px([0, 3], [None, 1]), px([2, 2], [1, None])
SCENE0, SCENE1 = px([0, 3, None], [None, 1, None]), px([None, 2, 2], [None, 1, None])


def over(picture: np.ndarray, bg) -> np.ndarray:
    """``picture`` over one colour, from the compositing formula alone."""
    src = picture.astype(np.float64) / 255
    dst = np.broadcast_to(np.array(bg, dtype=np.float64) / 255, src.shape)
    a = src[..., 3:] + dst[..., 3:] * (1 - src[..., 3:])
    rgb = np.where(a > 0, (src[..., :3] * src[..., 3:] + dst[..., :3] * dst[..., 3:] * (1 - src[..., 3:])) / np.maximum(a, 1e-9), 0)
    return np.round(np.concatenate([rgb, a], axis=-1) * 255).astype(np.uint8)


def big(picture: np.ndarray, n: int) -> np.ndarray:
    return picture.repeat(n, axis=0).repeat(n, axis=1)


@pytest.mark.parametrize(
    "options, want",
    [
        ([], {"000": FRAME0, "001": FRAME1}),
        (["--scale", "3"], {"000": big(FRAME0, 3), "001": big(FRAME1, 3)}),
        (["--frames", "1"], {"001": FRAME1}),
        (["--frames", "1-"], {"001": FRAME1}),
        (["--bg", "#102030"], {"000": over(FRAME0, (16, 32, 48, 255)), "001": over(FRAME1, (16, 32, 48, 255))}),
        (["--canvas", "--frames", "1,0", "--scale", "2"], {"001": big(SCENE1, 2), "000": big(SCENE0, 2)}),
        (["--canvas-size", "4x3", "--bg", "#00000080"], {
            "000": over(np.pad(SCENE0, ((0, 1), (0, 1), (0, 0))), (0, 0, 0, 128)),
            "001": over(np.pad(SCENE1, ((0, 1), (0, 1), (0, 0))), (0, 0, 0, 128)),
        }),
    ],
    ids=["plain", "scale", "one frame", "open range", "bg", "canvas frames scaled", "canvas size bg"],
)
def test_png_pictures_scale_pick_and_fill_pixel_for_pixel(two_by_two, tmp_path, options, want):
    out = tmp_path / "out"
    ok("render", two_by_two, "-o", out, *options)
    assert sorted(p.name for p in out.iterdir()) == sorted(f"tiny_{k}.png" for k in want)
    for key, pixels in want.items():
        got = np.asarray(Image.open(out / f"tiny_{key}.png").convert("RGBA"))
        assert got.shape == pixels.shape and (np.abs(got.astype(int) - pixels) <= 1).all(), key


def test_scene_outputs_pick_scene_frames_and_scale(two_by_two, tmp_path):
    out = tmp_path / "out"
    ok("render", two_by_two, "-o", out, "--format", "apng,webp", "--frames", "1", "--scale", "2")
    for name in ("tiny.apng", "tiny.webp"):
        with Image.open(out / name) as im:
            assert getattr(im, "n_frames", 1) == 1
            assert (np.asarray(im.convert("RGBA")) == big(SCENE1, 2)).all(), name


@pytest.mark.parametrize("args, line", [
    (["--frames", "2"], "--frames 2-2: there are 2 frames, counted 0..1"),
    (["--frames", "1-0"], "a range runs up from 0"),
    (["--bg", "red"], "a colour is #rrggbb or #rrggbbaa"),
    (["--canvas-size", "4"], "a canvas size is WxH"),
])
def test_picture_options_refuse_in_one_line(two_by_two, tmp_path, args, line):
    proc = oxa("render", two_by_two, "-o", tmp_path / "out", *args)
    assert proc.returncode in (1, 2) and line in proc.stderr and proc.stderr.count("\n") == 1, proc.stderr


def test_canvas_size_gives_back_the_imported_images(tmp_path):
    """Import crops each picture to its visible box; --canvas-size with the
    pictures' size puts every frame back where it was."""
    frames = sprite_frames(translucent=True)
    names = []
    for n, f in enumerate(frames):
        names.append(tmp_path / f"a{n}.png")
        Image.fromarray(f).save(names[-1])
    ok("import", *names, "--palette", "auto", "-o", tmp_path / "a.oxa")
    assert "box: 6x5 at (0, 0), around every frame" in ok("info", tmp_path / "a.oxa")
    ok("render", "./a.oxa", "--canvas-size", "6x5", "-o", "out", cwd=tmp_path)
    for n, want in enumerate(frames):
        got = np.asarray(Image.open(tmp_path / "out" / f"a_{n:03d}.png").convert("RGBA"))
        assert visible_equal(got, want)


@pytest.mark.parametrize("layout", ["oxa", "hash", "array"])
@pytest.mark.parametrize("shape", [[], ["--sheet-columns", "1", "--sheet-padding", "3", "--sheet-extrude", "2"]], ids=["packed", "spaced"])
def test_sheets_in_each_atlas_layout_import_back_to_the_same_frames(scene, tmp_path, layout, shape):
    out = tmp_path / "out"
    ok("render", scene, "-o", out, "--format", "sheet", "--atlas", layout, *shape)
    atlas = json.loads((out / "scene.sheet.json").read_text())
    if layout != "oxa":
        entries = atlas["frames"].values() if layout == "hash" else atlas["frames"]
        assert all({"frame", "spriteSourceSize", "sourceSize", "duration"} <= set(e) for e in entries)
        assert atlas["meta"]["image"] == "scene.sheet.png" and set(atlas["meta"]["size"]) == {"w", "h"}
    ok("import", out / "scene.sheet.json", "--palette", tmp_path / "pal" / "p.pal", "-o", tmp_path / "back.oxa")
    same_frames(scene, tmp_path / "back.oxa")


def test_sheet_extrusion_repeats_the_edge_and_padding_keeps_frames_apart(two_by_two, tmp_path):
    out = tmp_path / "out"
    ok("render", two_by_two, "-o", out, "--format", "sheet", "--sheet-columns", "2", "--sheet-padding", "1", "--sheet-extrude", "1")
    sheet = np.asarray(Image.open(out / "tiny.sheet.png").convert("RGBA"))
    assert sheet.shape == (4, 9, 4)  # two 4x4 extruded cells and one clear column between them
    assert (sheet[:, 4] == 0).all()
    assert (sheet[:, :4] == np.pad(FRAME0, ((1, 1), (1, 1), (0, 0)), mode="edge")).all()
    frames = json.loads((out / "tiny.sheet.json").read_text())["frames"]
    assert [(f["x"], f["y"], f["w"], f["h"]) for f in frames] == [(1, 1, 2, 2), (6, 1, 2, 2)]


# ---------------------------------------------------------------- gallery and player


@pytest.fixture
def browser():
    from browser import CHROMIUM, Browser

    if CHROMIUM is None:
        pytest.skip("no chromium to open the page in (.ci/run installs Debian's chromium)")
    with Browser() as b:
        yield b


def test_gallery_shows_every_animation_and_opens_its_player(two_by_two, tmp_path, browser):
    art = tmp_path / "art"
    (art / "walk").mkdir(parents=True)
    (art / "pal").mkdir()
    (art / "pal" / "p.pal").write_bytes((tmp_path / "pal" / "p.pal").read_bytes())
    for name in ("walk/tiny_a.oxa", "walk/tiny_b.oxa", "hero.oxa"):
        (art / name).write_bytes(two_by_two.read_bytes())
    (art / "broken.oxa").write_bytes(b"")
    proc = oxa("preview", art, "-o", tmp_path / "art.html")
    assert proc.returncode == 1 and proc.stderr.count("\n") == 1 and "broken.oxa" in proc.stderr
    assert "3 animations" in proc.stdout

    browser.open((tmp_path / "art.html").as_uri())
    browser.wait("document.body.dataset.painted")
    assert browser.run("document.querySelectorAll('.card').length") == 3
    assert browser.run("[...document.querySelectorAll('.card .count')].map(e => e.textContent)") == ["2 frames"] * 3
    assert browser.run("document.querySelectorAll('.card img')[0].naturalWidth") == 3
    browser.run("const f = document.getElementById('filter'); f.value = 'tiny'; f.dispatchEvent(new Event('input'))")
    assert browser.run("document.querySelectorAll('.card:not(.hidden)').length") == 2
    assert browser.run("document.getElementById('shown').textContent") == "2 of 3 animations"

    browser.run("document.querySelector('.card:not(.hidden)').click()")
    browser.wait("document.body.dataset.ready === '1'")
    assert "_players/" in browser.run("location.pathname")
    browser.run("document.getElementById('next').click()")
    assert browser.run("location.hash") == "#frame=1&zoom=4&paused"
    assert browser.run("document.getElementById('status').textContent").startswith("scene frame 1 of 0\u20131")
    browser.run("const z = document.getElementById('zoom'); z.value = 7; z.dispatchEvent(new Event('input'))")
    assert browser.run("location.hash") == "#frame=1&zoom=7&paused"
    browser.run("document.getElementById('next').click()")
    assert browser.run("location.hash") == "#frame=0&zoom=7&paused"
    # The palette file holds 4 colours; the load's 252 fill entries are marked as padding.
    assert browser.run("document.querySelectorAll('#swatches div.padding').length") == 252
    assert browser.run("document.querySelectorAll('#swatches div:not(.padding)').length") == 4


def test_gallery_takes_a_name_with_placeholders_as_a_name_on_checks(two_by_two, tmp_path, browser):
    """A folder named like the page's own placeholders stays a name: the
    cards stand once, in the grid. Both pages show transparency on checks."""
    art = tmp_path / "art @CARDS@ @COUNT@"
    art.mkdir()
    (art / "pal").mkdir()
    (art / "pal" / "p.pal").write_bytes((tmp_path / "pal" / "p.pal").read_bytes())
    (art / "a.oxa").write_bytes(two_by_two.read_bytes())
    ok("preview", art, "-o", tmp_path / "g.html")
    browser.open((tmp_path / "g.html").as_uri())
    browser.wait("document.body.dataset.painted")
    assert browser.run("[document.title, document.querySelector('h1').textContent]") == [str(art)] * 2
    assert browser.run("document.querySelectorAll('.card').length") == 1
    checks = "getComputedStyle(document.querySelector('{}')).backgroundImage.split('linear-gradient').length - 1"
    assert browser.run(checks.format(".card .box")) == 2
    browser.run("document.querySelector('.card').click()")
    browser.wait("document.body.dataset.ready === '1'")
    assert browser.run(checks.format("#view")) == 2


def test_player_opens_where_its_address_says(two_by_two, tmp_path, browser):
    ok("preview", two_by_two, "-o", tmp_path / "p.html")
    browser.open((tmp_path / "p.html").as_uri() + "#frame=1&zoom=3&paused")
    browser.wait("document.body.dataset.ready === '1'")
    assert browser.run("document.getElementById('status').dataset.step") == "1"
    assert browser.run("location.hash") == "#frame=1&zoom=3&paused"
    assert browser.run("[document.getElementById('view').width, document.getElementById('view').height]") == [9, 6]


# ---------------------------------------------------------------- small GIFs


def gif_blocks(raw: bytes):
    """(global table entries, [(disposal, transparent flag, left, top, width, height)]) of a GIF."""
    table = 2 << (raw[10] & 7) if raw[10] & 0x80 else 0
    pos, frames, control = 13 + 3 * table, [], None
    while raw[pos] != 0x3B:
        if raw[pos] == 0x21:
            if raw[pos + 1] == 0xF9:
                control = ((raw[pos + 3] >> 2) & 7, raw[pos + 3] & 1)
            pos += 2
            while raw[pos]:
                pos += raw[pos] + 1
            pos += 1
            continue
        assert raw[pos] == 0x2C
        left, top, width, height, packed = struct.unpack_from("<HHHHB", raw, pos + 1)
        assert not packed & 0x80  # no local table
        frames.append((*control, left, top, width, height))
        pos += 11
        while raw[pos]:
            pos += raw[pos] + 1
        pos += 1
    return table, frames


@pytest.mark.parametrize("fixture, colors", [("scene", 10), ("two_by_two", 4)])
def test_gif_holds_only_used_colours_and_changed_rectangles_and_shows_the_pngs(request, tmp_path, fixture, colors):
    path = request.getfixturevalue(fixture)
    out = tmp_path / "out"
    ok("render", path, "-o", out, "--format", "gif,png", "--canvas", "--shadow-alpha", "255")
    raw = (out / f"{path.stem}.gif").read_bytes()
    table, frames = gif_blocks(raw)
    # the colours used and the transparent index, at the smallest power of two
    assert table == max(2, 1 << (colors).bit_length()) and table // 2 < colors + 1
    pngs = sorted(out.glob(f"{path.stem}_*.png"))
    assert len(frames) == len(pngs) >= 2
    with Image.open(pngs[0]) as first:
        assert frames[0][2:] == (0, 0, *first.size)
    assert all(w * h < frames[0][4] * frames[0][5] for *_, w, h in frames[1:])
    with Image.open(out / f"{path.stem}.gif") as gif:
        for i, png in enumerate(pngs):
            gif.seek(i)
            want = np.asarray(Image.open(png).convert("RGBA")).copy()
            want[..., 3] = np.where(want[..., 3] >= 128, 255, 0)  # the GIF's alpha threshold; scene is all 0 or 255
            assert visible_equal(np.asarray(gif.convert("RGBA")), want), i


def test_gif_clears_pixels_by_restoring_the_previous_rectangle(two_by_two, tmp_path):
    """Scene frame 1 leaves (0, 0) clear where frame 0 painted it: only a
    restored rectangle can clear it, so frame 0 is disposed that way."""
    ok("render", two_by_two, "-o", tmp_path, "--format", "gif")
    _, frames = gif_blocks((tmp_path / "tiny.gif").read_bytes())
    assert [f[0] for f in frames] == [2, 2]


@pytest.mark.parametrize("what", ["fifo", "directory", "unknown"])
def test_palette_commands_refuse_what_is_no_palette_in_one_line(tmp_path, what):
    path = tmp_path / "p.pal"
    if what == "fifo":
        os.mkfifo(path)  # a reader that opened it plainly would wait forever
    elif what == "directory":
        path.mkdir()
    else:
        path.write_bytes(b"\x00\x01\x02")
    for args in (["show", path], ["convert", path, "-o", tmp_path / "x.gpl"]):
        proc = subprocess.run(
            [sys.executable, "-m", "duziv_tools", "palette", *map(str, args)],
            capture_output=True, text=True, env=child_env(ROOT), timeout=60,
        )
        assert proc.returncode == 1 and proc.stderr.count("\n") == 1 and str(path) in proc.stderr, proc.stderr
    assert not (tmp_path / "x.gpl").exists()


@pytest.mark.parametrize("action", ["from", "convert", "show"])
def test_palette_commands_that_cannot_write_say_so_in_one_line(tmp_path, action):
    Image.fromarray(FRAME0).save(tmp_path / "a.png")
    (tmp_path / "p.pal").write_bytes(pal_bytes(TWO))
    (tmp_path / "file").write_bytes(b"")
    source = tmp_path / ("a.png" if action == "from" else "p.pal")
    proc = oxa("palette", action, source, "-o", tmp_path / "file" / "x.pal")
    assert proc.returncode == 1 and proc.stdout == "", proc.stdout
    assert proc.stderr == f"oxa: {tmp_path}/file/x.pal: cannot write: {tmp_path}/file: File exists\n"


def test_palette_and_gallery_outputs_never_land_on_their_inputs(two_by_two, tmp_path):
    picture = tmp_path / "a.png"
    Image.fromarray(FRAME0).save(picture)
    before = picture.read_bytes()
    for args in (
        ["palette", "from", picture, "-o", picture, "--to", "png"],
        ["palette", "show", tmp_path / "pal" / "p.pal", "-o", tmp_path / "pal" / "p.pal"],
        ["preview", tmp_path, "-o", two_by_two],
    ):
        proc = oxa(*args)
        assert proc.returncode == 2 and "would destroy it" in proc.stderr and proc.stderr.count("\n") == 1, proc.stderr
    assert picture.read_bytes() == before and (tmp_path / "pal" / "p.pal").read_bytes() == pal_bytes(TWO)
    # converting a palette onto itself reads it whole first: an edit in place
    ok("palette", "convert", tmp_path / "pal" / "p.pal", "-o", tmp_path / "pal" / "p.pal")
    assert (tmp_path / "pal" / "p.pal").read_bytes() == pal_bytes(TWO)
