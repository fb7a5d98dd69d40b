"""Packed sheets: frames of many sizes packed by size, a border round the
sheet, identical frames stored once, atlas keys from --name-format. No
rectangle overlaps another or leaves the sheet, and every sheet imports back
to the frames it was made from."""
from __future__ import annotations

import json
import random
from pathlib import Path

import pytest

from conftest import Frame, Run, oxa_bytes, pal_bytes, ramp_palette
from duziv_tools.pictures.packing import layout

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

from test_sprites import loaded_frames, ok, oxa  # noqa: E402


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("packed", [True, False], ids=["packed", "rows"])
def test_no_rectangle_overlaps_another_or_leaves_the_sheet(seed, packed):
    rng = random.Random(seed)
    count = rng.randint(1, 40)
    sizes = [(rng.randint(0, 30), rng.randint(0, 30)) if rng.random() > 0.1 else (0, 0) for _ in range(count)]
    keys = [rng.randint(0, 5) for _ in sizes] if seed % 2 else []
    padding, extrude, border = rng.randint(0, 3), rng.randint(0, 2), rng.randint(0, 3)
    done = layout(sizes, keys, None, padding, extrude, border, packed)
    owner = {}
    # Each stored frame with its extrusion, grown by the padding on its right
    # and bottom: no two may touch, and all lie inside the border.
    taken = np.zeros((done.height + padding, done.width + padding), dtype=np.int32)
    for n in done.stored:
        (x, y), (w, h) = done.places[n], sizes[n]
        assert w and h
        left, top, right, bottom = x - extrude, y - extrude, x + w + extrude, y + h + extrude
        assert border <= left and border <= top and right <= done.width - border and bottom <= done.height - border
        area = taken[top : bottom + padding, left : right + padding]
        assert not area.any(), f"frame {n} overlaps frame {area.max() - 1}"
        area[...] = n + 1
        owner[(keys[n] if keys else n, sizes[n])] = n
    # Every frame with pixels has a place; equal keys and sizes share one.
    for n, size in enumerate(sizes):
        if size[0] and size[1]:
            assert done.places[n] == done.places[owner[(keys[n] if keys else n, size)]]
    assert len(done.stored) == len(owner)


def noisy_frame(seed: int, width: int, height: int, x: int, y: int) -> Frame:
    """A frame of ramp indices with a ragged left edge: no turn or mirror of it is it."""
    rng = random.Random(seed)
    rows = []
    for r in range(height):
        skip = rng.randint(0, width // 3) if r else 0
        rows.append([Run(skip, [rng.randint(1, 200) for _ in range(width - skip)])])
    return Frame(width=width, rows=rows, x_offset=x, y_offset=y)


@pytest.fixture
def mixed(tmp_path: Path) -> Path:
    """A dozen frames of mixed sizes; frame 7 repeats frame 2 elsewhere, frame
    9 is empty."""
    sizes = [(9, 4), (3, 14), (12, 12), (6, 5), (20, 3), (4, 4), (7, 11), (0, 0), (15, 6), (2, 9), (5, 5), (11, 2)]
    frames = [noisy_frame(n, w, h, n - 3, 2 * n) if w else Frame() for n, (w, h) in enumerate(sizes)]
    frames[7] = noisy_frame(2, 12, 12, 30, -4)
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(ramp_palette()))
    path = tmp_path / "mixed.oxa"
    path.write_bytes(oxa_bytes(frames, speed=40))
    return path


def frames_of(path: Path):
    _, _, rendered = loaded_frames(path)
    return [(f.width, f.height, f.offset_x, f.offset_y, f.pixels) for f in rendered]


@pytest.mark.parametrize("atlas", ["oxa", "hash", "array"])
@pytest.mark.parametrize("extra", [
    ["--sheet-pack"],
    ["--sheet-pack", "--sheet-border", "3", "--sheet-padding", "2", "--sheet-extrude", "1"],
    ["--sheet-pack", "--sheet-merge-duplicates", "--sheet-border", "1"],
    ["--sheet-merge-duplicates", "--sheet-columns", "4"],
], ids=["pack", "pack-border-padding-extrude", "pack-merge", "rows-merge"])
def test_every_packed_sheet_imports_back_to_the_same_frames(tmp_path, mixed, atlas, extra):
    out = tmp_path / "out"
    ok("render", mixed, "-o", out, "--format", "sheet", "--atlas", atlas, *extra)
    ok("import", out / "mixed.sheet.json", "--palette", tmp_path / "pal" / "p.pal", "-o", tmp_path / "back.oxa")
    assert frames_of(tmp_path / "back.oxa") == frames_of(mixed)
    doc = json.loads((out / "mixed.sheet.json").read_text())
    entries = doc["frames"] if atlas != "hash" else list(doc["frames"].values())
    rect = (lambda e: (e["x"], e["y"])) if atlas == "oxa" else (lambda e: (e["frame"]["x"], e["frame"]["y"]))
    with Image.open(out / "mixed.sheet.png") as sheet:
        pixels = np.asarray(sheet.convert("RGBA"))
    if "--sheet-merge-duplicates" in extra:
        assert rect(entries[7]) == rect(entries[2])
    else:
        assert rect(entries[7]) != rect(entries[2])
    if "--sheet-border" in extra:
        border = int(extra[extra.index("--sheet-border") + 1])
        assert not pixels[:border].any() and not pixels[-border:].any()
        assert not pixels[:, :border].any() and not pixels[:, -border:].any()
        assert pixels[border : border + 1].any() or pixels[:, border : border + 1].any()


def test_name_format_keys_the_atlas(tmp_path, mixed):
    ok("render", mixed, "-o", tmp_path, "--format", "sheet", "--atlas", "hash", "--name-format", "{name}/{index:02d}")
    doc = json.loads((tmp_path / "mixed.sheet.json").read_text())
    assert list(doc["frames"]) == [f"mixed/{i:02d}" for i in range(12)]
    ok("render", mixed, "-o", tmp_path, "--format", "sheet", "--atlas", "array")
    doc = json.loads((tmp_path / "mixed.sheet.json").read_text())
    assert [e["filename"] for e in doc["frames"]] == [f"mixed_{i:03d}.png" for i in range(12)]


@pytest.mark.parametrize("pattern, words", [
    ("{name.__class__}", "not a field"),
    ("{index.real}", "not a field"),
    ("{name[0]}", "not a field"),
    ("{0}", "not a field"),
    ("{}", "not a field"),
    ("{name!r}", "plain format suffix"),
    ("{index:{name}}", "plain format suffix"),
    ("{name:03d}", "{name:03d}"),
    ("frame.png", "no field"),
    ("{index", "--name-format"),
])
def test_name_formats_reach_no_attribute_or_item(tmp_path, mixed, pattern, words):
    proc = oxa("render", mixed, "-o", tmp_path, "--format", "sheet", "--atlas", "hash", "--name-format", pattern)
    assert proc.returncode == 2 and words in proc.stderr and "Traceback" not in proc.stderr
    assert not list(tmp_path.glob("*.sheet.*"))


def test_a_name_format_that_names_two_frames_alike_fails_in_one_line(tmp_path, mixed):
    proc = oxa("render", mixed, "-o", tmp_path, "--format", "sheet", "--atlas", "hash", "--name-format", "{name}")
    assert proc.returncode == 1 and proc.stderr.count("\n") == 1
    assert "names frames 0 and 1 both 'mixed'" in proc.stderr
    proc = oxa("render", mixed, "-o", tmp_path, "--format", "sheet", "--name-format", "{index}")
    assert proc.returncode == 2 and "--atlas hash or array" in proc.stderr


def test_a_bordered_sheet_is_charged_at_its_own_size(tmp_path, mixed):
    """The run is charged from the frames' area first; the sheet a border
    makes far larger is refused at its own size, before it is made."""
    proc = oxa("render", mixed, "-o", tmp_path / "out", "--format", "sheet", "--sheet-border", "2000", "--max-memory", "48M")
    lines = proc.stderr.splitlines()
    assert proc.returncode == 1 and len(lines) == 1 and lines[0].endswith("needs about 125 MiB, above --max-memory 48M"), proc.stderr
    assert not list((tmp_path / "out").glob("*.png"))
