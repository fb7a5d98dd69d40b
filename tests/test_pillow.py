"""The Pillow plugin and imageio, on a table of files built with ``struct``:
the scene equals what ``oxa render --canvas`` writes, the stored frames equal
the module's indices, palette and painted pixels, a save opens again to the
same pictures, and files that ask for too much are refused before anything
renders."""
from __future__ import annotations

import io
import os
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import pytest

import duziv
from conftest import Frame, Run, child_env, oxa_bytes, pal_bytes, ramp_palette

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")
from PIL import ImageFile, ImageSequence, UnidentifiedImageError  # noqa: E402

import duziv_tools.pillow  # noqa: E402,F401  (registers the format)

ROOT = Path(__file__).resolve().parent.parent
PALETTE = ramp_palette()  # distinct entries, alpha 128..255: blends show


def _frame(width: int, height: int, x: int = 0, y: int = 0, first: int = 0, shadow: bool = False) -> Frame:
    """Rows of one run each, starting one pixel in on odd rows."""
    rows = [[Run(y_ % 2, [(first + x_ + y_ * width) & 0xFF for x_ in range(width - y_ % 2)])] for y_ in range(height)]
    if shadow:
        rows = [[Run(r[0].offset, count=len(r[0].colors))] for r in rows]
    return Frame(width=width, rows=rows, x_offset=x, y_offset=y, shadow=shadow)


def _all_colours() -> Frame:
    return Frame(width=16, rows=[[Run(0, list(range(16 * r, 16 * r + 16)))] for r in range(16)])


FIXTURES: Dict[str, Tuple[List[Frame], Optional[int]]] = {
    "background": ([_frame(8, 6), _frame(3, 2, 2, 1, 40), _frame(2, 3, 5, 2, 80)], 1),
    "shadow": ([_frame(4, 2, 1, 3, shadow=True), _frame(3, 3, 0, 0, 7), _frame(3, 3, 2, 1, 9)], None),
    "offsets": ([_frame(3, 2, -3, 4, 1), _frame(2, 2, 5, -2, 50), _frame(4, 1, 0, 0, 99)], None),
    "empty-frame": ([Frame(), _frame(3, 3, 1, 1, 3), Frame(width=4, rows=[[], []]), _frame(2, 2, 0, 0, 20)], None),
    "256-colours": ([_all_colours(), _frame(5, 4, 3, 3, 200)], None),
}


@dataclass
class Case:
    name: str
    path: Path
    frames: List[Frame]
    background: bool
    cut: bool


def write_case(folder: Path, name: str, cut: bool = False) -> Case:
    frames, background = FIXTURES[name]
    raw = oxa_bytes(frames, speed=7, background=background)
    if cut:
        # Inside the last frame's rows: it keeps its size, its last rows stay empty.
        raw = raw[: len(raw) - 5]
    (folder / "pal").mkdir(exist_ok=True)
    (folder / "pal" / "p.pal").write_bytes(pal_bytes(PALETTE))
    path = folder / f"{name}.oxa"
    path.write_bytes(raw)
    return Case(name, path, frames, background == 1, cut)


CASES = [(name, False) for name in FIXTURES] + [("background", True)]


@pytest.fixture(params=CASES, ids=[f"{n}{'-cut' if c else ''}" for n, c in CASES])
def case(request: pytest.FixtureRequest, tmp_path: Path) -> Case:
    name, cut = request.param
    return write_case(tmp_path, name, cut)


@pytest.fixture
def truncated_ok(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)


def oxa_render_canvas(path: Path, out: Path) -> List[np.ndarray]:
    proc = subprocess.run(
        [sys.executable, "-m", "duziv_tools", "render", str(path), "-o", str(out), "--canvas"],
        capture_output=True, text=True, env=child_env(ROOT), timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    pictures = sorted(out.glob(f"{path.stem}_*.png"))
    assert pictures
    return [np.asarray(Image.open(p).convert("RGBA")) for p in pictures]


def scene(path: Path) -> List[np.ndarray]:
    with Image.open(path) as im:
        return [np.asarray(frame.convert("RGBA")) for frame in ImageSequence.Iterator(im)]


def test_scene_frames_equal_oxa_render_canvas(case: Case, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    expected = oxa_render_canvas(case.path, tmp_path / "out")
    with Image.open(case.path) as im:
        assert (im.format, im.mode, im.size) == ("OXA", "RGBA", expected[0].shape[1::-1])
        assert im.n_frames == len(expected) and im.is_animated == (len(expected) > 1)
        assert (im.info["duration"], im.info["loop"], im.info["speed"]) == (100, 0, 7)
        if case.cut:
            with pytest.raises(OSError, match="truncated"):
                im.load()
            monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
        for index, frame in enumerate(ImageSequence.Iterator(im)):
            assert im.tell() == index
            np.testing.assert_array_equal(np.asarray(frame), expected[index])
            shown = case.frames[im.info["frame"]]
            assert (im.info["x_offset"], im.info["y_offset"]) == (shown.x_offset, shown.y_offset)
            assert im.info["kind"] == "frame"
        with pytest.raises(EOFError):
            im.seek(len(expected))


def builder_grid(frame: Frame) -> Tuple[np.ndarray, np.ndarray]:
    """Indices and painted mask of a fixture frame, from the builder's runs."""
    height = len(frame.rows)
    indices = np.zeros((height, frame.width), dtype=np.uint8)
    mask = np.zeros((height, frame.width), dtype=bool)
    for y, row in enumerate(frame.rows):
        x = 0
        for run in row:
            x += run.offset
            n = run.color_count
            if not frame.shadow:
                indices[y, x : x + n] = run.colors
            mask[y, x : x + n] = True
            x += n
    return indices, mask


def test_stored_frames_are_the_module_indices_palette_and_painted_pixels(case: Case) -> None:
    oxa = duziv.OxaF()
    assert oxa.load(os.fspath(case.path), io_pal=os.fspath(case.path.parent / "pal" / "p.pal")) is not None
    rendered = oxa.get_frame_buffer()
    with Image.open(case.path) as im:
        stored = im.stored_frames()
    assert len(stored) == len(rendered) == len(case.frames)
    for index, (frame, buffer, built) in enumerate(zip(stored, rendered, case.frames)):
        indices, mask = np.asarray(frame.image), np.asarray(frame.mask) == 255
        assert frame.image.mode == "P" and frame.mask.mode == "L"
        assert (frame.x_offset, frame.y_offset) == (buffer.offset_x, buffer.offset_y)
        kind = "background" if case.background and index == 0 else "shadow" if built.shadow else "frame"
        assert frame.kind == kind
        if not (case.cut and index == len(stored) - 1):
            want_indices, want_mask = builder_grid(built)
            np.testing.assert_array_equal(mask, want_mask)
            np.testing.assert_array_equal(indices[mask], want_indices[want_mask])
        pixels = np.frombuffer(buffer.pixels, dtype=np.uint8).reshape(buffer.height, buffer.width, 4)
        palette = np.array(frame.image.getpalette("RGBA"), dtype=np.uint8).reshape(-1, 4)
        np.testing.assert_array_equal(pixels[mask], palette[indices[mask]])
        assert not pixels[~mask].any()
        if not built.shadow:
            np.testing.assert_array_equal(palette[: len(PALETTE)], np.array(PALETTE, dtype=np.uint8))


def test_save_then_open_gives_the_same_scene(case: Case, tmp_path: Path, request: pytest.FixtureRequest) -> None:
    if case.cut:
        request.getfixturevalue("truncated_ok")
    before = scene(case.path)
    out = tmp_path / "saved" / "again.oxa"
    out.parent.mkdir()
    with Image.open(case.path) as im:
        im.seek(1 if im.n_frames > 1 else 0)
        im.save(out, save_all=True, duration=40)
        assert im.tell() == (1 if im.n_frames > 1 else 0)  # the save leaves the frame where it was
    assert (out.parent / "pal" / "again.pal").is_file()
    after = scene(out)
    assert len(after) == len(before)
    for a, b in zip(after, before):
        np.testing.assert_array_equal(a, b)
    with Image.open(out) as again:
        assert again.info["speed"] == 40  # the duration is stored as the speed


def test_imageio_reads_the_scene_and_writes_a_file(case: Case, tmp_path: Path, request: pytest.FixtureRequest) -> None:
    iio = pytest.importorskip("imageio.v3")
    if case.cut:
        request.getfixturevalue("truncated_ok")
    frames = iio.imread(case.path, index=..., plugin="pillow")
    expected = np.stack(scene(case.path))
    assert frames.shape == expected.shape and frames.shape[-1] == 4
    np.testing.assert_array_equal(frames, expected)
    np.testing.assert_array_equal(iio.imread(case.path, index=0, plugin="pillow"), expected[0])
    out = tmp_path / "w" / "written.oxa"
    out.parent.mkdir()
    iio.imwrite(out, frames, plugin="pillow")
    np.testing.assert_array_equal(iio.imread(out, index=..., plugin="pillow"), expected)


# ------------------------------------------------------------------ opening


def test_the_palette_is_found_from_the_files_own_folder(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    case = write_case(tmp_path, "offsets")
    expected = scene(case.path)
    monkeypatch.chdir(tmp_path)
    for source in ("offsets.oxa", open("offsets.oxa", "rb")):  # a bare name, a file object
        with Image.open(source) as im:
            np.testing.assert_array_equal(np.asarray(im), expected[0])
        if not isinstance(source, str):
            source.close()


@pytest.mark.parametrize(
    "how, reason",
    [
        ("missing palette", r"palette 'pal/p.pal' not found \(tried .*pal/p.pal"),
        ("bad palette", "invalid colour count 0"),
        ("nameless", "without a name"),
        ("no frames", "no frames"),
        ("all empty", "every frame is empty"),
    ],
)
def test_files_that_cannot_show_say_why(how: str, reason: str, tmp_path: Path) -> None:
    case = write_case(tmp_path, "background")
    source: object = case.path
    if how == "missing palette":
        (tmp_path / "pal" / "p.pal").unlink()
    elif how == "bad palette":
        (tmp_path / "pal" / "p.pal").write_bytes(b"")
    elif how == "nameless":
        source = io.BytesIO(case.path.read_bytes())
    elif how == "no frames":
        case.path.write_bytes(oxa_bytes([], background=0))
    else:
        case.path.write_bytes(oxa_bytes([Frame(), Frame(width=3)], background=1))
    with pytest.raises(UnidentifiedImageError, match=reason):
        Image.open(source)  # type: ignore[arg-type]


def test_a_file_without_a_header_block_is_known_by_its_name(tmp_path: Path) -> None:
    case = write_case(tmp_path, "shadow")
    assert not case.path.read_bytes().startswith(b"FAXO")
    other = tmp_path / "shadow.bin"
    other.write_bytes(case.path.read_bytes())
    with pytest.raises(UnidentifiedImageError):
        Image.open(other)
    with_magic = write_case(tmp_path, "background")
    renamed = tmp_path / "background.bin"
    with_magic.path.rename(renamed)
    with Image.open(renamed) as im:
        assert im.format == "OXA"


def test_register_is_idempotent() -> None:
    before = list(Image.ID)
    duziv_tools.pillow.register()
    duziv_tools.pillow.register()
    assert Image.ID == before and Image.ID.count("OXA") == 1
    assert Image.registered_extensions()[".oxa"] == "OXA"


BOMB = """
import os, resource, sys, warnings
# AddressSanitizer reserves far more address space than any such limit allows;
# under it the refusal alone is checked.
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (1 << 31, 1 << 31))
from PIL import Image
import duziv_tools.pillow
Image.MAX_IMAGE_PIXELS = int(sys.argv[2])
try:
    Image.open(sys.argv[1])
except Image.DecompressionBombError as e:
    print("refused:", e)
"""


@pytest.mark.parametrize("limit", [89_478_485, 1000], ids=["pillow-default", "small-limit"])
def test_a_bomb_is_refused_before_anything_renders(limit: int, tmp_path: Path) -> None:
    """65535 x 32767 pixels (8.6 GB rendered) from 33 KB of rows; the child
    may map 2 GB, so a render would fail with MemoryError, not this."""
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(PALETTE))
    bomb = Frame(width=65535, rows=[[] for _ in range(32767)])
    path = tmp_path / "bomb.oxa"
    path.write_bytes(oxa_bytes([bomb]))
    proc = subprocess.run(
        [sys.executable, "-c", BOMB, str(path), str(limit)],
        capture_output=True, text=True, env=child_env(ROOT), timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    # The frame and the canvas it lies on.
    assert proc.stdout.startswith(f"refused: the stored frames and the canvas hold {2 * 65535 * 32767} pixels"), proc.stdout


def test_pixels_above_the_limit_warn(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    case = write_case(tmp_path, "background")
    with Image.open(case.path) as im:
        canvas = im.width * im.height
    total = sum(f.width * len(f.rows) for f in case.frames) + canvas
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", total - 1)
    with pytest.warns(Image.DecompressionBombWarning, match=f"hold {total} pixels"):
        Image.open(case.path).close()
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", total // 2 - 1)
    with pytest.raises(Image.DecompressionBombError):
        Image.open(case.path)


# ------------------------------------------------------------------- saving


def test_save_with_a_palette_file_needs_its_colours_exactly(tmp_path: Path) -> None:
    case = write_case(tmp_path, "offsets")
    out = tmp_path / "copy.oxa"
    with Image.open(case.path) as im:
        im.save(out, save_all=True, palette=tmp_path / "pal" / "p.pal")
    assert not (tmp_path / "pal" / "copy.pal").exists()  # the given palette is used, not written
    for a, b in zip(scene(out), scene(case.path)):
        np.testing.assert_array_equal(a, b)
    other = tmp_path / "other.pal"
    other.write_bytes(pal_bytes([(1, 2, 3, 255)]))
    picture = Image.new("RGBA", (2, 2), (9, 9, 9, 255))
    with pytest.raises(ValueError, match=r"4 pixels have colours not in the palette, such as \(9, 9, 9, 255\)$"):
        picture.save(tmp_path / "bad.oxa", palette=other)


def test_save_to_a_file_object_needs_explicit_paths(tmp_path: Path) -> None:
    picture = Image.new("RGBA", (3, 2), (10, 20, 30, 255))
    with pytest.raises(ValueError, match="palette_out"):
        picture.save(io.BytesIO(), format="OXA")
    buffer = io.BytesIO()
    picture.save(buffer, format="OXA", palette_out=tmp_path / "pal" / "x.pal", project=tmp_path)
    (tmp_path / "x.oxa").write_bytes(buffer.getvalue())
    np.testing.assert_array_equal(scene(tmp_path / "x.oxa")[0], np.asarray(picture))


def test_a_file_without_magic_or_name_is_refused_reading_only_its_prefix(tmp_path: Path) -> None:
    """A file of another kind reaches the plugin (it accepts every prefix);
    without the magic and the name it is refused reading nothing past the
    16 bytes Pillow reads first to pick a plugin."""

    class Counting(io.BytesIO):
        def read(self, size: int = -1) -> bytes:  # type: ignore[override]
            data = super().read(size)
            self.most = max(getattr(self, "most", 0), self.tell())
            return data

    stream = Counting(oxa_bytes([Frame(width=1, rows=[[Run(0, [1])]])]) + bytes(1 << 20))
    stream.name = str(tmp_path / "picture.bin")
    with pytest.raises(UnidentifiedImageError):
        Image.open(stream, formats=["OXA"])
    assert stream.most <= 16


def test_a_loop_of_links_on_the_search_path_is_refused_as_oxa_render_refuses_it(tmp_path):
    """The nearer folder's candidate cannot be queried: the plugin refuses
    the file, as the module and ``oxa render`` do, rather than show it with
    the parent folder's palette."""
    (tmp_path / "a").mkdir()
    for folder in ("pal", "loop"):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "p.pal").write_bytes(pal_bytes(ramp_palette()))
    os.symlink("loop", tmp_path / "a" / "loop")
    anim = tmp_path / "a" / "x.oxa"
    anim.write_bytes(oxa_bytes([Frame(width=1, rows=[[Run(0, [1])]])], location="loop/p.pal"))
    with pytest.raises(OSError, match="cannot load"):
        Image.open(anim)
    proc = subprocess.run([sys.executable, "-m", "duziv_tools", "render", str(anim), "-o", str(tmp_path / "out")],
                          capture_output=True, text=True, env=child_env(Path(__file__).resolve().parent.parent))
    assert proc.returncode == 1 and "cannot load" in proc.stderr
