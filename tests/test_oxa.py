"""The `oxa` command line, run as a user runs it: a child process on
generated animations, its outputs checked against the module's own rendered
frames and against the images it was given."""
from __future__ import annotations

import ctypes
import json
import os
import random
import re
import resource
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

import pytest

import duziv
from conftest import Frame, Run, child_env, oxa_bytes, pal_bytes

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

from duziv_tools.encode import FramePlan, encode_animation, encode_palette  # noqa: E402

# Children import duziv_tools from these sources, as the tests do.
ROOT = Path(__file__).resolve().parent.parent
# Opaque and pairwise distinct, so a wrong index or a blend shows as a wrong colour.
OPAQUE = [(i, 255 - i, (i * 37) & 0xFF, 255) for i in range(256)]
SPEED = 30


def oxa(*args: object, cwd: Optional[Path] = None, **kw: object) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "duziv_tools", *map(str, args)],
        capture_output=True, text=True, cwd=cwd, env=child_env(ROOT), timeout=300, **kw,
    )


def ok(*args: object, **kw: object) -> str:
    proc = oxa(*args, **kw)
    assert proc.returncode == 0, f"oxa {args} failed:\n{proc.stdout}\n{proc.stderr}"
    assert "Traceback" not in proc.stderr
    return proc.stdout


def load(path: Path, **kw: str) -> Tuple[duziv.OxaF, duziv.OxaData, List[duziv.OxaFrameBufferObject]]:
    f = duziv.OxaF()
    data = f.load(os.fspath(path), **kw)
    assert data is not None, path
    return f, data, f.get_frame_buffer()


def rgba(frame: duziv.OxaFrameBufferObject) -> np.ndarray:
    return np.frombuffer(frame.pixels, dtype=np.uint8).reshape(frame.height, frame.width, 4)


def image_frames(path: Path) -> List[np.ndarray]:
    with Image.open(path) as im:
        out = []
        for i in range(getattr(im, "n_frames", 1)):
            im.seek(i)
            out.append(np.asarray(im.convert("RGBA")))
        return out


def row_runs(*runs: Tuple[int, Sequence[int]]) -> List[Run]:
    return [Run(offset, list(colors)) for offset, colors in runs]


# A scene: background frame, a shadow frame, then three frames, one of which
# reaches left of and below the background, so the canvas is 9x7 from (-1, 0).
SCENE = [
    Frame(width=8, rows=[row_runs((0, [10 + 8 * y + x for x in range(8)])) for y in range(6)]),
    Frame(width=4, rows=[[Run(0, count=4)], [Run(1, count=2)]], shadow=True, x_offset=2, y_offset=4),
    Frame(width=3, rows=[row_runs((0, [200, 201, 202])), row_runs((1, [203]))], x_offset=1, y_offset=1),
    Frame(width=2, rows=[row_runs((0, [204, 205])), row_runs((0, [206, 207]))], x_offset=-1, y_offset=5),
    Frame(width=2, rows=[row_runs((0, [208, 209]))], x_offset=6, y_offset=0),
]
CANVAS = (-1, 0, 9, 7)  # left, top, width, height


@pytest.fixture
def scene(tmp_path: Path) -> Path:
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(OPAQUE))
    path = tmp_path / "scene.oxa"
    path.write_bytes(oxa_bytes(SCENE, background=1, speed=SPEED))
    return path


def composed(frames: List[duziv.OxaFrameBufferObject], shown: int) -> np.ndarray:
    """The scene with frame ``shown`` on top, from the rendered frames alone,
    shadows at full opacity: every palette colour is opaque, so drawing is
    copying the pixels whose alpha is 255."""
    left, top, width, height = CANVAS
    canvas = np.zeros((height, width, 4), dtype=np.uint8)
    for index in (0, 1, shown):
        f = frames[index]
        x, y = f.offset_x - left, f.offset_y - top
        region = canvas[y : y + f.height, x : x + f.width]
        pixels = rgba(f)
        region[pixels[..., 3] == 255] = pixels[pixels[..., 3] == 255]
    return canvas


# ---------------------------------------------------------------- render


def test_png_frames_are_the_rendered_frames(project, tmp_path):
    """Each frame at its own size, semi-transparent colours kept; an empty
    frame has no picture; --palette takes another palette's colours."""
    root, write = project
    frames = [
        Frame(width=3, rows=[row_runs((1, [5, 6])), row_runs((0, [200]))], x_offset=-4),
        Frame(width=0, rows=[]),
        Frame(width=2, rows=[[Run(0, count=2)]], shadow=True),
    ]
    anim = write("a.oxa", oxa_bytes(frames))
    (root / "other.pal").write_bytes(pal_bytes(OPAQUE))
    for args, palette in (((), {}), (("--palette", root / "other.pal"), {"io_pal": str(root / "other.pal")})):
        out = tmp_path / f"out{len(args)}"
        text = ok("render", anim, "-o", out, *args)
        assert f"{anim}: wrote a_000.png, a_002.png in {out}" in text
        _, _, rendered = load(anim, **palette)
        assert sorted(p.name for p in out.iterdir()) == ["a_000.png", "a_002.png"]
        for index in (0, 2):
            (png,) = image_frames(out / f"a_{index:03d}.png")
            assert png.tobytes() == rendered[index].pixels
    assert rendered[0].pixels[4:8] == bytes(OPAQUE[5])


@pytest.mark.parametrize("fmt", ["gif", "apng", "webp", "canvas"])
def test_scene_outputs_show_each_frame_over_the_backdrop(scene, tmp_path, fmt):
    _, _, rendered = load(scene)
    out = tmp_path / "out"
    args = ["--canvas"] if fmt == "canvas" else ["--format", fmt]
    ok("render", scene, "-o", out, "--shadow-alpha", 255, *args)
    if fmt == "canvas":
        got = [image_frames(out / f"scene_{i:03d}.png")[0] for i in range(3)]
        assert not (out / "scene_003.png").exists()
    else:
        got = image_frames(out / f"scene.{fmt}")
    assert len(got) == 3
    for shown, image in zip((2, 3, 4), got):
        want = composed(rendered, shown)
        assert image.shape == want.shape
        if fmt == "gif":  # one transparent index: the colour of a clear pixel is not kept
            image = np.where(want[..., 3:] == 0, image * [0, 0, 0, 1], image)
        assert (image == want).all(), f"{fmt} frame {shown}"
    assert (got[0][0:5, 0] == 0).all()  # left of the background: nothing drawn


def test_shadows_are_drawn_at_the_chosen_alpha(scene, tmp_path):
    _, _, rendered = load(scene)
    ok("render", scene, "-o", tmp_path, "--format", "apng", "--shadow-alpha", 64)
    first = image_frames(tmp_path / "scene.apng")[0]
    under = rgba(rendered[0])[4, 2]  # background pixel under the shadow's first pixel
    shaded = first[4, 2 - CANVAS[0]]
    assert shaded[3] == 255
    assert np.abs(shaded[:3].astype(int) - under[:3].astype(int) * (255 - 64) // 255).max() <= 1


def test_frame_durations(scene, tmp_path):
    def durations(*args: object) -> List[int]:
        ok("render", scene, "-o", tmp_path, "--format", "apng", *args)
        with Image.open(tmp_path / "scene.apng") as im:
            found = []
            for i in range(im.n_frames):
                im.seek(i)
                found.append(im.info["duration"])
            return found

    assert durations() == [100] * 3
    assert durations("--ms", 40) == [40] * 3
    assert durations("--ms-per-speed", 2) == [2 * SPEED] * 3


def test_sheet_atlas_rectangles_hold_the_frames(scene, tmp_path):
    _, data, rendered = load(scene)
    ok("render", scene, "-o", tmp_path, "--sheet", "--format", "png")
    atlas = json.loads((tmp_path / "scene.sheet.json").read_text())
    (sheet,) = image_frames(tmp_path / atlas["image"])
    assert (atlas["size"]["w"], atlas["size"]["h"]) == (sheet.shape[1], sheet.shape[0])
    assert [f["index"] for f in atlas["frames"]] == list(range(len(SCENE)))
    covered = np.zeros(sheet.shape[:2], dtype=int)
    for entry, frame in zip(atlas["frames"], rendered):
        x, y, w, h = entry["x"], entry["y"], entry["w"], entry["h"]
        assert (w, h, entry["offset_x"], entry["offset_y"]) == (frame.width, frame.height, frame.offset_x, frame.offset_y)
        assert sheet[y : y + h, x : x + w].tobytes() == frame.pixels
        covered[y : y + h, x : x + w] += 1
    assert covered.max() == 1  # no two frames share a pixel
    assert [(f["background"], f["shadow"]) for f in atlas["frames"][:3]] == [(True, False), (False, True), (False, False)]
    assert (tmp_path / "scene_000.png").is_file()  # both formats written


# ---------------------------------------------------------------- info


def test_info_reports_header_palette_frames_and_problems(scene, tmp_path):
    report = json.loads(ok("info", "--json", "--rows", scene))[0]
    assert (report["frame_count"], report["has_background"], report["speed"]) == (5, True, SPEED)
    pal = report["palette"]
    assert pal["location"] == "pal/p.pal" and pal["path"] == str((scene.parent / "pal" / "p.pal").resolve())
    assert (pal["stored_colors"], pal["colors"], pal["problem"]) == (256, 256, None)
    assert [(f["width"], f["height"], f["x_offset"], f["y_offset"], f["shadow"]) for f in report["frames"]] == [
        (fr.width, len(fr.rows), fr.x_offset, fr.y_offset, fr.shadow) for fr in SCENE
    ]
    assert report["frames"][2]["row_runs"] == [[[0, 3, [200, 201, 202]]], [[1, 1, [203]]]]
    assert report["frames"][1]["row_runs"] == [[[0, 4, []]], [[1, 2, []]]]
    assert report["problems"] == []

    lost = tmp_path / "lost" / "x.oxa"
    lost.parent.mkdir()
    lost.write_bytes(oxa_bytes(SCENE[2:3], location="pal/none.pal"))
    proc = oxa("info", lost)
    assert proc.returncode == 0
    assert f"not found (tried {lost.parent}/pal/none.pal, {tmp_path}/pal/none.pal" in proc.stdout
    assert "    No palette data available!" in proc.stdout.splitlines()
    assert "ERROR: No palette data available!" in proc.stderr.splitlines()  # the module's own line, kept


# ---------------------------------------------------------------- import


def save_rgba(path: Path, pixels: np.ndarray) -> Path:
    Image.fromarray(np.ascontiguousarray(pixels, dtype=np.uint8)).save(path)
    return path


def painted(height: int, width: int, cells: Dict[Tuple[int, int], int], palette=OPAQUE) -> np.ndarray:
    """An image, transparent but where ``cells`` maps (x, y) to a palette index."""
    image = np.zeros((height, width, 4), dtype=np.uint8)
    image[..., :3] = 90  # colour under alpha 0 must not matter
    for (x, y), index in cells.items():
        image[y, x] = palette[index]
    return image


def test_import_loads_back_to_the_images_and_saves_byte_identically(tmp_path):
    (tmp_path / "pal").mkdir()
    pal = tmp_path / "pal" / "p.pal"
    colors = OPAQUE[:40] + [(1, 2, 3, 128)]  # a half-transparent colour too
    pal.write_bytes(pal_bytes(colors))
    wide = {(x, 1): (x // 7) % 40 for x in range(20, 600)}  # a run of 580 pixels
    wide.update({(599, 3): 40, (0, 3): 7})  # and a gap of 598
    images = [
        painted(6, 9, {(x, y): (x + y) % 40 for x in range(9) for y in range(6)}, colors),  # background
        painted(5, 7, {(2, 3): 1, (3, 3): 1, (4, 4): 1}, colors),  # shadow: only where, not which colour
        painted(5, 600, wide, colors),
        painted(4, 4, {}, colors),  # nothing visible: an empty frame
        painted(8, 8, {(3, 2): 39, (6, 5): 0}, colors),
    ]
    paths = [save_rgba(tmp_path / f"in{i}.png", im) for i, im in enumerate(images)]
    out = tmp_path / "anim.oxa"
    text = ok("import", *paths, "--palette", pal, "-o", out, "--background", "--shadow", 1, "--speed", 77)
    assert f"{out}: 5 frames, palette stored as 'pal/p.pal'" in text

    f, data, rendered = load(out)
    assert data.has_background and data.info.speed == 77
    assert [fr.is_shadow for fr in data.frames] == [0, 1, 0, 0, 0]
    assert max(len(b.colors) for row in data.frames[2].pixel_sets for b in row.blocks) == 255
    for index, (image, frame) in enumerate(zip(images, rendered)):
        visible = image[..., 3] > 0
        if not visible.any():
            assert (frame.width, frame.height, frame.offset_x, frame.offset_y) == (0, 0, 0, 0)
            continue
        ys, xs = np.nonzero(visible)
        assert (frame.offset_x, frame.offset_y) == (xs.min(), ys.min()), index
        placed = np.zeros_like(image)
        placed[frame.offset_y : frame.offset_y + frame.height, frame.offset_x : frame.offset_x + frame.width] = rgba(frame)
        want = np.where(visible[..., None], image, 0)
        if data.frames[index].is_shadow:
            want[visible] = (0, 0, 0, 255)
        assert (placed == want).all(), f"frame {index}"

    again = tmp_path / "again.oxa"
    f.save(str(again), str(tmp_path), str(tmp_path / "pal" / "p.pal"))
    assert again.read_bytes() == out.read_bytes()


def test_import_nearest_maps_and_reports(tmp_path):
    palette = [(0, 0, 0, 255), (200, 0, 0, 255), (0, 0, 200, 255), (250, 250, 250, 255)]
    pal = tmp_path / "p.pal"
    pal.write_bytes(pal_bytes(palette))
    image = np.zeros((3, 4, 4), dtype=np.uint8)
    image[0, :] = [(190, 10, 5, 255), (200, 0, 0, 255), (240, 240, 255, 255), (0, 0, 180, 255)]
    image[1, 1] = (0, 0, 0, 255)  # exact fill-entry black: index 0, not moved
    src = save_rgba(tmp_path / "in.png", image)
    out = tmp_path / "n.oxa"

    refused = oxa("import", src, "--palette", pal, "-o", out)
    assert refused.returncode == 1 and not out.exists()
    assert refused.stderr.strip() == (
        f"oxa: {src}: 3 pixels have colours not in the palette, such as (0, 0, 180, 255); give --nearest to map them"
    )

    text = ok("import", src, "--palette", pal, "-o", out, "--nearest")
    dist = [np.sqrt(10**2 + 10**2 + 5**2), np.sqrt(10**2 + 10**2 + 5**2), 20.0]
    assert f"3 pixels moved to the nearest colour, worst distance {max(dist):.1f}" in text
    _, _, (frame,) = load(out)
    got = rgba(frame)
    assert [tuple(p) for p in got[0]] == [palette[1], palette[1], palette[3], palette[2]]
    assert tuple(got[1, 1]) == palette[0]


def test_import_offsets_place_whole_images(tmp_path):
    pal = tmp_path / "p.pal"
    pal.write_bytes(pal_bytes(OPAQUE))
    a = save_rgba(tmp_path / "a.png", painted(3, 5, {(1, 1): 4}))
    b = save_rgba(tmp_path / "b.png", painted(2, 6, {(0, 0): 9}))
    out = tmp_path / "o.oxa"
    ok("import", a, b, "--palette", pal, "-o", out, "--offset=-3,7", "--offset", "2,-1")
    _, _, frames = load(out)
    assert [(f.width, f.height, f.offset_x, f.offset_y) for f in frames] == [(5, 3, -3, 7), (6, 2, 2, -1)]
    assert tuple(rgba(frames[0])[1, 1]) == OPAQUE[4]


# ---------------------------------------------------------------- recolor


def test_recolor_takes_a_palette_and_swaps_entries(scene, tmp_path):
    new = tmp_path / "new.pal"
    new_colors = [(255 - r, 255 - g, b, 255) for r, g, b, _ in OPAQUE]
    new.write_bytes(pal_bytes(new_colors))
    out = tmp_path / "proj" / "night.oxa"
    text = ok("recolor", scene, "--palette", new, "--swap", "200:10", "--swap", "10:11", "-o", out)
    assert "stored as 'pal/night.pal'" in text
    keep, orig, _ = load(scene)
    kept, data, frames = load(out)  # finds pal/night.pal by itself
    want = list(new_colors)
    want[200], want[10] = want[10], want[200]
    want[10], want[11] = want[11], want[10]
    assert [(c.r, c.g, c.b, c.a) for c in data.palette.colors()] == want
    structure = lambda d: [[[(b.offset, b.colors) for b in r.blocks] for r in f.pixel_sets] for f in d.frames]  # noqa: E731
    assert structure(data) == structure(orig)
    assert tuple(rgba(frames[2])[0, 0]) == new_colors[10]  # index 200 now shows the old entry 10
    assert tuple(rgba(frames[0])[0, 1]) == new_colors[200]  # index 11 shows 10 shows 200


def test_recolor_turns_hues(scene, tmp_path):
    out = tmp_path / "turned.oxa"
    ok("recolor", scene, "--hue", 120, "-o", out)
    _, data, _ = load(out)
    c = data.palette.get_color(0)  # (0, 255, 0): green turned 120 degrees is blue
    assert (c.r, c.g, c.b, c.a) == (0, 0, 255, 255)


# ---------------------------------------------------------------- batch


def obey_permissions() -> None:
    """In the child: drop the capabilities that let root write where the
    permission bits say no, so a read-only folder is read-only for it too."""
    if os.geteuid() != 0:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    pr_capbset_drop = 24
    for cap in (1, 2, 3):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER
        if libc.prctl(pr_capbset_drop, cap, 0, 0, 0) != 0:
            os._exit(97)


def test_batch_mirrors_the_tree_past_a_broken_file_and_a_read_only_folder(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    (src / "pal").mkdir(parents=True)
    (src / "pal" / "p.pal").write_bytes(pal_bytes(OPAQUE))
    good = ["a.oxa", "deep/er/b.oxa", "deep/c.OXA", "ro/d.oxa"]
    for i, rel in enumerate(good):
        (src / rel).parent.mkdir(parents=True, exist_ok=True)
        (src / rel).write_bytes(oxa_bytes([SCENE[2 + i % 3]], location="pal/p.pal"))
    (src / "broken.oxa").write_bytes(oxa_bytes(SCENE[2:3], stored_count=0xFFFFFF))
    (src / "notes.txt").write_text("not an animation")
    (dst / "ro").mkdir(parents=True)
    (dst / "ro").chmod(0o555)

    proc = oxa("batch", src, "-o", dst, "--format", "png", "--jobs", 2, cwd=tmp_path, preexec_fn=obey_permissions)
    if proc.returncode == 97:
        pytest.skip("root here cannot give up its right to write read-only folders")
    assert proc.returncode == 1, proc.stderr
    assert "Traceback" not in proc.stderr
    oxa_lines = sorted(line for line in proc.stderr.splitlines() if line.startswith("oxa: "))
    assert oxa_lines == [
        f"oxa: {src}/broken.oxa: refused: it declares more than the file or this machine can hold",
        f"oxa: {src}/ro/d.oxa: cannot write: {dst}/ro/d_000.png: Permission denied",
    ]
    assert "5 animations under" in proc.stdout
    assert "3 converted, 0 skipped as up to date, 2 failed" in proc.stdout
    assert "  failed: broken.oxa: refused: it declares more" in proc.stdout
    for rel in good[:3]:
        _, _, (frame,) = load(src / rel)
        (png,) = image_frames((dst / rel).parent / f"{Path(rel).stem}_000.png")
        assert png.tobytes() == frame.pixels, rel
    assert not list((dst / "ro").iterdir())

    (dst / "ro").chmod(0o755)
    os.utime(src / "deep/c.OXA")  # a new time alone changes nothing
    (src / "a.oxa").write_bytes(oxa_bytes([SCENE[3]], location="pal/p.pal"))  # new bytes do
    proc = oxa("batch", src, "-o", dst, "--format", "png", "--resume", "--jobs", 1, cwd=tmp_path)
    assert "2 converted, 2 skipped as up to date, 1 failed" in proc.stdout, proc.stdout + proc.stderr


# ---------------------------------------------------------------- preview


CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def chromium(url: str, *args: str, cwd: Path) -> subprocess.CompletedProcess:
    if CHROMIUM is None:
        pytest.skip("no chromium to open the page in (.ci/run installs Debian's chromium)")
    # The browser is not ours: a sanitizer runtime preloaded for the module's
    # sake has no business in it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.endswith("SAN_OPTIONS")}
    return subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
         "--force-device-scale-factor=1", "--force-color-profile=srgb", "--virtual-time-budget=1000",
         *args, url],
        capture_output=True, text=True, cwd=cwd, env=env, timeout=120,
    )


def find_block(shot: np.ndarray, want: np.ndarray) -> List[Tuple[int, int]]:
    """Where in ``shot`` the opaque pixels of ``want`` all appear."""
    opaque = want[..., 3] == 255
    ys, xs = np.nonzero(opaque)
    key = want[ys[0], xs[0], :3]
    h, w = want.shape[:2]
    found = []
    for y, x in np.argwhere((shot[..., :3] == key).all(axis=2)):
        top, left = y - ys[0], x - xs[0]
        if top < 0 or left < 0 or top + h > shot.shape[0] or left + w > shot.shape[1]:
            continue
        if (shot[top : top + h, left : left + w, :3][opaque] == want[..., :3][opaque]).all():
            found.append((int(left), int(top)))
    return found


def test_preview_page_is_self_contained(scene, tmp_path):
    page = tmp_path / "p.html"
    ok("preview", scene, "-o", page)
    text = page.read_text()
    assert "default-src 'none'" in text
    assert not re.search(r"(?:src|href)\s*=\s*[\"'](?!data:)", text)
    assert not re.search(r"https?://", text)
    data = json.loads(re.search(r'<script id="data" type="application/json">(.*?)</script>', text, re.S).group(1))
    assert data["order"] == [2, 3, 4] and len(data["palette"]) == 256 and data["ms"] == 100
    assert [f["kind"] for f in data["frames"]] == ["background", "shadow", "frame", "frame", "frame"]


@pytest.mark.parametrize("step", [0, 2])
def test_preview_shows_the_frame_where_it_belongs(scene, tmp_path, step):
    """In a real browser, at zoom 5: the scene frame chosen by the address
    (the first by default) is drawn over the backdrop, pixel for pixel."""
    _, _, rendered = load(scene)
    page = tmp_path / "p.html"
    ok("preview", scene, "-o", page, "--shadow-alpha", 255)
    shot_path = tmp_path / "shot.png"
    anchor = "#paused&zoom=5" + (f"&frame={step}" if step else "")
    proc = chromium(page.as_uri() + anchor, "--window-size=800,600", f"--screenshot={shot_path}", cwd=tmp_path)
    assert shot_path.is_file(), proc.stderr
    shot = np.asarray(Image.open(shot_path).convert("RGBA"))
    want = composed(rendered, (2, 3, 4)[step]).repeat(5, axis=0).repeat(5, axis=1)
    assert len(find_block(shot, want)) == 1
    other = composed(rendered, (3, 2, 2)[step]).repeat(5, axis=0).repeat(5, axis=1)
    assert find_block(shot, other) == []


def test_preview_plays(scene, tmp_path):
    page = tmp_path / "p.html"
    ok("preview", scene, "-o", page, "--ms", 100)
    proc = chromium(page.as_uri(), "--dump-dom", cwd=tmp_path)
    assert 'data-ready="1"' in proc.stdout, proc.stderr
    ticks = re.search(r'data-ticks="(\d+)"', proc.stdout)
    assert ticks and int(ticks.group(1)) >= 3, "a second of play at 100 ms a frame moved fewer than 3 frames"


# ---------------------------------------------------------------- errors


def hostile(tmp: Path) -> Path:
    p = tmp / "hostile.oxa"
    p.write_bytes(oxa_bytes([], stored_count=0x7FFFFFFF))
    return p


def files(tmp: Path) -> Dict[str, Path]:
    """Inputs of every kind the error table needs."""
    (tmp / "pal").mkdir()
    (tmp / "pal" / "p.pal").write_bytes(pal_bytes(OPAQUE))
    made = {
        "good": (tmp / "good.oxa", oxa_bytes(SCENE[2:3], speed=0)),
        "nopal": (tmp / "nopal.oxa", oxa_bytes(SCENE[2:3], location="pal/none.pal")),
        "noframes": (tmp / "noframes.oxa", oxa_bytes([])),
        "emptyframe": (tmp / "emptyframe.oxa", oxa_bytes([Frame(width=0)])),
        "badpal": (tmp / "bad.pal", pal_bytes([], count=0)),
        "text": (tmp / "note.png", b"not an image"),
        "sub/good": (tmp / "sub" / "good.oxa", oxa_bytes(SCENE[2:3])),
    }
    for path, data in made.values():
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(data)
    out = {name: path for name, (path, _) in made.items()}
    out["png"] = save_rgba(tmp / "in.png", painted(2, 2, {(0, 0): 3}))
    out["tall"] = save_rgba(tmp / "tall.png", painted(300, 1, {(0, y): 1 for y in range(300)}))
    out["alien"] = save_rgba(tmp / "alien.png", np.full((1, 1, 4), (1, 2, 3, 255)))
    out["hostile"] = hostile(tmp)
    out["pal"] = tmp / "pal" / "p.pal"
    out["sub"] = tmp / "sub"
    out["far"] = tmp / "far.oxa"
    far = [Frame(width=1, rows=[row_runs((0, [1]))], x_offset=x, y_offset=y) for x, y in ((-32767, -32767), (32766, 32766))]
    out["far"].write_bytes(oxa_bytes(far))
    rng = random.Random(5)
    noise = [[Run(0, [rng.randrange(256) for x in range(200)])] for y in range(40)]
    out["big"] = tmp / "big.oxa"
    out["big"].write_bytes(oxa_bytes([Frame(width=200, rows=noise)]))
    (tmp / "plainfile").write_text("x")
    out["plainfile"] = tmp / "plainfile"
    return out


ERRORS = [
    # id, arguments ({name}: a file from files()), exit status, the one "oxa" line
    # (a pattern when it starts with "re:", the file names in it taken literally)
    ("no-command", [], 2, "oxa: the following arguments are required: COMMAND (see 'oxa --help')"),
    ("unknown-command", ["paint"], 2, "re:oxa: argument COMMAND: invalid choice: 'paint' .*"),
    ("bad-format", ["render", "{good}", "-o", "o", "--format", "png,bmp"], 2,
     "oxa render: argument --format: formats are png, gif, apng, webp, sheet, not 'png,bmp' (see 'oxa render --help')"),
    ("ms-zero", ["render", "{good}", "-o", "o", "--ms", "0"], 2, "re:oxa render: argument --ms: 0 is not at least 1 .*"),
    ("ms-and-speed", ["render", "{good}", "-o", "o", "--ms", "5", "--ms-per-speed", "1"], 2,
     "re:oxa render: argument --ms-per-speed: not allowed with argument --ms .*"),
    ("missing", ["render", "missing.oxa", "-o", "o"], 1, "oxa: missing.oxa: No such file or directory"),
    ("directory", ["info", "{sub}"], 1, "oxa: {sub}: is a directory"),
    ("no-palette", ["render", "{nopal}", "-o", "o"], 1,
     "oxa: {nopal}: nothing to render: no palette colours (not found (tried ./pal/none.pal))"),
    ("no-frames", ["render", "{noframes}", "-o", "o"], 1, "oxa: {noframes}: nothing to render: no frames"),
    ("empty-scene", ["render", "{emptyframe}", "-o", "o", "--format", "gif"], 1,
     "oxa: {emptyframe}: every frame is empty; there is no scene to draw"),
    ("hostile", ["render", "{hostile}", "-o", "o"], 1,
     "oxa: {hostile}: refused: it declares more than the file or this machine can hold"),
    ("far-apart", ["render", "{far}", "-o", "o", "--format", "webp"], 1,
     "oxa: {far}: needs about 147448 MiB, above --max-memory 1G"),
    ("speed-zero", ["render", "{good}", "-o", "o", "--format", "gif", "--ms-per-speed", "4"], 0,
     "oxa: {good}: warning: its stored speed is 0: frames last the default 100 ms, not speed times --ms-per-speed"),
    ("out-is-file", ["render", "{good}", "-o", "{plainfile}"], 2,
     "re:oxa render: {plainfile}: cannot make the output folder: (File exists|Not a directory)"),
    ("same-stem", ["render", "{good}", "{sub/good}", "-o", "o"], 2,
     "oxa render: {good} and {sub/good} would write the same names; render them into separate folders"),
    ("file-too-big", ["render", "{big}", "-o", "o", "--format", "apng"], 1, "oxa: {big}: cannot write: o/big.apng: File too large"),
    ("import-alien", ["import", "{alien}", "--palette", "{pal}", "-o", "x.oxa"], 1,
     "oxa: {alien}: 1 pixels have colours not in the palette, such as (1, 2, 3, 255); give --nearest to map them"),
    ("import-bad-palette", ["import", "{png}", "--palette", "{badpal}", "-o", "x.oxa"], 1,
     "oxa: {badpal}: not a palette: its colour count is not 1 to 256"),
    ("import-no-palette", ["import", "{png}", "--palette", "none.pal", "-o", "x.oxa"], 1,
     "oxa: none.pal: cannot open the palette (see the ERROR line above)"),
    ("import-not-image", ["import", "{text}", "--palette", "{pal}", "-o", "x.oxa"], 1, "oxa: {text}: not an image Pillow can read"),
    ("import-missing-image", ["import", "gone.png", "--palette", "{pal}", "-o", "x.oxa"], 1, "oxa: gone.png: No such file or directory"),
    ("import-shadow-range", ["import", "{png}", "--palette", "{pal}", "-o", "x.oxa", "--shadow", "1"], 2,
     "oxa import: --shadow 1: frames are counted 0..0"),
    ("import-offsets", ["import", "{png}", "{png}", "{png}", "--palette", "{pal}", "-o", "x.oxa", "--offset", "1,1", "--offset", "2,2"], 2,
     "oxa import: give --offset once, or once per image (3), not 2 times"),
    ("import-bad-offset", ["import", "{png}", "--palette", "{pal}", "-o", "x.oxa", "--offset", "1"], 2,
     "re:oxa import: argument --offset: an offset is X,Y, not '1' .*"),
    ("import-tall-after-shadow", ["import", "{png}", "{tall}", "--palette", "{pal}", "-o", "x.oxa", "--shadow", "0"], 1,
     "oxa: x.oxa: frame 1: a frame after a shadow frame is at most 255 rows high, not 300"),
    ("recolor-swap-range", ["recolor", "{good}", "-o", "r.oxa", "--swap", "1:256"], 2,
     "re:oxa recolor: argument --swap: 256 is outside 0..255 .*"),
    ("recolor-bad-palette", ["recolor", "{good}", "-o", "r.oxa", "--palette", "{badpal}"], 1,
     "oxa: {badpal}: not a palette file the module can load (see the ERROR line above)"),
    ("recolor-hue-nan", ["recolor", "{good}", "-o", "r.oxa", "--hue", "nan"], 2,
     "re:oxa recolor: argument --hue: nan is not a finite number .*"),
    ("recolor-missing", ["recolor", "missing.oxa", "-o", "r.oxa"], 1, "oxa: missing.oxa: No such file or directory"),
    ("recolor-file-too-big", ["recolor", "{big}", "-o", "r.oxa"], 1, "oxa: {big}: cannot write: r.oxa: File too large"),
    ("recolor-palette-unwritable", ["recolor", "{good}", "-o", "r.oxa", "--palette-out", "{sub}"], 1,
     "oxa: {good}: cannot write the palette sub: is a directory"),
    ("batch-no-folder", ["batch", "{good}", "-o", "o"], 2, "oxa batch: {good}: not a folder"),
    ("preview-missing", ["preview", "missing.oxa", "-o", "p.html"], 1, "oxa: missing.oxa: No such file or directory"),
]


def _file_size_limit() -> None:
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


@pytest.mark.parametrize("name,args,status,line", ERRORS, ids=[e[0] for e in ERRORS])
def test_error_paths_say_one_line_and_exit_with_their_status(tmp_path, name, args, status, line):
    # Paths as a user types them from the folder they work in; "./" gives a
    # bare name a folder, so its palette is searched for.
    made = {k: "./" + str(v.relative_to(tmp_path)) for k, v in files(tmp_path).items()}
    argv = [a.format(**made) for a in args]
    extra = {"preexec_fn": _file_size_limit} if name.endswith("file-too-big") else {}
    proc = oxa(*argv, cwd=tmp_path, **extra)
    ours = [x for x in proc.stderr.splitlines() if x.startswith("oxa")]
    assert proc.returncode == status, proc.stderr
    assert len(ours) == 1 and "Traceback" not in proc.stderr, proc.stderr
    if line.startswith("re:"):
        assert re.fullmatch(line[3:].format(**{k: re.escape(v) for k, v in made.items()}), ours[0]), ours[0]
    else:
        assert ours[0] == line.format(**made)
    if name == "no-palette":  # the module's own lines stay
        assert "ERROR: No palette data available!" in proc.stderr.splitlines()


def test_every_command_explains_itself():
    top = ok("--help")
    for command in ("info", "render", "import", "recolor", "batch", "preview"):
        assert command in top
        text = ok(command, "--help")
        assert text.startswith(f"usage: oxa {command}") and "\nexamples:\n  oxa " + command in text


def test_installed_distribution_ships_the_command():
    import importlib.metadata

    try:
        dist = importlib.metadata.distribution("duziv")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("duziv runs from a build folder without distribution metadata")
    (script,) = [e for e in dist.entry_points if e.group == "console_scripts"]
    assert (script.name, script.value) == ("oxa", "duziv_tools.cli:main")
    shipped = {f.as_posix() for f in dist.files or []}
    # Every room (folder) of the package, not only its top: one left out of
    # the wheel would break the command only once installed.
    rooms = {p.relative_to(ROOT).as_posix() for p in (ROOT / "duziv_tools").glob("*/__init__.py")}
    assert "duziv_tools/commands/__init__.py" in rooms and "duziv_tools/py.typed" in shipped
    assert rooms <= shipped, sorted(rooms - shipped)


# ---------------------------------------------------------------- the encoder


@pytest.mark.parametrize(
    "row",
    [[None] * 300 + [1, 2], [3] * 600, [None, 1, None, None, 2, 2] + [None] * 10, [None] * 256],
    ids=["gap-over-255", "run-over-255", "trailing-gap", "all-transparent"],
)
def test_encoder_rows_render_back(row, tmp_path):
    """Long gaps and runs are split into byte-sized runs that draw the same row."""
    colors = [(10 * i, 20, 30, 255) for i in range(4)]
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(encode_palette(colors))
    path = tmp_path / "a.oxa"
    path.write_bytes(encode_animation([FramePlan([row], x_offset=-2)], location="pal/p.pal"))
    _, _, (out,) = load(path)
    assert (out.width, out.height, out.offset_x) == (len(row), 1, -2)
    want = b"".join(bytes(4) if v is None else bytes(colors[v]) for v in row)
    assert out.pixels == want


def test_encoder_refuses_tall_frames_after_a_shadow_frame():
    """A reader keeps 8 bits of every height after a shadow frame, so a
    taller frame there would be read out of step."""
    tall = FramePlan([[1]] * 256)
    assert encode_animation([tall, FramePlan([[1]], shadow=True)], location="p")
    with pytest.raises(ValueError, match="frame 1: a frame after a shadow frame is at most 255 rows high"):
        encode_animation([FramePlan([[1]], shadow=True), tall], location="p")
