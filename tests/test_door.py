"""_duziv_tools, the private door: checked against the module (pixels, lines,
saved bytes), against duziv_tools.encode as the independent writer, and
against the conftest builder for where cut-short files end."""
from __future__ import annotations

import os
import random
import stat
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _duziv_tools as door
import duziv
from conftest import Frame, Run, child_env, oxa_bytes, pal_bytes, ramp_palette, small_valid_files
from duziv_tools import encode

# Every entry distinct and never transparent, so a pixel names its index.
OPAQUE_RAMP = [(i, (i * 7) & 0xFF, 255 - i, 255) for i in range(256)]


def random_frame(rng: random.Random, shadow: bool = False, tall: bool = False) -> Frame:
    width = rng.randint(0, 9)
    height = rng.randint(0, 300 if tall else 6)
    rows = []
    for _ in range(height):
        row = []
        for _ in range(rng.randint(0, 3)):
            count = rng.randint(0, 5)
            row.append(Run(rng.randint(0, 4), [rng.randint(0, 255) for _ in range(count)]))
        rows.append(row)
    return Frame(width=width, rows=rows, shadow=shadow, x_offset=rng.randint(-5, 5), y_offset=rng.randint(-5, 5))


def random_animation(rng: random.Random) -> bytes:
    background = rng.choice([None, 0, 1, 1, 2])
    count = rng.randint(1 if background == 1 else 0, 5)
    frames = [random_frame(rng, shadow=rng.random() < 0.25) for _ in range(count)]
    return oxa_bytes(frames, speed=rng.randint(0, 1000), background=background)


ANIMATIONS = {**small_valid_files(), **{f"random-{seed}": random_animation(random.Random(seed)) for seed in range(40)}}
# The background flag with a shadow first frame: the module paints it as shadow.
ANIMATIONS["background-shadow"] = oxa_bytes(
    [Frame(width=3, rows=[[Run(0, count=3)], [Run(1, count=1)]], shadow=True), Frame(width=2, rows=[[Run(0, [7, 9])]])],
    background=1,
)


@pytest.fixture
def ramp_project(tmp_path: Path):
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(ramp_palette()))
    return tmp_path


def module_load(path: Path):
    oxa = duziv.OxaF()
    data = oxa.load(str(path))
    return oxa, data


@pytest.mark.parametrize("name", sorted(ANIMATIONS))
def test_load_agrees_with_module(name, ramp_project, capfd):
    path = ramp_project / f"{name}.oxa"
    path.write_bytes(ANIMATIONS[name])
    capfd.readouterr()
    oxa, data = module_load(path)
    printed = capfd.readouterr().err
    load = door.load(str(path))
    assert capfd.readouterr().err == ""  # the door collects, it does not print
    assert "".join(line + "\n" for line in load.lines) == printed
    assert load.rendered == (data is not None)
    model = oxa.data()
    assert load.frame_count == model.info.frame_count and load.speed == model.info.speed
    assert load.flag_byte == (ANIMATIONS[name][8] if ANIMATIONS[name][:4] == b"FAXO" else 0)
    assert [(f.width, f.height, f.x_offset, f.y_offset, f.frame_size, f.is_shadow) for f in load.frames] == [
        (f.width, f.height, f.x_offset, f.y_offset, f.frame_size, bool(f.is_shadow)) for f in model.frames
    ]
    kinds = [f.kind for f in load.frames]
    for i, f in enumerate(model.frames):
        assert kinds[i] == ("background" if i == 0 and load.flag_byte == 1 else "shadow" if f.is_shadow else "frame")
    buffers = oxa.get_frame_buffer() if data is not None else []
    for i, b in enumerate(buffers):
        pixels = np.asarray(load.pixels(i))
        assert pixels.shape == (b.height, b.width, 4)
        assert pixels.tobytes() == b.pixels
    # The same load from bytes, named by the same path, finds the same.
    again = door.load_bytes(ANIMATIONS[name], str(path))
    assert again.lines == load.lines and again.rendered == load.rendered
    assert [np.asarray(again.pixels(i)).tobytes() for i in range(len(buffers))] == [b.pixels for b in buffers]


@pytest.mark.parametrize("name", sorted(ANIMATIONS))
def test_indices_and_mask_are_the_renderers(name, tmp_path):
    """Under a palette whose every entry is opaque and distinct, each
    rendered pixel names its index: the planes must say the same."""
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(OPAQUE_RAMP))
    path = tmp_path / "a.oxa"
    path.write_bytes(ANIMATIONS[name])
    load = door.load(str(path))
    table = np.array(OPAQUE_RAMP, dtype=np.uint8)
    for frame in load.frames if load.rendered else []:
        pixels = np.asarray(load.pixels(frame.index))
        indices = np.asarray(load.indices(frame.index))
        painted = np.asarray(load.painted(frame.index))
        assert set(np.unique(painted)) <= {0, 255}
        expected = np.where((painted == 255)[..., None], table[indices], 0)
        if frame.is_shadow:
            expected = np.where((painted == 255)[..., None], np.array([0, 0, 0, 255], np.uint8), 0)
            assert not indices.any()
        assert np.array_equal(pixels, expected)


def test_planes_of_a_small_frame(tmp_path):
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(ramp_palette()))
    path = tmp_path / "a.oxa"
    # Row 0: skip 1, paint 5 6, then a run past the right edge; row 1: a
    # run whose color_count is 0 paints nothing, then 2 from column 3 is cut.
    path.write_bytes(oxa_bytes([Frame(width=4, rows=[[Run(1, [5, 6]), Run(0, [7, 8, 9])], [Run(0, []), Run(3, [2, 4])]])]))
    load = door.load(str(path))
    assert np.asarray(load.indices(0)).tolist() == [[0, 5, 6, 7], [0, 0, 0, 2]]
    assert np.asarray(load.painted(0)).tolist() == [[0, 255, 255, 255], [0, 0, 0, 255]]
    assert load.lines == []


def test_planes_are_views_that_keep_their_load(ramp_project):
    path = ramp_project / "a.oxa"
    path.write_bytes(small_valid_files()["plain-2x2"])
    load = door.load(str(path))
    first, second = np.asarray(load.pixels(0)), np.asarray(load.pixels(0))
    assert np.shares_memory(first, second)  # no copy: both read the load's own bytes
    assert not first.flags.writeable
    with pytest.raises(ValueError):
        first[0, 0, 0] = 1
    expected = first.copy()
    del load, second
    assert np.array_equal(first, expected)
    out = np.full((2, 2, 4), 7, np.uint8)
    door.load(str(path)).copy_frame(0, out)
    assert np.array_equal(out, expected)
    with pytest.raises(ValueError, match=r"\(2, 2, 4\)"):
        door.load(str(path)).copy_frame(0, np.zeros((2, 3, 4), np.uint8))


def test_nothing_rendered_refuses_pixels_but_keeps_planes(tmp_path):
    path = tmp_path / "a.oxa"
    path.write_bytes(oxa_bytes([Frame(width=2, rows=[[Run(0, [1, 2])]])]))
    load = door.load(str(path))  # no palette anywhere
    assert not load.rendered and load.palette_path is None
    with pytest.raises(ValueError, match="nothing rendered"):
        load.pixels(0)
    assert np.asarray(load.indices(0)).tolist() == [[1, 2]]
    with pytest.raises(IndexError):
        load.indices(1)


# ---------------------------------------------------------------- cut short


def record_ends(frames: list[Frame], **kw) -> tuple[int, list[int]]:
    """Where the header ends and where each record ends, from the builder."""
    head = len(oxa_bytes([], stored_count=len(frames) - (1 if kw.get("background") == 1 else 0), **kw))
    ends, at = [], head
    for f in frames:
        at += len(f.to_bytes())
        ends.append(at)
    return head, ends


CUT_FRAMES = [
    Frame(width=3, rows=[[Run(1, [1, 2])], [Run(0, [3, 4, 5])]]),
    Frame(width=2, rows=[[Run(0, count=2)], []], shadow=True),
    Frame(width=5, rows=[[Run(0, [9] * 5), Run(2, [])], [Run(4, [1])], [Run(0, [2, 3])]]),
]


@pytest.mark.parametrize("background", [None, 1])
@pytest.mark.parametrize("source", ["path", "bytes"])
def test_cut_short_says_where(background, source, ramp_project):
    whole = oxa_bytes(CUT_FRAMES, background=background, speed=3)
    head, ends = record_ends(CUT_FRAMES, background=background, speed=3)
    assert ends[-1] == len(whole)
    # A count with fewer bytes after it than records is refused, by the module too.
    for size in range(head + len(CUT_FRAMES), len(whole) + 1):
        raw = whole[:size]
        path = ramp_project / "cut.oxa"
        path.write_bytes(raw)
        load = door.load(str(path)) if source == "path" else door.load_bytes(raw, str(path))
        if size == len(whole):
            assert (load.cut_short, load.end_byte, load.end_frame) == (False, None, None)
            continue
        inside = next(i for i, e in enumerate(ends) if e > size)
        assert (load.cut_short, load.end_byte, load.end_frame) == (True, size, inside), size
        assert load.frame_count == len(CUT_FRAMES)


@pytest.mark.parametrize("size", [0, 3, 9, 12, 20], ids=lambda n: f"cut@{n}")
def test_cut_inside_the_header(size, ramp_project):
    raw = oxa_bytes(CUT_FRAMES, background=1)[:size]
    path = ramp_project / "cut.oxa"
    path.write_bytes(raw)
    load = door.load(str(path))
    assert (load.cut_short, load.end_byte, load.end_frame) == (True, size, None)


def test_a_pipe_cut_short_says_where(ramp_project):
    whole = oxa_bytes(CUT_FRAMES)
    _, ends = record_ends(CUT_FRAMES)
    fifo = ramp_project / "fifo.oxa"
    os.mkfifo(fifo)
    size = ends[0] + 5
    writer = subprocess.Popen(
        [sys.executable, "-c", "import sys; open(sys.argv[1], 'wb').write(bytes.fromhex(sys.argv[2]))",
         str(fifo), whole[:size].hex()]
    )
    try:
        load = door.load(str(fifo))
    finally:
        writer.wait(timeout=30)
    assert (load.cut_short, load.end_byte, load.end_frame) == (True, size, 1)


def test_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError) as caught:
        door.load(str(tmp_path / "none.oxa"))
    assert caught.value.filename == str(tmp_path / "none.oxa")


# ---------------------------------------------------------------- palettes


def test_palette_candidates_nearest_first(tmp_path):
    (tmp_path / "a" / "b").mkdir(parents=True)
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(ramp_palette()))
    anim = tmp_path / "a" / "b" / "x.oxa"
    anim.write_bytes(small_valid_files()["plain-2x2"])
    load = door.load(str(anim))
    assert load.palette_candidates == [os.fsencode(d / "pal" / "p.pal") for d in (tmp_path / "a" / "b", tmp_path / "a", tmp_path)]
    assert load.palette_path == os.fsencode(os.path.realpath(tmp_path / "pal" / "p.pal"))
    assert (load.palette_status, load.palette_problem, load.location, load.location_size) == (1, None, b"pal/p.pal", 10)
    assert load.palette_colors == bytes(b for c in ramp_palette() for b in c)


@pytest.mark.parametrize(
    "case, problem, status",
    # Nothing found, the module still asks for the empty path, which does not open.
    [("missing", "not found", -1), ("bad-count", "invalid colour count", -2), ("bare-name", "names no folder", -1)],
)
def test_palette_problems(case, problem, status, tmp_path, monkeypatch):
    anim = tmp_path / "x.oxa"
    anim.write_bytes(small_valid_files()["plain-2x2"])
    if case == "bad-count":
        (tmp_path / "pal").mkdir()
        (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes([], count=0))
    name = str(anim)
    if case == "bare-name":
        monkeypatch.chdir(tmp_path)
        name = "x.oxa"
    load = door.load(name)
    assert problem in load.palette_problem and load.palette_status == status
    assert not load.rendered
    if case == "missing":
        assert load.palette_candidates[-1] == b"/pal/p.pal"  # searched up to the root
    if case == "bare-name":
        assert load.palette_candidates == []


def test_explicit_palette_is_the_one_used(ramp_project, monkeypatch):
    anim = ramp_project / "x.oxa"
    anim.write_bytes(small_valid_files()["plain-2x2"])
    (ramp_project / "other.pal").write_bytes(pal_bytes(OPAQUE_RAMP))
    monkeypatch.chdir(ramp_project)
    load = door.load(str(anim), "other.pal")
    assert load.palette_candidates == [] and load.palette_path == os.fsencode(ramp_project / "other.pal")
    assert load.palette_colors[:8] == bytes(OPAQUE_RAMP[0] + OPAQUE_RAMP[1])


def test_a_loop_of_links_on_the_search_path_refuses_as_the_module_does(tmp_path):
    """The nearer folder's candidate cannot be queried: the module refuses the
    file, and so does the door, rather than take the parent's palette."""
    (tmp_path / "a").mkdir()
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(ramp_palette()))
    os.symlink("loop", tmp_path / "a" / "loop")
    anim = tmp_path / "a" / "x.oxa"
    anim.write_bytes(oxa_bytes([Frame(width=1, rows=[[Run(0, [1])]])], location="loop/p.pal"))
    (tmp_path / "loop").mkdir()
    (tmp_path / "loop" / "p.pal").write_bytes(pal_bytes(ramp_palette()))
    with pytest.raises(RuntimeError) as module_error:
        duziv.OxaF().load(str(anim))
    load = door.load(str(anim))
    assert load.refused == str(module_error.value)
    assert load.palette_candidates == [os.fsencode(tmp_path / "a" / "loop" / "p.pal")]
    assert load.palette_path is None and not load.rendered
    assert load.palette_problem == load.refused


# ---------------------------------------------------------------- encoding


def random_picture(rng: random.Random, shadow: bool, wide: bool):
    height = rng.randint(0, 4)
    # The independent writer takes a frame's width from its rows.
    width = rng.choice([0, 1, 3, 7, 600] if wide else [0, 1, 3, 7]) if height else 0
    indices = np.array([[rng.randint(0, 255) for _ in range(width)] for _ in range(height)], np.uint8).reshape(height, width)
    style = rng.random()
    painted = np.array(
        [[rng.random() < style for _ in range(width)] for _ in range(height)], np.uint8
    ).reshape(height, width)
    if width > 255:
        painted[0, :] = 1  # a run of over 255 pixels
        painted[-1, :] = 0
        painted[-1, -1] = 1  # a gap of over 255
    return indices, painted, rng.randint(-300, 300), rng.randint(-300, 300), shadow


def plan(indices, painted, x, y, shadow) -> encode.FramePlan:
    rows = [[int(v) if p else None for v, p in zip(irow, prow)] for irow, prow in zip(indices, painted)]
    return encode.FramePlan(rows=rows, x_offset=x, y_offset=y, shadow=shadow)


@pytest.mark.parametrize("seed", range(30))
def test_encoding_is_the_independent_writers_and_the_modules(seed, tmp_path):
    rng = random.Random(seed)
    background = seed % 3 == 0
    pictures = [random_picture(rng, shadow=rng.random() < 0.3, wide=seed % 2 == 0) for _ in range(rng.randint(1, 4))]
    if seed % 5 == 0:
        pictures[0] = pictures[0][:4] + (True,)  # the background flag with a shadow first frame
    got = door.encode_animation(pictures, "pal/p.pal", speed=seed, background=background)
    expected = encode.encode_animation(
        [plan(*p) for p in pictures], location="pal/p.pal", speed=seed, background=background
    )
    assert got == expected
    # Saved by the module, the same bytes come back.
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(ramp_palette()))
    (tmp_path / "a.oxa").write_bytes(got)
    oxa = duziv.OxaF()
    oxa.load(str(tmp_path / "a.oxa"))
    oxa.save(str(tmp_path / "b.oxa"), str(tmp_path), str(tmp_path / "pal" / "p.pal"))
    assert (tmp_path / "b.oxa").read_bytes() == got
    # And the door reads back the pictures it was given.
    load = door.load(str(tmp_path / "a.oxa"))
    for i, (indices, painted, x, y, shadow) in enumerate(pictures):
        frame = load.frames[i]
        assert (frame.width, frame.height, frame.x_offset, frame.y_offset, frame.is_shadow) == (
            indices.shape[1], indices.shape[0], x, y, shadow,
        )
        assert np.array_equal(np.asarray(load.painted(i)) != 0, painted != 0)
        if not shadow:
            assert np.array_equal(np.where(painted != 0, np.asarray(load.indices(i)), 0), np.where(painted != 0, indices, 0))


@pytest.mark.parametrize(
    "pictures, message",
    [
        ([(np.zeros((256, 1), np.uint8), np.ones((256, 1), np.uint8), 0, 0, True)], "frame 0: a shadow frame is at most 255 rows high, not 256"),
        (
            [(np.zeros((1, 1), np.uint8), np.ones((1, 1), np.uint8), 0, 0, True), (np.zeros((256, 1), np.uint8), np.ones((256, 1), np.uint8), 0, 0, False)],
            "frame 1: a frame after a shadow frame is at most 255 rows high, not 256",
        ),
        ([(np.zeros((1, 65536), np.uint8), np.zeros((1, 65536), np.uint8), 0, 0, False)], "frame 0: width 65536 does not fit 16 bits"),
        ([(np.zeros((1, 600), np.uint8), np.tile([1, 0], 300).astype(np.uint8)[None, :], 0, 0, False)], "frame 0: a row needs more than 255 runs"),
        ([(np.zeros((2, 2), np.uint8), np.zeros((2, 3), np.uint8), 0, 0, False)], "frame 0: indices and painted differ in shape"),
        ([], "a background frame needs at least one frame"),
    ],
    ids=["tall-shadow", "tall-after-shadow", "wide", "many-runs", "shapes", "empty-background"],
)
def test_encoding_refuses_what_the_format_cannot_hold(pictures, message):
    with pytest.raises(ValueError, match=message):
        door.encode_animation(pictures, "p.pal", background=not pictures)
    plans = [plan(*p) for p in pictures if p[0].shape == p[1].shape]
    if plans:
        with pytest.raises(ValueError, match=message):
            encode.encode_animation(plans, location="p.pal")


def test_encoding_reads_strided_arrays():
    indices = np.arange(24, dtype=np.uint8).reshape(4, 6)
    painted = (indices % 3 != 0).astype(np.uint8)
    picked = (indices[::2, ::-2], painted[::2, ::-2], 1, 2, False)
    copied = (np.ascontiguousarray(picked[0]), np.ascontiguousarray(picked[1]), 1, 2, False)
    assert door.encode_animation([picked], "p") == door.encode_animation([copied], "p") == encode.encode_animation(
        [plan(*copied)], location="p"
    )


# ---------------------------------------------------------------- the scene


def pillow_scene(load, box, shadow_alpha):
    """The scene composed by Pillow from the rendered frames, independently
    of the library's drawing: the background, the shadows at shadow_alpha,
    then each frame shown in turn."""
    from PIL import Image

    left, top, right, bottom = box
    kinds = [f.kind for f in load.frames]
    layers = [(Image.frombytes("RGBA", (b.width, b.height), bytes(b.pixels)), b.offset_x - left, b.offset_y - top)
              if b.width and b.height else None for b in load.buffers]

    def over(base, layer, alpha=255):
        if layer is None:
            return
        image, x, y = layer
        if alpha != 255:
            image = image.copy()
            image.putalpha(image.getchannel("A").point([a * alpha // 255 for a in range(256)]))
        part = Image.new("RGBA", base.size, (0, 0, 0, 0))
        part.paste(image, (x, y))
        base.alpha_composite(part)

    base = Image.new("RGBA", (right - left, bottom - top), (0, 0, 0, 0))
    for i, kind in enumerate(kinds):
        if kind == "background":
            over(base, layers[i])
    for i, kind in enumerate(kinds):
        if kind == "shadow":
            over(base, layers[i], shadow_alpha)
    shown = [i for i, kind in enumerate(kinds) if kind == "frame"]
    scenes = []
    for i in shown or [None]:
        image = base.copy()
        if i is not None:
            over(image, layers[i])
        scenes.append(image)
    return base, scenes


@pytest.mark.parametrize("seed", range(12))
def test_scene_is_the_one_pillow_composes(seed, ramp_project):
    """The scene every command draws (through ``render.compose``) against
    Pillow's compositing of the same frames, canvas cut and all."""
    from duziv_tools.loading.load import open_animation
    from duziv_tools.pictures.render import DrawnScene, compose

    rng = random.Random(1000 + seed)
    frames = [random_frame(rng, shadow=i % 3 == 1) for i in range(rng.randint(1, 5))]
    raw = oxa_bytes(frames, background=1 if seed % 2 else None)
    path = ramp_project / "s.oxa"
    path.write_bytes(raw)
    load = open_animation(str(path), echo=False)
    if load.box is None:
        assert load.door.scene_count >= 1
        return
    alpha = rng.choice([0, 77, 128, 255])
    backdrop, expected = pillow_scene(load, load.box, alpha)
    drawn = compose(load, shadow_alpha=alpha)
    assert len(drawn) == len(expected)
    for k, (got, want) in enumerate(zip(drawn, expected)):
        assert np.array_equal(np.asarray(got), np.asarray(want)), k
    # A canvas that cuts the frames, and the backdrop alone.
    left, top, right, bottom = load.box
    cut = (left + 1, top - 2, max(right - 1, left + 2), bottom + 3)
    scene = DrawnScene(load, alpha, cut)
    cut_backdrop, cut_expected = pillow_scene(load, cut, alpha)
    assert np.array_equal(np.asarray(scene.backdrop_image()), np.asarray(cut_backdrop))
    assert np.array_equal(np.asarray(scene.frame(scene.count - 1)), np.asarray(cut_expected[-1]))


# ---------------------------------------------------------------- the writer


def test_writer_commits_whole_and_aborts_leaving_the_old_file(tmp_path):
    target = tmp_path / "out.bin"
    target.write_bytes(b"old contents")
    os.chmod(target, 0o640)
    with door.Writer(str(target)) as w:
        for chunk in (b"new ", bytearray(b"file "), memoryview(b"in chunks")):
            w.write(chunk)
            assert target.read_bytes() == b"old contents"  # nothing shows before commit
        assert w.size == 18
    assert target.read_bytes() == b"new file in chunks"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640

    w = door.Writer(str(target))
    w.write(b"half")
    w.abort()
    assert w.closed and target.read_bytes() == b"new file in chunks"
    with pytest.raises(ValueError, match="closed"):
        w.write(b"more")

    with pytest.raises(KeyError):
        with door.Writer(str(target)) as w:
            w.write(b"doomed")
            raise KeyError("stop")
    assert target.read_bytes() == b"new file in chunks"
    del w
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.bin"]  # no scratch or temporary file left


def test_writer_follows_links_and_keeps_hard_links(tmp_path):
    real = tmp_path / "real.bin"
    real.write_bytes(b"old")
    link = tmp_path / "link.bin"
    os.symlink("real.bin", link)
    with door.Writer(str(link)) as w:
        w.write(b"through the link")
    assert link.is_symlink() and real.read_bytes() == b"through the link"

    other = tmp_path / "other.bin"
    os.link(real, other)
    with door.Writer(os.fsencode(real)) as w:
        w.write(b"both names")
    assert other.read_bytes() == b"both names" and os.path.samefile(real, other)


def test_writer_empty_file_and_missing_folder(tmp_path):
    target = tmp_path / "e.bin"
    target.write_bytes(b"something")
    with door.Writer(str(target)):
        pass
    assert target.read_bytes() == b""
    with pytest.raises(FileNotFoundError):
        door.Writer(str(tmp_path / "no" / "such.bin"))
    with pytest.raises(IsADirectoryError):
        door.Writer(str(tmp_path))


def test_writer_writes_what_the_module_saves(ramp_project):
    raw = small_valid_files()["background"]
    (ramp_project / "a.oxa").write_bytes(raw)
    oxa = duziv.OxaF()
    oxa.load(str(ramp_project / "a.oxa"))
    oxa.save(str(ramp_project / "b.oxa"), str(ramp_project), str(ramp_project / "pal" / "p.pal"))
    with door.Writer(str(ramp_project / "c.oxa")) as w:
        for start in range(0, len(raw), 7):
            w.write(raw[start : start + 7])
    assert (ramp_project / "c.oxa").read_bytes() == (ramp_project / "b.oxa").read_bytes() == raw


# ---------------------------------------------------------------- one process, one cache


@pytest.mark.parametrize("first", ["duziv", "_duziv_tools"])
def test_the_door_uses_the_modules_caches(first, tmp_path):
    """Frames the module renders and lets go land in the cache the door
    reports: the process holds one cache of each kind, whichever module
    starts first."""
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(ramp_palette()))
    big = Frame(width=64, rows=[[Run(0, list(range(64)))] for _ in range(64)])
    (tmp_path / "a.oxa").write_bytes(oxa_bytes([big] * 4))
    second = "_duziv_tools" if first == "duziv" else "duziv"
    anim = str(tmp_path / "a.oxa")
    script = (
        f"import {first}, {second}, gc\n"
        "import _duziv_tools as door, duziv\n"
        "before = door.cached_bytes()\n"
        f"oxa = duziv.OxaF(); oxa.load({anim!r}); del oxa; gc.collect()\n"
        "after = door.cached_bytes()\n"
        # Whether this build caches at all: the door's own frames, let go.
        f"door.load({anim!r}).pixels(0); gc.collect()\n"
        "own = door.cached_bytes()\n"
        "print(*before, *after, *own)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], env=child_env(), capture_output=True, text=True, check=True).stdout
    buffers_before, blocks_before, buffers_after, blocks_after, buffers_own, blocks_own = map(int, out.split())
    assert (buffers_before, blocks_before) == (0, 0)
    if (buffers_after, blocks_after, buffers_own, blocks_own) == (0, 0, 0, 0):
        pytest.skip("this build keeps no caches (sanitizer builds give every allocation its own memory)")
    assert buffers_after >= 4 * 64 * 64 * 4 and blocks_after > 0


def test_writer_keeps_owner_and_writes_devices_in_place(tmp_path):
    target = tmp_path / "owned.bin"
    target.write_bytes(b"old")
    if os.geteuid() == 0:
        os.chown(target, 4321, 4322)
    before = target.stat()
    with door.Writer(str(target)) as w:
        w.write(b"new")
    after = target.stat()
    assert target.read_bytes() == b"new"
    assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == (
        before.st_uid, before.st_gid, stat.S_IMODE(before.st_mode),
    )
    with door.Writer("/dev/null") as w:  # a device is written as a stream, never replaced
        w.write(b"x" * 100)
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)


def test_bytes_in_pieces_are_refused(ramp_project):
    """The exporter refuses a view in one piece: numpy with ValueError, memoryview with BufferError."""
    raw = np.frombuffer(small_valid_files()["plain-2x2"] * 2, np.uint8)
    with pytest.raises((BufferError, ValueError), match="contiguous"):
        door.load_bytes(raw[::2], str(ramp_project / "a.oxa"))
    with door.Writer(str(ramp_project / "w.bin")) as w:
        with pytest.raises((BufferError, ValueError), match="contiguous"):
            w.write(raw[::2])
        w.write(raw[:4])
    assert (ramp_project / "w.bin").read_bytes() == raw[:4].tobytes()
