"""Sheets as engines and editors write them, imported: grids of equal cells,
JSON keyed by picture (y from the bottom), text atlases of pages and regions,
XML TextureAtlas documents, and hash/array atlases with sprites stored
turned. Every sprite is asymmetric noise, so a wrong axis, sign or turn
shows as wrong pixels."""
from __future__ import annotations

import json
from pathlib import Path
from typing import Dict, List, Tuple

import pytest

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

from duziv_tools.failure import Failure  # noqa: E402
from duziv_tools.importing.sources import read_source  # noqa: E402
from test_sprites import loaded_frames, ok, on_canvas, oxa, visible_equal  # noqa: E402

COLORS = np.array([(20 * i, 255 - 15 * i, (37 * i) % 256, 255) for i in range(12)], dtype=np.uint8)


def sprite(seed: int, w: int, h: int) -> np.ndarray:
    """w x h pixels of the colours above, about a fifth clear, none of its
    mirror images or turns equal to it."""
    rng = np.random.default_rng(seed)
    out = COLORS[rng.integers(0, len(COLORS), (h, w))]
    out[rng.random((h, w)) < 0.2] = 0
    out[0, 0] = COLORS[0]  # a visible corner: the box is the sprite's own
    out[-1, -1] = COLORS[1]
    return out


def shelf(sprites: List[np.ndarray], width: int, gap: int = 1) -> Tuple[np.ndarray, List[Tuple[int, int]]]:
    """The sprites on shelves of a sheet ``width`` wide, with the top-left of each."""
    places, x, y, tallest = [], gap, gap, 0
    for s in sprites:
        h, w = s.shape[:2]
        if x + w + gap > width:
            x, y, tallest = gap, y + tallest + gap, 0
        places.append((x, y))
        x += w + gap
        tallest = max(tallest, h)
    sheet = np.zeros((y + tallest + gap, width, 4), dtype=np.uint8)
    for s, (x, y) in zip(sprites, places):
        sheet[y : y + s.shape[0], x : x + s.shape[1]] = s
    return sheet, places


def frames_of(path: Path):
    """What the import reader makes of ``path``: each frame's picture and name."""
    source = read_source(str(path))
    return source, [f.rgba for f in source.frames], [f.name for f in source.frames]


def imports_exactly(tmp_path: Path, args: List[object], wanted: List[np.ndarray], size: Tuple[int, int]) -> None:
    """``oxa import ARGS`` stores frames that, placed by their offsets on a
    canvas of ``size``, are ``wanted``."""
    out = tmp_path / "got.oxa"
    ok("import", *args, "--palette", "auto", "-o", out)
    _, _, rendered = loaded_frames(out)
    assert len(rendered) == len(wanted)
    for n, (got, want) in enumerate(zip(rendered, wanted)):
        picture = on_canvas(got, *size) if got.width else np.zeros((size[1], size[0], 4), np.uint8)
        assert visible_equal(picture, want), f"frame {n}"


# ---------------------------------------------------------------- grids


def test_a_3x2_grid_of_16x16_cells_imports_exactly(tmp_path):
    """Cells read row by row inside a margin, spacing between them; a partial
    column at the right is no cell; an empty cell before the last one with
    pixels is an empty frame, those after it are left out."""
    margin, spacing = 2, 3
    cells = [sprite(n, 16, 16) for n in range(6)]
    cells[2][...] = 0  # an empty cell among the others
    cells[5][...] = 0  # and one at the end
    sheet = np.zeros((2 * margin + 2 * 16 + spacing, 2 * margin + 3 * 16 + 2 * spacing + 10, 4), np.uint8)
    sheet[-margin:, :] = COLORS[3]  # margins and spacing are never read
    sheet[:, -10:] = COLORS[4]  # nor the partial column past the last whole cell
    for n, cell in enumerate(cells):
        r, c = divmod(n, 3)
        y, x = margin + r * (16 + spacing), margin + c * (16 + spacing)
        sheet[y : y + 16, x : x + 16] = cell
    Image.fromarray(sheet).save(tmp_path / "digits.png")
    grid = ["--grid", "16x16", "--grid-margin", margin, "--grid-spacing", spacing]
    imports_exactly(tmp_path, [tmp_path / "digits.png", *grid], cells[:5], (16, 16))
    imports_exactly(tmp_path, [tmp_path / "digits.png", *grid, "--grid-count", 2], cells[:2], (16, 16))

    from duziv_tools.foreign.grids import Grid, read_grid

    source = read_grid(str(tmp_path / "digits.png"), Grid(16, 16, margin, spacing))
    assert source.canvas == (16, 16) and len(source.frames) == 5


@pytest.mark.parametrize("args, reason", [
    (["--grid", "40x40"], "holds no whole 40x40 cell"),
    (["--grid", "4x4", "--grid-margin", "9"], "holds no whole 4x4 cell"),
    (["--grid", "0x4"], "not a cell size"),
    (["--grid-margin", "1"], "go with --grid"),
])
def test_grids_that_do_not_fit_are_refused_in_one_line(tmp_path, args, reason):
    Image.fromarray(sprite(1, 16, 16)).save(tmp_path / "s.png")
    proc = oxa("import", tmp_path / "s.png", *args, "--palette", "auto", "-o", tmp_path / "x.oxa")
    assert proc.returncode in (1, 2) and reason in proc.stderr and "Traceback" not in proc.stderr
    assert not (tmp_path / "x.oxa").exists()


def test_grid_cuts_single_pictures_only(tmp_path):
    frames = [Image.fromarray(sprite(n, 8, 8)) for n in range(2)]
    frames[0].save(tmp_path / "two.gif", save_all=True, append_images=frames[1:])
    Image.fromarray(sprite(1, 8, 8)).save(tmp_path / "s.png")
    (tmp_path / "s.atlas").write_text(json.dumps({"s.png": {"a": [0, 0, 4, 4]}}))
    for name, reason in (("two.gif", "holds 2 frames"), ("s.atlas", "an atlas, not a picture")):
        proc = oxa("import", tmp_path / name, "--grid", "4x4", "--palette", "auto", "-o", tmp_path / "x.oxa")
        assert proc.returncode == 1 and proc.stderr.count("\n") == 1 and reason in proc.stderr, proc.stderr
    assert not (tmp_path / "x.oxa").exists()


# ---------------------------------------------------------------- JSON keyed by picture


def test_a_theme_atlas_of_88_sprites_keyed_by_picture_imports_exactly(tmp_path):
    """88 named sprites of many sizes on one sheet, each rectangle's y counted
    from the sheet's bottom."""
    sprites = [sprite(100 + n, 5 + n % 9, 4 + (n * 7) % 11) for n in range(88)]
    names = [f"{'btn' if n % 2 else 'tab'}_{n}" for n in range(88)]
    sheet, places = shelf(sprites, 128)
    Image.fromarray(sheet).save(tmp_path / "theme-0.png")
    height = sheet.shape[0]
    doc = {"theme-0.png": {
        name: [x, height - y - s.shape[0], s.shape[1], s.shape[0]] for name, s, (x, y) in zip(names, sprites, places)
    }}
    (tmp_path / "theme.atlas").write_text(json.dumps(doc))
    source, got, got_names = frames_of(tmp_path / "theme.atlas")
    assert got_names == names
    assert all(np.array_equal(g, w) for g, w in zip(got, sprites)) and len(got) == 88
    out = tmp_path / "theme.oxa"
    ok("import", tmp_path / "theme.atlas", "--palette", "auto", "-o", out)
    _, _, rendered = loaded_frames(out)
    assert len(rendered) == 88
    for n, (frame, want) in enumerate(zip(rendered, sprites)):
        assert visible_equal(on_canvas(frame, want.shape[1], want.shape[0]), want), names[n]


# ---------------------------------------------------------------- text atlas


def text_fixture(tmp_path: Path, newer: bool) -> Tuple[Path, List[np.ndarray], List[str]]:
    """Two pages of trimmed regions on 20x14 originals; ``newer`` writes the
    one-line bounds/offsets form, else xy, size, orig, offset."""
    originals = [sprite(200 + n, 20, 14) for n in range(4)]
    trims = [(1, 2, 12, 9), (0, 0, 20, 14), (5, 1, 7, 13), (3, 4, 15, 5)]  # x, y, w, h on the original, from the top
    wanted, text, names = [], [], []
    for page in range(2):
        pieces = [originals[n][y : y + h, x : x + w] for n, (x, y, w, h) in enumerate(trims) if n // 2 == page]
        sheet, places = shelf(pieces, 40)
        Image.fromarray(sheet).save(tmp_path / f"p{page}.png")
        text += ["", f"p{page}.png", f"size: {sheet.shape[1]}, {sheet.shape[0]}", "format: RGBA8888",
                 "filter: Nearest, Nearest", "repeat: none"]
        for k, (sx, sy) in enumerate(places):
            n = 2 * page + k
            x, y, w, h = trims[n]
            ox, oy = x, 14 - y - h  # from the original's bottom-left
            name = "walk" if n < 3 else "idle"
            names.append(f"walk_{n}" if n < 3 else "idle")
            text.append(name)
            if newer:
                text += [f"bounds: {sx}, {sy}, {w}, {h}", f"offsets: {ox}, {oy}, 20, 14"]
            else:
                text += ["  rotate: false", f"  xy: {sx}, {sy}", f"  size: {w}, {h}", "  orig: 20, 14",
                         f"  offset: {ox}, {oy}"]
            text.append(f"{'' if newer else '  '}index: {n if n < 3 else -1}")
            want = np.zeros((14, 20, 4), np.uint8)
            want[y : y + h, x : x + w] = originals[n][y : y + h, x : x + w]
            wanted.append(want)
    path = tmp_path / "hero.atlas"
    path.write_text("\n".join(text) + "\n")
    return path, wanted, names


@pytest.mark.parametrize("newer", [False, True], ids=["xy-size-orig-offset", "bounds-offsets"])
def test_text_atlas_regions_land_on_their_originals(tmp_path, newer):
    path, wanted, names = text_fixture(tmp_path, newer)
    source, got, got_names = frames_of(path)
    assert got_names == names and source.canvas == (20, 14)
    assert len(got) == 4 and all(np.array_equal(g, w) for g, w in zip(got, wanted))
    imports_exactly(tmp_path, [path], wanted, (20, 14))


def test_max_pixels_holds_for_text_atlases_and_is_not_left_behind(tmp_path):
    """--max-pixels caps the frames an atlas cuts as it caps a picture's, and
    an import leaves neither its cap nor Pillow's limit to the next one."""
    from duziv_tools.importing.plan import ImportPlan, build
    from duziv_tools.failure import Failure

    path, wanted, _ = text_fixture(tmp_path, newer=False)
    limit = Image.MAX_IMAGE_PIXELS
    with pytest.raises(Failure, match="more than 1000 pixels"):
        build(ImportPlan(images=[str(path)], palette="auto", out=tmp_path / "capped.oxa", max_pixels=1000))
    assert Image.MAX_IMAGE_PIXELS == limit and not (tmp_path / "capped.oxa").exists()
    build(ImportPlan(images=[str(path)], palette="auto", out=tmp_path / "whole.oxa"))
    assert (tmp_path / "whole.oxa").is_file()


# ---------------------------------------------------------------- XML TextureAtlas


def test_xml_subtextures_sit_at_minus_frame_x_y_in_their_frames(tmp_path):
    sprites = [sprite(300 + n, 6 + n, 9 - n) for n in range(3)]
    sheet, places = shelf(sprites, 32)
    Image.fromarray(sheet).save(tmp_path / "ui.png")
    frame_xy = [(-2, -3), (0, 0), (-7, -1)]
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', '<TextureAtlas imagePath="ui.png">']
    wanted = []
    for n, (s, (x, y), (fx, fy)) in enumerate(zip(sprites, places, frame_xy)):
        h, w = s.shape[:2]
        lines.append(
            f'  <SubTexture name="b{n}" x="{x}" y="{y}" width="{w}" height="{h}" '
            f'frameX="{fx}" frameY="{fy}" frameWidth="16" frameHeight="12"/>'
        )
        want = np.zeros((12, 16, 4), np.uint8)
        want[-fy : -fy + h, -fx : -fx + w] = s
        wanted.append(want)
    lines.append("</TextureAtlas>")
    (tmp_path / "ui.xml").write_text("\n".join(lines))
    source, got, names = frames_of(tmp_path / "ui.xml")
    assert names == ["b0", "b1", "b2"] and source.canvas == (16, 12)
    assert all(np.array_equal(g, w) for g, w in zip(got, wanted))
    imports_exactly(tmp_path, [tmp_path / "ui.xml"], wanted, (16, 12))


# ---------------------------------------------------------------- hash and array, turned


@pytest.mark.parametrize("layout", ["hash", "array"])
@pytest.mark.parametrize("turned_size", [False, True], ids=["frame-upright", "frame-turned"])
def test_rotated_frames_are_turned_back_counter_clockwise(tmp_path, layout, turned_size):
    """Sprites stored turned 90 degrees clockwise, ``frame.w``/``h`` giving the
    upright size or the turned one; frame tags become the source's tags."""
    uprights = [sprite(400 + n, 7 + 2 * n, 4 + n) for n in range(3)]
    rotated = [True, False, True]
    stored = [np.rot90(s, -1) if r else s for s, r in zip(uprights, rotated)]
    sheet, places = shelf(stored, 40)
    Image.fromarray(sheet).save(tmp_path / "s.png")
    entries = []
    for n, (s, r, (x, y)) in enumerate(zip(uprights, rotated, places)):
        h, w = s.shape[:2]
        fw, fh = (h, w) if r and turned_size else (w, h)
        entries.append((f"f{n}", {
            "frame": {"x": x, "y": y, "w": fw, "h": fh}, "rotated": r, "trimmed": True,
            "spriteSourceSize": {"x": 1, "y": 2, "w": w, "h": h}, "sourceSize": {"w": 20, "h": 16},
        }))
    meta = {"image": "s.png", "frameTags": [{"name": "run", "from": 0, "to": 1}, {"name": "stop", "from": 2, "to": 2}]}
    doc = {"frames": dict(entries), "meta": meta} if layout == "hash" else {
        "frames": [dict(e, filename=k) for k, e in entries], "meta": meta}
    (tmp_path / "s.json").write_text(json.dumps(doc))
    wanted = []
    for s in uprights:
        want = np.zeros((16, 20, 4), np.uint8)
        want[2 : 2 + s.shape[0], 1 : 1 + s.shape[1]] = s
        wanted.append(want)
    source, got, names = frames_of(tmp_path / "s.json")
    assert names == ["f0", "f1", "f2"] and source.canvas == (20, 16)
    assert source.tags == [("run", 0, 1), ("stop", 2, 2)]
    assert all(np.array_equal(g, w) for g, w in zip(got, wanted))


# ---------------------------------------------------------------- refusals


def one_line_refusal(tmp_path: Path, path: Path, *words: str) -> None:
    proc = oxa("import", path, "--palette", "auto", "-o", tmp_path / "x.oxa")
    lines = proc.stderr.splitlines()
    assert proc.returncode == 1 and len(lines) == 1 and lines[0].startswith("oxa: "), proc.stderr
    assert all(w in lines[0] for w in words), lines[0]
    assert not (tmp_path / "x.oxa").exists()


LAUGHS = (
    '<?xml version="1.0"?>\n<!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;">]>\n'
    '<TextureAtlas imagePath="s.png"><SubTexture name="&lol2;" x="0" y="0" width="2" height="2"/></TextureAtlas>'
)
OUTSIDE = (
    '<?xml version="1.0"?>\n<!DOCTYPE t [<!ENTITY x SYSTEM "file:///etc/passwd">]>\n'
    '<TextureAtlas imagePath="s.png"><SubTexture name="&x;" x="0" y="0" width="2" height="2"/></TextureAtlas>'
)


@pytest.mark.parametrize("name, text, words", [
    ("r.atlas", "s.png\nsize: 4, 4\nformat: RGBA8888\nhero\n  rotate: true\n  xy: 0, 0\n  size: 2, 2\n",
     ["region 'hero'", "rotated", "text atlas"]),
    ("r.atlas", "s.png\nsize: 4,4\nhero\nbounds: 0, 0, 2, 2\nrotate: 90\n", ["rotated", "text atlas"]),
    ("r.atlas", "s.png\nsize: 4, 4\nhero\n  xy: 3, 3\n  size: 2, 2\n", ["outside the 4x4 sheet"]),
    ("r.xml", '<TextureAtlas imagePath="s.png"><SubTexture name="a" x="0" y="0" width="2" height="2" rotated="true"/>'
     "</TextureAtlas>", ["SubTexture 'a'", "rotated", "XML TextureAtlas"]),
    ("r.xml", LAUGHS, ["DOCTYPE"]),
    ("r.xml", OUTSIDE, ["DOCTYPE"]),
    ("r.xml", "<Atlas/>", ["not a sprite atlas"]),
    ("r.xml", "<TextureAtlas imagePath='s.png'><SubTexture", ["not XML"]),
    ("r.json", json.dumps({"frames": {"a": {"frame": {"x": 0, "y": 0, "w": 2, "h": 2}}},
                           "meta": {"image": "s.png", "frameTags": [{"name": "t", "from": 0, "to": 3}]}}),
     ["frameTags", "counted 0..0"]),
])
def test_atlases_it_does_not_read_are_refused_in_one_line(tmp_path, name, text, words):
    Image.fromarray(sprite(9, 4, 4)).save(tmp_path / "s.png")
    (tmp_path / name).write_text(text)
    one_line_refusal(tmp_path, tmp_path / name, *words)


def test_an_atlas_names_its_pictures_as_inputs(tmp_path):
    """The pictures a text atlas names are inputs: writing over one is refused."""
    path, _, _ = text_fixture(tmp_path, newer=False)
    proc = oxa("import", path, "--palette", "auto", "-o", tmp_path / "p1.png")
    assert proc.returncode != 0 and "p1.png" in proc.stderr
    with Image.open(tmp_path / "p1.png") as kept:
        assert kept.size[0] == 40


def test_a_picture_is_still_a_picture_whatever_its_name(tmp_path):
    Image.fromarray(sprite(5, 6, 6)).save(tmp_path / "odd.atlas", format="PNG")
    imports_exactly(tmp_path, [tmp_path / "odd.atlas"], [sprite(5, 6, 6)], (6, 6))
    with pytest.raises(Failure):
        read_source(str(tmp_path / "missing.xml"))
