"""``duziv_tools.Animation``: what ``open`` reads is what the module loads,
``save`` writes the bytes ``OxaF.save`` writes, and animations built from
images or index grids hold exactly those images and indices."""
from __future__ import annotations

import os
import random
from pathlib import Path
from typing import List

import pytest

import duziv
from conftest import Frame, Run, oxa_bytes, pal_bytes, ramp_palette

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

from duziv_tools import Animation  # noqa: E402
from test_pillow import FIXTURES, builder_grid, write_case  # noqa: E402

# Opaque and pairwise distinct: a rendered pixel names its index.
OPAQUE = [(i, 255 - i, (i * 37) & 0xFF, 255) for i in range(256)]


def module_frames(path: Path) -> List[np.ndarray]:
    oxa = duziv.OxaF()
    assert oxa.load(os.fspath(path)) is not None
    return [np.frombuffer(f.pixels, dtype=np.uint8).reshape(f.height, f.width, 4) for f in oxa.get_frame_buffer()]


@pytest.mark.parametrize("name", list(FIXTURES))
def test_open_holds_what_the_module_loads(name: str, tmp_path: Path) -> None:
    case = write_case(tmp_path, name)
    anim = Animation.open(case.path)
    assert (anim.speed, anim.has_background, len(anim.frames)) == (7, case.background, len(case.frames))
    np.testing.assert_array_equal(anim.palette, np.array(ramp_palette(), dtype=np.uint8))
    for frame, built, pixels in zip(anim.frames, case.frames, module_frames(case.path)):
        indices, mask = builder_grid(built)
        assert frame.indices.dtype == np.uint8 and frame.indices.shape == (frame.height, frame.width)
        np.testing.assert_array_equal(frame.mask, mask)
        np.testing.assert_array_equal(frame.indices[mask], indices[mask])
        np.testing.assert_array_equal(frame.rgba(), pixels)
        assert (frame.x_offset, frame.y_offset) == (built.x_offset, built.y_offset)
        assert frame.kind == ("shadow" if built.shadow else "frame") or (frame is anim.frames[0] and case.background)


@pytest.mark.parametrize("name, cut", [(n, False) for n in FIXTURES] + [("background", True)])
def test_open_then_save_writes_what_oxaf_save_writes(name: str, cut: bool, tmp_path: Path) -> None:
    case = write_case(tmp_path, name, cut)
    for folder in ("module", "api"):
        (tmp_path / folder).mkdir()
    oxa = duziv.OxaF()
    oxa.load(os.fspath(case.path))
    oxa.save(os.fspath(tmp_path / "module" / "a.oxa"), os.fspath(tmp_path / "module"), os.fspath(tmp_path / "module" / "p.pal"))
    anim = Animation.open(case.path)
    if cut:
        assert anim.load.truncation is not None
    anim.save(tmp_path / "api" / "a.oxa", project_root=tmp_path / "api", palette_path=tmp_path / "api" / "p.pal")
    for file in ("a.oxa", "p.pal"):
        assert (tmp_path / "api" / file).read_bytes() == (tmp_path / "module" / file).read_bytes(), file
    assert sorted(os.listdir(tmp_path / "api")) == ["a.oxa", "p.pal"]  # no temporary left behind


def random_rgba(rng: random.Random, height: int, width: int, colors: int) -> np.ndarray:
    palette = np.array([(rng.randrange(256), rng.randrange(256), rng.randrange(256), rng.randrange(1, 256)) for _ in range(colors)], dtype=np.uint8)
    picture = palette[np.array([[rng.randrange(colors) for _ in range(width)] for _ in range(height)])]
    picture[np.array([[rng.random() < 0.3 for _ in range(width)] for _ in range(height)])] = 0
    return picture


@pytest.mark.parametrize("seed", range(4))
def test_from_images_scene_is_the_images(seed: int, tmp_path: Path) -> None:
    rng = random.Random(seed)
    height, width = rng.randrange(1, 9), rng.randrange(1, 9)
    pictures = [random_rgba(rng, height, width, rng.randrange(1, 40)) for _ in range(rng.randrange(1, 5))]
    pictures[0][0, 0] = (1, 2, 3, 4)  # so no scene is empty
    as_images = [Image.fromarray(p) for p in pictures]
    for source in (pictures, as_images):
        anim = Animation.from_images(source)
        scene = anim.scene()
        assert len(scene) == len(pictures)
        for got, want in zip(scene, pictures):
            np.testing.assert_array_equal(got, want)
        for got, want in zip(anim.to_pil(), pictures):
            np.testing.assert_array_equal(np.asarray(got), want)
    anim.save(tmp_path / "a.oxa")
    for got, want in zip(Animation.open(tmp_path / "a.oxa").scene(canvas=(width, height)), pictures):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("seed", range(6))
def test_from_indices_loads_back_through_the_module_as_the_same_indices(seed: int, tmp_path: Path) -> None:
    rng = random.Random(seed)
    grids, masks, offsets = [], [], []
    for _ in range(rng.randrange(1, 5)):
        h, w = rng.randrange(0, 7), rng.randrange(0, 300 if rng.random() < 0.2 else 7)  # runs over 255 split
        grids.append(np.array([[rng.randrange(256) for _ in range(w)] for _ in range(h)], dtype=np.uint8).reshape(h, w))
        masks.append(np.array([[rng.random() < 0.7 for _ in range(w)] for _ in range(h)], dtype=bool).reshape(h, w))
        offsets.append((rng.randrange(-40, 40), rng.randrange(-40, 40)))
    anim = Animation.from_indices(grids, palette=np.array(OPAQUE, dtype=np.uint8), masks=masks, offsets=offsets, speed=seed)
    anim.save(tmp_path / "a.oxa")
    oxa = duziv.OxaF()
    data = oxa.load(os.fspath(tmp_path / "a.oxa"))
    assert data is not None and data.info.speed == seed
    lookup = {c: i for i, c in enumerate(OPAQUE)}
    for grid, mask, offset, frame, buffer in zip(grids, masks, offsets, data.frames, oxa.get_frame_buffer()):
        assert (frame.x_offset, frame.y_offset) == offset
        pixels = np.frombuffer(buffer.pixels, dtype=np.uint8).reshape(buffer.height, buffer.width, 4)
        if not grid.size:
            assert not pixels.size
            continue
        painted = pixels[..., 3] == 255
        np.testing.assert_array_equal(painted, mask)
        got = np.array([[lookup.get(tuple(p), -1) for p in row] for row in pixels.tolist()]).reshape(grid.shape)
        np.testing.assert_array_equal(got[painted], grid[painted])


def test_edits_are_saved(tmp_path: Path) -> None:
    case = write_case(tmp_path, "background")
    anim = Animation.open(case.path)
    anim.frames[1].indices[0, 0] = 200
    anim.frames[1].mask[1, :] = False
    anim.frames[2].x_offset = -9
    anim.palette[200] = (1, 2, 3, 255)
    anim.speed = 99
    del anim.frames[3:]
    anim.save(tmp_path / "out" / "e.oxa")
    again = Animation.open(tmp_path / "out" / "e.oxa")
    assert (again.speed, len(again.frames), again.frames[2].x_offset) == (99, 3, -9)
    assert again.frames[1].indices[0, 0] == 200 and not again.frames[1].mask[1].any()
    assert tuple(again.frames[1].rgba()[0, 0]) == (1, 2, 3, 255)
    assert (tmp_path / "out" / "pal" / "e.pal").is_file()


def test_background_and_shadow_frames(tmp_path: Path) -> None:
    sky = np.full((4, 6, 4), (10, 20, 30, 255), dtype=np.uint8)
    ball = np.zeros((4, 6, 4), dtype=np.uint8)
    ball[1:3, 2:4] = (200, 0, 0, 255)
    anim = Animation.from_images([sky, ball, ball], background=True, shadow=[1])
    assert anim.has_background and [f.kind for f in anim.frames] == ["background", "shadow", "frame"]
    scene = anim.scene(shadow_alpha=255)
    assert len(scene) == 1
    np.testing.assert_array_equal(scene[0][1, 2], (200, 0, 0, 255))
    np.testing.assert_array_equal(scene[0][0, 0], (10, 20, 30, 255))
    cut = anim.scene(canvas=(1, 1, 7, 5))[0]  # a box that is not the frames' own
    assert cut.shape == (4, 6, 4) and tuple(cut[0, 1]) == (200, 0, 0, 255) and not cut[3, 5].any()


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: Animation.from_images([np.array([[(i & 255, i >> 8, 0, 255) for i in range(300)]], dtype=np.uint8)]), "300 distinct visible colours"),
        (lambda: Animation.from_images([np.full((1, 1, 4), 5, dtype=np.uint8)], palette=np.array([(0, 0, 0, 255)])), "not in the palette"),
        (lambda: Animation.from_indices([np.array([[256]])], palette=np.array(OPAQUE)), "0 to 255"),
        (lambda: Animation.from_indices([np.zeros((2, 2), dtype=int)], palette=np.zeros((257, 4), dtype=np.uint8)), "1 to 256"),
        (lambda: Animation.from_indices([np.zeros((300, 1), dtype=int), np.zeros((300, 1), dtype=int)], palette=np.array(OPAQUE), shadow=[0]), "255 rows"),
    ],
    ids=["auto-too-many", "not-in-palette", "index-256", "palette-257", "tall-after-shadow"],
)
def test_what_cannot_be_stored_is_refused(make, message: str) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(ValueError, match=message):
        make()


def test_open_reports_what_is_missing(tmp_path: Path) -> None:
    with pytest.raises(OSError, match="missing.oxa"):
        Animation.open(tmp_path / "missing.oxa")
    case = write_case(tmp_path, "offsets")
    (tmp_path / "pal" / "p.pal").unlink()
    with pytest.raises(ValueError, match="no palette colours: not found"):
        Animation.open(case.path)
    (tmp_path / "other.pal").write_bytes(pal_bytes(OPAQUE))
    assert Animation.open(case.path, palette=tmp_path / "other.pal").palette[5].tolist() == list(OPAQUE[5])


SAVE_UNDER_LIMIT = """
import resource, sys
from duziv_tools import Animation
anim = Animation.open(sys.argv[1])
# SIGXFSZ stays ignored, as Python leaves it: the write itself fails.
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[3]), resource.RLIM_INFINITY))
try:
    anim.save(sys.argv[2])
except OSError as e:
    print(e.errno, e.filename)
"""


def test_a_save_that_cannot_finish_leaves_the_old_file(tmp_path: Path) -> None:
    """The file-size limit stops the animation part way; the file it was to
    replace keeps its bytes and no temporary file is left."""
    import errno
    import subprocess
    import sys

    from conftest import child_env

    source = tmp_path / "src" / "a.oxa"
    Animation.from_indices([np.arange(64 * 64).reshape(64, 64) % 256], palette=np.array(OPAQUE)).save(source)
    out = tmp_path / "out"
    (out / "pal").mkdir(parents=True)
    old = b"old bytes"
    (out / "a.oxa").write_bytes(old)
    limit = 2000  # above the palette's 1028 bytes, below the animation's
    assert os.path.getsize(source) > limit
    proc = subprocess.run(
        [sys.executable, "-c", SAVE_UNDER_LIMIT, str(source), str(out / "a.oxa"), str(limit)],
        capture_output=True, text=True, timeout=120, env=child_env(Path(__file__).resolve().parent.parent),
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [str(errno.EFBIG), str(out / "a.oxa")]
    assert (out / "a.oxa").read_bytes() == old
    assert sorted(p.name for p in out.rglob("*")) == ["a.oxa", "a.pal", "pal"]
