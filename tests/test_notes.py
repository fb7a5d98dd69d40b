"""Round trips that keep what the source said: an indexed source's palette
order and indices, each frame's duration, sprite names, the canvas; the
notes beside the animation that hold them, and what happens when the notes
no longer fit the file."""
from __future__ import annotations

import hashlib
import json
import re
import warnings
from contextlib import contextmanager
from pathlib import Path
from typing import Iterator, List, Sequence, Tuple

import pytest

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")
ImageSequence = pytest.importorskip("PIL.ImageSequence")

from test_oxa_inputs import oxa, ours  # noqa: E402


@contextmanager
def _no_warnings() -> Iterator[None]:
    """Notes that do not fit are reported in values, never as warnings."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


def said(proc) -> str:
    """Status lines and reports together."""
    return (proc.stdout or b"").decode() + proc.stderr.decode()

# Index 0 is clear; 6 repeats 1; the order is nothing a sort would give.
SOURCE_RGB = [(9, 9, 9), (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (0, 0, 0), (255, 0, 0), (7, 7, 7)]


def indexed_gif(path: Path, delays: Sequence[int], rgb: Sequence[Tuple[int, int, int]] = SOURCE_RGB) -> List[np.ndarray]:
    """A GIF of len(delays) 6x5 frames over one palette, index 0 clear;
    returns each frame's indices."""
    frames, indices = [], []
    for k in range(len(delays)):
        grid = np.zeros((5, 6), dtype=np.uint8)
        grid[2, 1 : k + 2] = (4, 2, 3, 7)[k % 4]
        grid[4, 5] = 1
        grid[0, 0] = 5 if k % 2 else 0
        im = Image.frombytes("P", (grid.shape[1], grid.shape[0]), grid.tobytes())
        im.putpalette([c for entry in rgb for c in entry])
        frames.append(im)
        indices.append(grid)
    frames[0].save(
        path, save_all=True, append_images=frames[1:], duration=list(delays), loop=0,
        transparency=0, disposal=2, optimize=False,
    )
    return indices


def gif_delays(path: Path) -> List[int]:
    with Image.open(path) as im:
        out = []
        for i in range(im.n_frames):
            im.seek(i)
            im.load()
            out.append(im.info["duration"])
        return out


def test_indexed_gif_keeps_its_palette_order_and_indices_to_a_gif(tmp_path: Path) -> None:
    indices = indexed_gif(tmp_path / "walk.gif", [100] * 4)
    done = oxa("import", "walk.gif", "--palette", "auto", "-o", "walk.oxa", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "the source's palette of 8 colours kept in its order" in said(done)
    pal = (tmp_path / "pal" / "walk.pal").read_bytes()
    want = [c + (0 if i == 0 else 255,) for i, c in enumerate(SOURCE_RGB)]
    assert pal == bytes((len(want), 0, 0, 0)) + b"".join(bytes(c) for c in want)
    # palette from reads the same source the same way.
    assert oxa("palette", "from", "walk.gif", "-o", "again.pal", cwd=tmp_path).returncode == 0
    assert (tmp_path / "again.pal").read_bytes() == pal

    assert oxa("render", "walk.oxa", "-o", "out", "--format", "gif", cwd=tmp_path).returncode == 0
    with Image.open(tmp_path / "out" / "walk.gif") as back:
        assert back.mode == "P"
        table = back.getpalette()
        assert [tuple(table[3 * i : 3 * i + 3]) for i in range(1, 8)] == SOURCE_RGB[1:]
        assert back.info["transparency"] == 0
        first = np.asarray(back)
    assert first.shape == indices[0].shape
    assert (first == indices[0]).all()


def test_palette_order_is_not_kept_for_fewer_colours_than_the_source_gives(tmp_path: Path) -> None:
    indexed_gif(tmp_path / "walk.gif", [100] * 4)
    done = oxa("import", "walk.gif", "--palette", "auto", "--colors", "3", "-o", "w.oxa", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "3 colours are fewer than the source's 8-entry palette: its order is not kept" in said(done)
    assert (tmp_path / "pal" / "w.pal").read_bytes()[0] == 3


@pytest.mark.parametrize("fmt", ["gif", "apng", "webp"])
def test_frame_delays_come_back_from_the_notes(fmt: str, tmp_path: Path) -> None:
    indexed_gif(tmp_path / "walk.gif", [30, 60, 90, 60])
    assert oxa("import", "walk.gif", "--palette", "auto", "-o", "walk.oxa", cwd=tmp_path).returncode == 0
    notes = json.loads((tmp_path / "walk.oxa.json").read_text())
    assert notes["oxa-notes"] == 1 and notes["durations_ms"] == [30, 60, 90, 60]
    assert notes["canvas"] == {"w": 6, "h": 5} and notes["loop"] == 0
    done = oxa("render", "walk.oxa", "-o", "out", "--format", fmt, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert gif_delays(tmp_path / "out" / f"walk.{fmt}") == [30, 60, 90, 60]
    # --ms still says how long every frame lasts.
    assert oxa("render", "walk.oxa", "-o", "fixed", "--format", fmt, "--ms", "50", cwd=tmp_path).returncode == 0
    assert gif_delays(tmp_path / "fixed" / f"walk.{fmt}") == [50] * 4


def hash_atlas(tmp_path: Path) -> None:
    """Three sprites cut from a 9x7 canvas, named, with one tag."""
    sheet = np.zeros((3, 9, 4), dtype=np.uint8)
    sheet[:, 0:2] = (200, 10, 10, 255)
    sheet[:, 3:6] = (10, 200, 10, 255)
    sheet[:, 6:9] = (10, 10, 200, 255)
    Image.fromarray(sheet).save(tmp_path / "hero.png")
    frames = {
        "hero idle.png": {"frame": {"x": 0, "y": 0, "w": 2, "h": 3}, "spriteSourceSize": {"x": 4, "y": 1, "w": 2, "h": 3}},
        "hero run 1.png": {"frame": {"x": 3, "y": 0, "w": 3, "h": 3}, "spriteSourceSize": {"x": 2, "y": 4, "w": 3, "h": 3}},
        "hero run 2.png": {"frame": {"x": 6, "y": 0, "w": 3, "h": 3}, "spriteSourceSize": {"x": 6, "y": 0, "w": 3, "h": 3}},
    }
    for entry in frames.values():
        entry["sourceSize"] = {"w": 9, "h": 7}
        entry["duration"] = 80
    meta = {"image": "hero.png", "frameTags": [{"name": "run", "from": 1, "to": 2, "direction": "forward"}]}
    (tmp_path / "hero.json").write_text(json.dumps({"frames": frames, "meta": meta}))


@pytest.mark.parametrize("atlas", ["hash", "array"])
def test_atlas_names_and_canvas_come_back_in_the_sheet(atlas: str, tmp_path: Path) -> None:
    hash_atlas(tmp_path)
    assert oxa("import", "hero.json", "--palette", "auto", "-o", "hero.oxa", cwd=tmp_path).returncode == 0
    notes = json.loads((tmp_path / "hero.oxa.json").read_text())
    assert notes["names"] == ["hero idle.png", "hero run 1.png", "hero run 2.png"]
    assert notes["canvas"] == {"w": 9, "h": 7} and notes["origin"] == {"x": 0, "y": 0}
    assert notes["tags"] == [{"name": "run", "from": 1, "to": 2}]
    done = oxa("render", "hero.oxa", "-o", "out", "--format", "sheet", "--atlas", atlas, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    back = json.loads((tmp_path / "out" / "hero.sheet.json").read_text())
    frames = back["frames"]
    entries = list(frames.items()) if atlas == "hash" else [(f["filename"], f) for f in frames]
    assert [name for name, _ in entries] == ["hero idle.png", "hero run 1.png", "hero run 2.png"]
    assert {json.dumps(e["sourceSize"]) for _, e in entries} == {json.dumps({"w": 9, "h": 7})}
    assert [(e["spriteSourceSize"]["x"], e["spriteSourceSize"]["y"]) for _, e in entries] == [(4, 1), (2, 4), (6, 0)]
    assert back["meta"]["frameTags"] == [{"name": "run", "from": 1, "to": 2, "direction": "forward"}]
    # The scene outputs stand on the same canvas.
    assert oxa("render", "hero.oxa", "-o", "out", "--format", "png", "--canvas", cwd=tmp_path).returncode == 0
    with Image.open(tmp_path / "out" / "hero_001.png") as im:
        assert im.size == (9, 7)
        assert im.getpixel((2, 4)) == (10, 200, 10, 255)
    # --canvas-size still wins.
    assert oxa("render", "hero.oxa", "-o", "sized", "--format", "gif", "--canvas-size", "20x20", cwd=tmp_path).returncode == 0
    with Image.open(tmp_path / "sized" / "hero.gif") as im:
        assert im.size == (20, 20)


def test_notes_for_other_bytes_are_ignored_with_one_line(tmp_path: Path) -> None:
    indexed_gif(tmp_path / "walk.gif", [30, 60, 90, 60])
    assert oxa("import", "walk.gif", "--palette", "auto", "-o", "walk.oxa", cwd=tmp_path).returncode == 0
    # The animation replaced by one that leaves the notes as they were.
    indexed_gif(tmp_path / "other.gif", [30, 60, 90])
    replaced = oxa("import", "other.gif", "--palette", "auto", "-o", "walk.oxa", "--no-notes", cwd=tmp_path)
    assert replaced.returncode == 0, replaced.stderr
    done = oxa("render", "walk.oxa", "-o", "out", "--format", "gif", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    said = [x for x in ours(done) if "notes" in x]
    assert len(said) == 1 and "sha256 differs" in said[0]
    assert gif_delays(tmp_path / "out" / "walk.gif") == [100] * 3


@pytest.mark.parametrize("damage", [b"", b"[]", b'{"oxa-notes": 2}', b'{"oxa-notes": 1, "sha256": 5}', b"\xff"])
def test_damaged_notes_are_ignored_never_fatal(damage: bytes, tmp_path: Path) -> None:
    indexed_gif(tmp_path / "walk.gif", [30, 60, 90, 60])
    assert oxa("import", "walk.gif", "--palette", "auto", "-o", "walk.oxa", cwd=tmp_path).returncode == 0
    (tmp_path / "walk.oxa.json").write_bytes(damage)
    done = oxa("render", "walk.oxa", "-o", "out", "--format", "gif", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert len([x for x in ours(done) if "notes" in x and "ignored" in x]) == 1


def test_no_notes_and_streams_write_none(tmp_path: Path) -> None:
    indexed_gif(tmp_path / "walk.gif", [30, 60, 90, 60])
    assert oxa("import", "walk.gif", "--palette", "auto", "-o", "walk.oxa", "--no-notes", cwd=tmp_path).returncode == 0
    assert not (tmp_path / "walk.oxa.json").exists()
    with open(tmp_path / "piped.oxa", "wb") as sink:
        done = oxa(
            "import", "walk.gif", "--palette", "auto", "--palette-out", "p.pal", "--project", ".", "-o", "/dev/stdout",
            cwd=tmp_path, stdout=sink, stderr=-1,
        )
    assert done.returncode == 0, done.stderr
    assert "a stream: the notes the sources give are not written" in said(done)
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.endswith(".json")) == []


@pytest.fixture
def walk(tmp_path: Path) -> Path:
    """walk.oxa imported from a GIF of delays 30, 60, 90, 60 ms, with its notes."""
    indexed_gif(tmp_path / "walk.gif", [30, 60, 90, 60])
    done = oxa("import", "walk.gif", "--palette", "auto", "-o", "walk.oxa", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    return tmp_path


def test_info_says_where_canvas_and_timing_come_from(walk: Path) -> None:
    done = oxa("info", "walk.oxa", cwd=walk)
    text = done.stdout.decode()
    assert "canvas: 6x5 from the notes" in text
    assert "timing: each frame's duration from the notes, ms: 30, 60, 90, 60" in text
    report = json.loads(oxa("info", "--json", "walk.oxa", cwd=walk).stdout)[0]["notes"]
    assert report["timing"] == "notes" and report["canvas"] == {"w": 6, "h": 5}
    (walk / "walk.oxa.json").unlink()
    text = oxa("info", "walk.oxa", cwd=walk).stdout.decode()
    assert "notes: none" in text and "timing: one duration for every frame" in text


def test_recolor_carries_the_notes_with_the_new_hash(walk: Path) -> None:
    done = oxa("recolor", "walk.oxa", "--hue", "90", "-o", "night/walk.oxa", cwd=walk)
    assert done.returncode == 0, done.stderr
    before = json.loads((walk / "walk.oxa.json").read_text())
    after = json.loads((walk / "night" / "walk.oxa.json").read_text())
    assert after["sha256"] == hashlib.sha256((walk / "night" / "walk.oxa").read_bytes()).hexdigest()
    assert {k: v for k, v in after.items() if k != "sha256"} == {k: v for k, v in before.items() if k != "sha256"}
    # In place too: the notes follow the new bytes.
    assert oxa("recolor", "walk.oxa", "--swap", "1:2", "-o", "walk.oxa", cwd=walk).returncode == 0
    done = oxa("render", "walk.oxa", "-o", "out", "--format", "gif", cwd=walk)
    assert done.returncode == 0 and not ours(done)
    assert gif_delays(walk / "out" / "walk.gif") == [30, 60, 90, 60]


def test_animation_reads_notes_and_save_carries_them(walk: Path) -> None:
    from duziv_tools.loading.animation import Animation

    with _no_warnings():
        anim = Animation.open(walk / "walk.oxa")
    assert anim.notes.durations_ms == [30, 60, 90, 60] and anim.notes_problem is None
    assert [s.shape for s in anim.scene()] == [(5, 6, 4)] * 4
    anim.save(walk / "copy.oxa")
    kept = json.loads((walk / "copy.oxa.json").read_text())
    assert kept["durations_ms"] == [30, 60, 90, 60] and kept["canvas"] == {"w": 6, "h": 5}
    (walk / "copy.oxa.json").write_text(json.dumps(dict(kept, sha256="0" * 64)))
    with _no_warnings():
        stale = Animation.open(walk / "copy.oxa")
    assert stale.notes is None and "sha256 differs" in stale.notes_problem


def test_a_scene_without_a_canvas_in_the_notes_takes_the_frames_box(walk: Path) -> None:
    """Notes that name the frames but give no canvas leave the scene on the
    box around every frame."""
    from duziv_tools.loading.animation import Animation

    notes = json.loads((walk / "walk.oxa.json").read_text())
    del notes["canvas"], notes["origin"]
    (walk / "walk.oxa.json").write_text(json.dumps(notes))
    with _no_warnings():
        anim = Animation.open(walk / "walk.oxa")
    assert anim.notes is not None and anim.notes.canvas is None
    assert len(anim.scene()) == 4


def test_pillow_plugin_reads_notes_and_save_carries_them(walk: Path) -> None:
    import duziv_tools.pillow  # noqa: F401

    with _no_warnings(), Image.open(walk / "walk.oxa") as im:
        assert im.size == (6, 5) and im.info["notes_problem"] is None
        assert gif_delays(walk / "walk.oxa") == [30, 60, 90, 60]
        im.save(walk / "again.oxa", save_all=True)
    assert json.loads((walk / "again.oxa.json").read_text())["durations_ms"] == [30, 60, 90, 60]
    (walk / "walk.oxa.json").write_text('{"oxa-notes": 1, "sha256": "00"}')
    with _no_warnings(), Image.open(walk / "walk.oxa") as im:
        assert "sha256 differs" in im.info["notes_problem"]
        assert im.info["duration"] == 100


def test_batch_resume_renders_again_when_the_notes_change(walk: Path) -> None:
    (walk / "src").mkdir()
    for name in ("walk.oxa", "walk.oxa.json"):
        (walk / name).rename(walk / "src" / name)
    (walk / "src" / "pal").mkdir()
    (walk / "pal" / "walk.pal").rename(walk / "src" / "pal" / "walk.pal")
    args = ("batch", "src", "-o", "dst", "--format", "gif", "--resume", "--jobs", "1")
    assert oxa(*args, cwd=walk).returncode == 0
    assert gif_delays(walk / "dst" / "walk.gif") == [30, 60, 90, 60]
    assert "1 skipped" in said(oxa(*args, cwd=walk))
    notes = json.loads((walk / "src" / "walk.oxa.json").read_text())
    notes["durations_ms"] = [40, 40, 40, 40]
    (walk / "src" / "walk.oxa.json").write_text(json.dumps(notes))
    assert "1 converted" in said(oxa(*args, cwd=walk))
    assert gif_delays(walk / "dst" / "walk.gif") == [40] * 4


def test_colors_and_dither_reduce_in_one_step(tmp_path: Path) -> None:
    ramp = np.zeros((8, 32, 4), dtype=np.uint8)
    ramp[..., 0] = np.arange(32, dtype=np.uint8)[None, :] * 8
    ramp[..., 3] = 255
    Image.fromarray(ramp).save(tmp_path / "ramp.png")
    results = {}
    for dither in ("none", "floyd-steinberg"):
        done = oxa(
            "import", "ramp.png", "--palette", "auto", "--colors", "4", "--dither", dither, "-o", f"{dither}.oxa",
            cwd=tmp_path,
        )
        assert done.returncode == 0, done.stderr
        assert (tmp_path / "pal" / f"{dither}.pal").read_bytes()[0] == 4
        assert re.search(r"\d+ pixels moved to the nearest colour", said(done))
        assert oxa("render", f"{dither}.oxa", "-o", "out", cwd=tmp_path).returncode == 0
        results[dither] = np.asarray(Image.open(tmp_path / "out" / f"{dither}_000.png"))
    # Without dithering a column is one colour; diffusion mixes colours down a column.
    assert all(len(np.unique(results["none"][:, x, 0])) == 1 for x in range(32))
    assert any(len(np.unique(results["floyd-steinberg"][:, x, 0])) > 1 for x in range(32))
    # On average the diffused picture stays nearer the ramp.
    column_means = results["floyd-steinberg"][..., 0].astype(float).mean(axis=0)
    plain_means = results["none"][..., 0].astype(float).mean(axis=0)
    target = ramp[0, :, 0].astype(float)
    assert np.abs(column_means - target).mean() < np.abs(plain_means - target).mean()


@pytest.mark.parametrize("option", [("--colors", "8"), ("--dither", "floyd-steinberg")], ids=lambda o: o[0])
def test_colors_and_dither_need_palette_auto(option: Tuple[str, str], tmp_path: Path) -> None:
    Image.fromarray(np.full((2, 2, 4), 255, dtype=np.uint8)).save(tmp_path / "a.png")
    (tmp_path / "p.pal").write_bytes(bytes((1, 0, 0, 0, 255, 255, 255, 255)))
    done = oxa("import", "a.png", "--palette", "p.pal", *option, "-o", "a.oxa", cwd=tmp_path)
    assert done.returncode == 2 and "--palette auto" in done.stderr.decode()
    assert not (tmp_path / "a.oxa").exists()


def _indexed(grid: np.ndarray, rgb: Sequence[Tuple[int, int, int]]) -> "Image.Image":
    im = Image.frombytes("P", (grid.shape[1], grid.shape[0]), grid.astype(np.uint8).tobytes())
    im.putpalette([c for entry in rgb for c in entry])
    return im


GRID = np.array([[0, 1, 2], [3, 4, 1]])
OTHER = [(1, 2, 3), (4, 5, 6), (7, 8, 9), (10, 11, 12), (13, 14, 15)]


@pytest.mark.parametrize("kind", ["png", "apng", "gif-local-tables"])
def test_which_indexed_sources_keep_their_order(kind: str, tmp_path: Path) -> None:
    rgb = SOURCE_RGB[:5]
    if kind == "png":
        # Entry alphas as the picture gives them: 0 is clear, 2 half.
        _indexed(GRID, rgb).save(tmp_path / "in.png", transparency=bytes((0, 255, 128)))
        want = [rgb[0] + (0,), rgb[1] + (255,), rgb[2] + (128,), rgb[3] + (255,), rgb[4] + (255,)]
    elif kind == "apng":
        frames = [_indexed(GRID, rgb), _indexed(GRID[::-1], rgb)]
        frames[0].save(tmp_path / "in.png", save_all=True, append_images=frames[1:], transparency=0, duration=50)
        want = [rgb[0] + (0,)] + [c + (255,) for c in rgb[1:]]
    else:
        # The second frame's indices mean the colours of a table of its own.
        frames = [_indexed(GRID, rgb), _indexed(GRID, OTHER)]
        frames[0].save(tmp_path / "in.png", format="GIF", save_all=True, append_images=frames[1:], optimize=False)
        want = None
    done = oxa("palette", "from", "in.png", "-o", "out.pal", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    pal = (tmp_path / "out.pal").read_bytes()
    colors = [tuple(pal[4 + 4 * i : 8 + 4 * i]) for i in range(pal[0] or 256)]
    if want is not None:
        assert colors == want
    else:
        assert "in its own order" not in said(done)
        assert (13, 14, 15, 255) in colors and len(colors) == len(set(colors))


def test_notes_never_land_on_an_input(tmp_path: Path) -> None:
    hash_atlas(tmp_path)
    (tmp_path / "hero.json").rename(tmp_path / "hero.oxa.json")
    atlas = (tmp_path / "hero.oxa.json").read_bytes()
    done = oxa("import", "hero.oxa.json", "--palette", "auto", "-o", "hero.oxa", cwd=tmp_path)
    assert done.returncode == 2 and "writing the notes there would destroy it" in done.stderr.decode()
    assert (tmp_path / "hero.oxa.json").read_bytes() == atlas and not (tmp_path / "hero.oxa").exists()
    # Without notes there is nothing to refuse.
    assert oxa("import", "hero.oxa.json", "--palette", "auto", "--no-notes", "-o", "hero.oxa", cwd=tmp_path).returncode == 0
    assert (tmp_path / "hero.oxa.json").read_bytes() == atlas


def test_preview_plays_each_frame_for_its_own_duration_on_the_canvas(walk: Path) -> None:
    from duziv_tools.pictures.registry import Options
    from duziv_tools.loading.load import load_pictures
    from duziv_tools.pictures.preview import page_data

    data = page_data(load_pictures(str(walk / "walk.oxa")), Options())
    assert data["durations"] == [30, 60, 90, 60]
    assert (data["scene"]["w"], data["scene"]["h"]) == (6, 5)
    assert page_data(load_pictures(str(walk / "walk.oxa")), Options(ms=70))["durations"] is None


def test_the_loop_count_comes_back(tmp_path: Path) -> None:
    indexed_gif(tmp_path / "walk.gif", [30, 60, 90, 60])
    with Image.open(tmp_path / "walk.gif") as im:
        frames = [f.copy() for f in ImageSequence.Iterator(im)]
    frames[0].save(tmp_path / "twice.gif", save_all=True, append_images=frames[1:], loop=2, duration=50)
    assert oxa("import", "twice.gif", "--palette", "auto", "-o", "twice.oxa", cwd=tmp_path).returncode == 0
    assert json.loads((tmp_path / "twice.oxa.json").read_text())["loop"] == 2
    assert oxa("render", "twice.oxa", "-o", "out", "--format", "gif", cwd=tmp_path).returncode == 0
    with Image.open(tmp_path / "out" / "twice.gif") as im:
        assert im.info["loop"] == 2


def test_a_still_keeps_the_index_of_a_colour_its_palette_holds_twice(tmp_path: Path) -> None:
    # Entries 1 and 6 are the same red: a palette swap may part them later.
    grid = np.array([[1, 6, 0], [6, 1, 2]])
    _indexed(grid, SOURCE_RGB).save(tmp_path / "slots.png", transparency=0)
    assert oxa("import", "slots.png", "--palette", "auto", "-o", "slots.oxa", cwd=tmp_path).returncode == 0
    from duziv_tools.loading.animation import Animation

    frame = Animation.open(tmp_path / "slots.oxa").frames[0]
    assert (frame.x_offset, frame.y_offset) == (0, 0)
    assert frame.indices[frame.mask].tolist() == grid[grid != 0].tolist()
