"""`oxa` pictures exact or with a clear word: GIF transparency at any colour
count, partly transparent pixels, files cut short, deep images, the pixel
cap, compression levels, and what `--resume` re-renders."""
from __future__ import annotations

import json
import os
import re
import struct
import subprocess
import sys
import zlib
from pathlib import Path
from typing import List

import pytest

import duziv
from conftest import Frame, Run, child_env, oxa_bytes, pal_bytes

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

from test_oxa import OPAQUE, SCENE  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


def oxa(*args: object, cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "duziv_tools", *map(str, args)],
        capture_output=True, text=True, cwd=cwd, env=child_env(ROOT), timeout=120,
    )


def gif_rgba(path: Path) -> List[np.ndarray]:
    with Image.open(path) as im:
        out = []
        for i in range(im.n_frames):
            im.seek(i)
            out.append(np.asarray(im.convert("RGBA")))
        return out


def oxa_lines(stderr: str) -> List[str]:
    return [line for line in stderr.splitlines() if line.startswith("oxa")]


# ---------------------------------------------------------------- GIF


@pytest.mark.parametrize("threshold", [1, 128, 255])
def test_gif_mapping_is_the_plain_per_pixel_mapping(threshold):
    """Runs, transparency and partly transparent pixels: the same indices and
    palette as mapping pixel by pixel (colours in ascending R, G, B order)."""
    from duziv_tools.pictures.render import gif_frames

    rng = np.random.default_rng(threshold)
    colors = rng.integers(0, 256, (40, 4), dtype=np.uint8)
    colors[:5, 3] = [0, 1, 127, 128, 254]
    images = []
    for _ in range(4):
        picks = np.repeat(rng.integers(0, 40, 60), rng.integers(1, 9, 60))[: 17 * 13]
        picks = np.pad(picks, (0, 17 * 13 - len(picks)))
        images.append(Image.frombytes("RGBA", (17, 13), colors[picks].tobytes()))
    mapping = gif_frames(images, threshold)
    pixels = np.concatenate([np.asarray(im).reshape(-1, 4) for im in images])
    kept = sorted({tuple(int(v) for v in p[:3]) for p in pixels if p[3] >= threshold})
    assert mapping.colors == len(kept) and mapping.changed == 0
    assert mapping.semi == int(((pixels[:, 3] > 0) & (pixels[:, 3] < 255)).sum())
    for image, gif in zip(images, mapping.frames):
        want = [kept.index(tuple(int(v) for v in p[:3])) if p[3] >= threshold else 255
                for p in np.asarray(image).reshape(-1, 4)]
        assert list(gif.tobytes()) == want
        assert gif.getpalette()[: 3 * len(kept)] == [v for c in kept for v in c]


def project(tmp: Path, palette: List[tuple], frames: List[Frame], **kw: object) -> Path:
    (tmp / "pal").mkdir(exist_ok=True)
    (tmp / "pal" / "p.pal").write_bytes(pal_bytes(palette))
    (tmp / "a.oxa").write_bytes(oxa_bytes(frames, **kw))
    return tmp / "a.oxa"


def test_gif_keeps_transparency_past_255_colours(tmp_path):
    # 250 background colours, half of them under a shadow at alpha 128: more
    # than 255 colours, and a frame beside the background leaves transparency.
    back = Frame(width=250, rows=[[Run(0, list(range(250)))]] * 2)
    shadow = Frame(width=125, rows=[[], [Run(0, count=125)]], shadow=True)
    sprite = Frame(width=2, rows=[[Run(0, [1, 2])]], x_offset=260)
    project(tmp_path, OPAQUE, [back, shadow, sprite], background=1)
    proc = oxa("render", "a.oxa", "-o", "out", "--format", "gif,png", "--canvas", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    (frame,) = gif_rgba(tmp_path / "out" / "a.gif")
    with Image.open(tmp_path / "out" / "a_000.png") as png:
        scene = np.asarray(png.convert("RGBA"))
    assert ((frame[..., 3] == 0) == (scene[..., 3] < 128)).all()
    opaque = scene[..., 3] >= 128
    changed = int((frame[..., :3] != scene[..., :3]).any(axis=2)[opaque].sum())
    (line,) = [x for x in oxa_lines(proc.stderr) if "colours" in x]
    assert line == (f"oxa: a.oxa: warning: GIF: 375 colours reduced to 255 by median cut "
                    f"(one transparent index kept); {changed} pixels changed colour")
    assert 0 < changed < opaque.sum()


@pytest.mark.parametrize("threshold,kept", [(None, [200, 255]), (250, [255]), (100, [100, 200, 255])])
def test_partly_transparent_pixels_are_counted_and_cut_at_the_threshold(tmp_path, threshold, kept):
    palette = [(10, 20, 30, 100), (40, 50, 60, 200), (70, 80, 90, 255)]
    project(tmp_path, palette, [Frame(width=3, rows=[[Run(0, [0, 1, 2])]] * 2)])
    extra = [] if threshold is None else ["--alpha-threshold", threshold]
    proc = oxa("render", "a.oxa", "-o", "out", "--format", "gif", *extra, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    (frame,) = gif_rgba(tmp_path / "out" / "a.gif")
    assert [a for a in (100, 200, 255) if frame[0, (100, 200, 255).index(a), 3] == 255] == kept
    assert oxa_lines(proc.stderr) == [
        f"oxa: a.oxa: warning: GIF: 4 pixels are partly transparent; alpha {threshold or 128} "
        f"and above became opaque, below it transparent (--alpha-threshold)"
    ]


# ---------------------------------------------------------------- files cut short


@pytest.mark.parametrize("cut,frame", [(5, None), (40, 0), (-3, 2)], ids=["header", "frame0", "last"])
def test_a_file_cut_short_is_reported_by_info_render_and_batch(tmp_path, cut, frame):
    whole = oxa_bytes(SCENE[2:5])
    raw = whole[:cut]
    (tmp_path / "src" / "pal").mkdir(parents=True)
    (tmp_path / "src" / "pal" / "p.pal").write_bytes(pal_bytes(OPAQUE))
    (tmp_path / "src" / "a.oxa").write_bytes(raw)
    inside = "the header" if frame is None else f"frame {frame}"
    said = f"ends at byte {len(raw)}, inside {inside}; missing bytes read as zero"
    info = oxa("info", "src/a.oxa", cwd=tmp_path)
    assert f"    {said}" in info.stdout.splitlines() and "render problems: none" not in info.stdout
    if frame is None:
        return  # nothing to draw
    render = oxa("render", "src/a.oxa", "-o", "out", cwd=tmp_path)
    assert render.returncode == 0 and oxa_lines(render.stderr) == [f"oxa: src/a.oxa: warning: {said}"]
    batch = oxa("batch", "src", "-o", "b", cwd=tmp_path)
    assert batch.returncode == 0 and "1 converted, 0 skipped as up to date, 0 failed" in batch.stdout
    assert oxa_lines(batch.stderr) == [f"oxa: src/a.oxa: warning: {said}"]


# ---------------------------------------------------------------- import


def png_chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def test_import_scales_16_bit_grey_by_257(tmp_path):
    values = [0, 255, 2570, 7967, 32896, 65535]
    Image.fromarray(np.array([values], dtype=np.uint16)).save(tmp_path / "deep.png")
    greys = [round(v / 257) for v in values]
    (tmp_path / "g.pal").write_bytes(pal_bytes([(g, g, g, 255) for g in greys]))
    proc = oxa("import", "deep.png", "--palette", "g.pal", "-o", "d.oxa", "--offset", "0,0", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    loaded = duziv.OxaF()
    assert loaded.load(os.fspath(tmp_path / "d.oxa")) is not None
    pixels = np.frombuffer(loaded.get_frame_buffer()[0].pixels, dtype=np.uint8).reshape(-1, 4)
    assert pixels[:, 0].tolist() == greys == [0, 1, 10, 31, 128, 255]


ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))


def image_data(values: "np.ndarray", interlaced: bool = False, kind_of=lambda y: y % 5, depth: int = 16) -> bytes:
    """The compressed picture of ``values``; interlaced, each of the seven
    passes is a picture of its own."""
    if interlaced:
        parts = [values[y0::dy, x0::dx] for x0, y0, dx, dy in ADAM7]
        return zlib.compress(b"".join(filtered_rows(p, kind_of, depth) for p in parts if p.size))
    return zlib.compress(filtered_rows(values, kind_of, depth))


def png_bytes(values: "np.ndarray", color: int, interlaced: bool = False, depth: int = 16, chunks: bytes = b"") -> bytes:
    """A PNG of ``values`` (height, width, channels), the rows filtered in
    turn with None, Sub, Up, Average and Paeth; ``chunks`` (a palette, a
    transparent colour) come before the picture."""
    height, width = values.shape[:2]
    ihdr = struct.pack(">IIBBBBB", width, height, depth, color, 0, 0, int(interlaced))
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + chunks
            + png_chunk(b"IDAT", image_data(values, interlaced, depth=depth)) + png_chunk(b"IEND", b""))


def filtered_rows(values: "np.ndarray", kind_of=lambda y: y % 5, depth: int = 16) -> bytes:
    """``values`` as scanlines of ``depth``-bit samples, row y filtered with
    type kind_of(y) (a type above 4 is written as it is, over unfiltered
    bytes)."""
    height, width, channels = values.shape
    bpp = max(1, channels * depth // 8)
    if depth == 16:
        lines = values.astype(">u2").reshape(height, -1).view(np.uint8)
    elif depth == 8:
        lines = values.astype(np.uint8).reshape(height, -1)
    else:  # the samples' bits packed, the leftmost highest
        bits = (values.reshape(height, -1, 1) >> np.arange(depth - 1, -1, -1)) & 1
        lines = np.packbits(bits.reshape(height, -1).astype(np.uint8), axis=1)
    lines = lines.astype(np.int64)
    out = bytearray()
    prior = np.zeros(lines.shape[1], dtype=np.int64)
    for y, line in enumerate(lines):
        kind = kind_of(y)
        left = np.concatenate([np.zeros(bpp, np.int64), line[:-bpp]])
        corner = np.concatenate([np.zeros(bpp, np.int64), prior[:-bpp]])
        if kind == 0 or kind > 4:
            guess = np.zeros_like(line)
        elif kind == 1:
            guess = left
        elif kind == 2:
            guess = prior
        elif kind == 3:
            guess = (left + prior) // 2
        else:
            pa, pb, pc = abs(prior - corner), abs(left - corner), abs(left + prior - 2 * corner)
            guess = np.where((pa <= pb) & (pa <= pc), left, np.where(pb <= pc, prior, corner))
        out.append(kind)
        out += bytes(((line - guess) & 255).astype(np.uint8))
        prior = line
    return bytes(out)


@pytest.mark.parametrize("interlaced", [False, True], ids=["plain", "interlaced"])
@pytest.mark.parametrize("color,channels", [(2, 3), (6, 4), (4, 2)], ids=["rgb", "rgba", "grey-alpha"])
def test_import_scales_16_bit_colour_by_257(tmp_path, color, channels, interlaced):
    from duziv_tools.importing.sources import read_rgba

    rng = np.random.default_rng(color)
    values = rng.integers(0, 65536, (7, 9, channels))
    values[0, :4, 0] = [255, 256, 383, 65535]  # where v >> 8 and round(v / 257) part
    path = tmp_path / "deep.png"
    path.write_bytes(png_bytes(values, color, interlaced))
    with Image.open(path) as im:  # Pillow keeps the high byte: the file holds these values
        high = np.asarray(im.convert("RGBA"))
    scaled = (values * 2 + 257) // 514
    want = np.empty((7, 9, 4), dtype=np.int64)
    if color == 4:
        want[..., :3], want[..., 3] = scaled[..., :1], scaled[..., 1]
        assert (high[..., 0] == values[..., 0] >> 8).all()
    else:
        want[..., :channels] = scaled
        want[..., 3] = 255 if color == 2 else want[..., 3]
        assert (high[..., :channels] == values >> 8).all()
    assert read_rgba(str(path)).tolist() == want.tolist()
    assert read_rgba(str(path))[0, :4, 0].tolist() == [1, 1, 1, 255]


@pytest.mark.parametrize("shape", [(9, 13), (1, 40), (40, 1)], ids=lambda s: "x".join(map(str, s)))
@pytest.mark.parametrize("kind", range(5), ids=["none", "sub", "up", "average", "paeth"])
def test_16_bit_png_rows_of_each_filter_type(tmp_path, kind, shape):
    """Every row of one filter type, on wide, tall and one-row pictures (the
    mixed rows of the test above take another way through)."""
    from duziv_tools.importing.sources import read_rgba

    values = np.random.default_rng(kind).integers(0, 65536, (*shape, 4))
    values[0, 0] = [255, 256, 383, 65535]
    ihdr = struct.pack(">IIBBBBB", shape[1], shape[0], 16, 6, 0, 0, 0)
    data = zlib.compress(filtered_rows(values, lambda y: kind))
    (tmp_path / "a.png").write_bytes(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", data)
                                     + png_chunk(b"IEND", b""))
    assert read_rgba(str(tmp_path / "a.png")).tolist() == ((values * 2 + 257) // 514).tolist()


def apng_bytes(frames, color: int, size, poster=None, kind_of=lambda y: y % 5, depth: int = 16,
               chunks: bytes = b"", interlaced: bool = False) -> bytes:
    """An animated PNG on a ``size`` (width, height) canvas. Each frame is
    (values, x, y, dispose, blend, (delay, per)), its rows filtered as
    png_bytes's; ``poster`` is a default image outside the animation;
    ``chunks`` (a palette, a transparent colour) come before the pictures."""
    out = [png_chunk(b"IHDR", struct.pack(">IIBBBBB", *size, depth, color, 0, 0, int(interlaced))),
           png_chunk(b"acTL", struct.pack(">II", len(frames), 0)), chunks]
    if poster is not None:
        out.append(png_chunk(b"IDAT", image_data(poster, interlaced, depth=depth)))
    sequence = 0
    for number, (values, x, y, dispose, blend, (delay, per)) in enumerate(frames):
        height, width = values.shape[:2]
        control = struct.pack(">IIIIIHHBB", sequence, width, height, x, y, delay, per, dispose, blend)
        out.append(png_chunk(b"fcTL", control))
        data = image_data(values, interlaced, kind_of, depth)
        if number == 0 and poster is None:
            out.append(png_chunk(b"IDAT", data))
            sequence += 1
        else:
            out.append(png_chunk(b"fdAT", struct.pack(">I", sequence + 1) + data))
            sequence += 2
    return b"\x89PNG\r\n\x1a\n" + b"".join(out) + png_chunk(b"IEND", b"")


DEEP_COLORS = pytest.mark.parametrize("color,channels", [(2, 3), (6, 4), (4, 2)], ids=["rgb", "rgba", "grey-alpha"])
NONE, BACKGROUND, PREVIOUS = 0, 1, 2  # what becomes of a frame's area after it
SOURCE, OVER = 0, 1


@DEEP_COLORS
def test_import_scales_16_bit_apng_frames_as_stills(tmp_path, color, channels):
    from duziv_tools.importing.sources import read_rgba
    from duziv_tools.importing.sources import read_image

    rng = np.random.default_rng(color)
    whole, patch = rng.integers(0, 65536, (7, 9, channels)), rng.integers(0, 65536, (3, 4, channels))
    whole[0, :4, 0] = [255, 256, 383, 65535]  # where v >> 8 and round(v / 257) part
    stills = []
    for name, values in [("whole", whole), ("patch", patch)]:
        (tmp_path / f"{name}.png").write_bytes(png_bytes(values, color))
        stills.append(read_rgba(str(tmp_path / f"{name}.png")))
    (tmp_path / "a.png").write_bytes(apng_bytes(
        [(whole, 0, 0, NONE, SOURCE, (1, 10)), (patch, 2, 1, NONE, SOURCE, (1, 10))], color, (9, 7)))
    frames = [f.rgba for f in read_image(str(tmp_path / "a.png")).frames]
    patched = stills[0].copy()
    patched[1:4, 2:6] = stills[1]
    assert [f.tolist() for f in frames] == [stills[0].tolist(), patched.tolist()]


@pytest.mark.parametrize("poster", [False, True], ids=["", "poster"])
@pytest.mark.parametrize("color,channels", [(6, 4), (4, 2)], ids=["rgba", "grey-alpha"])
def test_import_composites_16_bit_apng_frames_as_pillow_does(tmp_path, color, channels, poster):
    """On values Pillow's high byte keeps exactly (multiples of 257, alpha
    none or all), the frames composite to what Pillow shows, through every
    disposal and both blends, with the durations it reads. (Pillow clears
    an RGB canvas to opaque black, and reverts a blended frame to itself,
    not to the canvas before it; the next test has that case.)"""
    from duziv_tools.importing.sources import read_image

    rng = np.random.default_rng(channels)

    def values(height, width):
        v = rng.integers(0, 256, (height, width, channels)) * 257
        v[..., -1] = rng.integers(0, 2, (height, width)) * 65535
        return v

    controls = [(0, 0, NONE, SOURCE, (80, 1000)), (2, 1, BACKGROUND, OVER, (1, 3)),
                (5, 3, PREVIOUS, SOURCE, (12, 0)), (0, 4, NONE, OVER, (0, 1)), (1, 1, PREVIOUS, SOURCE, (7, 100))]
    sizes = [(7, 9), (3, 4), (2, 3), (2, 4), (5, 5)]
    path = tmp_path / "a.png"
    path.write_bytes(apng_bytes([(values(*s), *c) for s, c in zip(sizes, controls)], color, (9, 7),
                               values(7, 9) if poster else None))
    frames = read_image(str(path)).frames
    with Image.open(path) as im:
        want = []
        for index in range(int(poster), im.n_frames):
            im.seek(index)
            want.append((np.asarray(im.convert("RGBA")).tolist(), int(im.info["duration"])))
    assert [(f.rgba.tolist(), f.duration) for f in frames] == want
    assert [d for _, d in want] == [80, 333, 120, 0, 70]


def test_import_blends_partly_transparent_16_bit_apng_frames_over_the_canvas(tmp_path):
    """Half-transparent red over opaque blue stays opaque, half and half; over
    a transparent canvas it keeps its own colour and alpha. Once shown, the
    blended frame gives back the canvas from before it."""
    from duziv_tools.importing.sources import read_image

    first = np.array([[[0, 0, 65535, 65535], [0, 0, 0, 0]]])
    red = np.array([[[65535, 0, 0, 32768]] * 2])
    nothing = np.zeros((1, 1, 4), dtype=np.int64)
    path = tmp_path / "a.png"
    path.write_bytes(apng_bytes([(first, 0, 0, NONE, SOURCE, (1, 10)), (red, 0, 0, PREVIOUS, OVER, (1, 10)),
                                (nothing, 1, 0, NONE, OVER, (1, 10))], 6, (2, 1)))
    frames = [f.rgba.tolist() for f in read_image(str(path)).frames]
    assert frames == [[[[0, 0, 255, 255], [0, 0, 0, 0]]], [[[128, 0, 127, 255], [255, 0, 0, 128]]],
                      [[[0, 0, 255, 255], [0, 0, 0, 0]]]]


@pytest.mark.parametrize("fault,said", [
    ("outside", "frame 1 of 4x3 at (6, 5) is outside the canvas"),
    ("short", "the image data ends early"),
    ("filter", "filter type 5"),
])
def test_import_refuses_a_broken_16_bit_apng(tmp_path, fault, said):
    from duziv_tools.failure import Failure
    from duziv_tools.importing.sources import read_image

    whole, patch = np.zeros((7, 9, 4), dtype=np.int64), np.zeros((3, 4, 4), dtype=np.int64)
    at = (6, 5) if fault == "outside" else (0, 0)
    data = apng_bytes([(whole, 0, 0, NONE, SOURCE, (1, 10)), (patch, *at, NONE, SOURCE, (1, 10))], 6, (9, 7))
    if fault == "filter":  # Paeth, Average, then a type that does not exist
        data = apng_bytes([(whole, 0, 0, NONE, SOURCE, (1, 10))] * 2, 6, (9, 7), kind_of=lambda y: (4, 3, 5)[y % 3])
    if fault == "short":  # the last frame's data stops after its first row
        cut = data.rindex(b"fdAT") + 8
        body = zlib.compress(zlib.decompress(data[cut:-16])[:33])
        data = data[: cut - 12] + png_chunk(b"fdAT", data[cut - 4 : cut] + body) + png_chunk(b"IEND", b"")
    (tmp_path / "a.png").write_bytes(data)
    with pytest.raises(Failure, match=re.escape(f"a 16-bit PNG this cannot read: {said}")):
        read_image(str(tmp_path / "a.png"))


@pytest.mark.parametrize("truncated_ok", [False, True], ids=["", "pillow-loads-truncated"])
@pytest.mark.parametrize("fault,said", [("short", "the image data ends early"), ("filter", "filter type 5"),
                                        ("garbage", "invalid")])
def test_import_refuses_a_broken_8_bit_apng_in_one_line(tmp_path, monkeypatch, fault, said, truncated_ok):
    """Broken data of an 8-bit frame is refused with what is wrong with it,
    even where Pillow is told to fill pictures whose data ends early."""
    from PIL import ImageFile

    from duziv_tools.failure import Failure
    from duziv_tools.importing.sources import read_image

    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", truncated_ok)
    whole = np.zeros((7, 9, 4), dtype=np.int64)
    kinds = (lambda y: (4, 3, 5)[y % 3]) if fault == "filter" else (lambda y: y % 5)
    data = apng_bytes([(whole, 0, 0, NONE, SOURCE, (1, 10))] * 2, 6, (9, 7), depth=8, kind_of=kinds)
    cut = data.rindex(b"fdAT") + 8
    body = {"short": zlib.compress(zlib.decompress(data[cut:-16])[:33]), "garbage": b"\x78\x9c\xff\xff" * 8}
    if fault in body:  # the last frame's data stops after its first row, or is no compressed data
        data = data[: cut - 12] + png_chunk(b"fdAT", data[cut - 4 : cut] + body[fault]) + png_chunk(b"IEND", b"")
    (tmp_path / "a.png").write_bytes(data)
    with pytest.raises(Failure, match=re.escape(f"an 8-bit PNG this cannot read: ") + ".*" + re.escape(said)) as caught:
        read_image(str(tmp_path / "a.png"))
    assert "\n" not in str(caught.value)


CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


@pytest.mark.parametrize("interlaced", [False, True], ids=["plain", "interlaced"])
@pytest.mark.parametrize("color,depth", [(0, 8), (2, 8), (3, 8), (4, 8), (6, 8), (0, 1), (0, 2), (0, 4), (3, 1), (3, 2), (3, 4),
                                         (0, 16), (2, 16)], ids=lambda v: str(v))
def test_import_reads_8_bit_and_grey_apng_frames_as_stills(tmp_path, color, depth, interlaced):
    """Each colour type at 8 bits, grey and palette below, grey and RGB at
    16: with a transparent colour or palette alphas for fewer entries than
    the palette holds, rows of each filter type, plain and interlaced, an
    animation's frames hold what the same pictures give as stills."""
    from duziv_tools.importing.sources import read_rgba
    from duziv_tools.importing.sources import read_image

    rng = np.random.default_rng(color * 16 + depth)
    entries = min(1 << depth, 200)  # a palette of fewer entries than indices can name
    whole = rng.integers(0, entries if color == 3 else 1 << depth, (7, 9, CHANNELS[color]))
    patch = rng.integers(0, entries if color == 3 else 1 << depth, (3, 4, CHANNELS[color]))
    if color == 3:
        alphas = rng.integers(0, 256, entries - 1).astype(np.uint8)
        alphas[0] = whole[0, 0, 0] = 0
        chunks = (png_chunk(b"PLTE", rng.integers(0, 256, 3 * entries).astype(np.uint8).tobytes())
                  + png_chunk(b"tRNS", alphas.tobytes()))
    elif color in (0, 2):  # the first pixel's colour is the transparent one
        chunks = png_chunk(b"tRNS", whole[0, 0].astype(">u2").tobytes())
    else:
        whole[0, 0, -1] = 0
        chunks = b""
    stills = []
    for name, values in [("whole", whole), ("patch", patch)]:
        (tmp_path / f"{name}.png").write_bytes(png_bytes(values, color, interlaced, depth, chunks))
        stills.append(np.array(read_rgba(str(tmp_path / f"{name}.png"))))
    (tmp_path / "a.png").write_bytes(apng_bytes(
        [(whole, 0, 0, NONE, SOURCE, (1, 10)), (patch, 2, 1, NONE, SOURCE, (1, 10))], color, (9, 7),
        depth=depth, chunks=chunks, interlaced=interlaced))
    frames = [f.rgba for f in read_image(str(tmp_path / "a.png")).frames]
    patched = stills[0].copy()
    patched[1:4, 2:6] = stills[1]
    assert stills[0][0, 0, 3] == 0
    assert [f.tolist() for f in frames] == [stills[0].tolist(), patched.tolist()]


def px(*rgba):
    """A row of pixels: each an (r, g, b, a), (grey, a), (r, g, b) or palette index."""
    return np.array([rgba])


@pytest.mark.parametrize("color,chunks,frames,want", [
    pytest.param(6, b"", [(px((0, 0, 255, 255), (0, 0, 0, 0)), 0, 0, NONE, SOURCE),
                          (px((255, 0, 0, 128), (255, 0, 0, 128)), 0, 0, PREVIOUS, OVER),
                          (px((0, 0, 0, 0)), 1, 0, NONE, OVER)],
                 [[(0, 0, 255, 255), (0, 0, 0, 0)], [(128, 0, 127, 255), (255, 0, 0, 128)],
                  [(0, 0, 255, 255), (0, 0, 0, 0)]], id="over-opaque-and-clear-then-previous"),
    # 255 * 30 * 255 / (30 * 255 + 170 * 225) is 42.5 exactly: halves go to even.
    pytest.param(6, b"", [(px((0, 0, 255, 128), (0, 0, 0, 170)), 0, 0, NONE, SOURCE),
                          (px((255, 0, 0, 128), (255, 255, 255, 30)), 0, 0, NONE, OVER)],
                 [[(0, 0, 255, 128), (0, 0, 0, 170)], [(170, 0, 85, 192), (42, 42, 42, 180)]],
                 id="over-partly-transparent"),
    pytest.param(6, b"", [(px((0, 0, 255, 255), (0, 255, 0, 255)), 0, 0, NONE, SOURCE),
                          (px((255, 0, 0, 255)), 0, 0, PREVIOUS, OVER), (px((0, 0, 0, 0)), 1, 0, NONE, SOURCE)],
                 [[(0, 0, 255, 255), (0, 255, 0, 255)], [(255, 0, 0, 255), (0, 255, 0, 255)],
                  [(0, 0, 255, 255), (0, 0, 0, 0)]], id="previous-after-a-blended-frame"),
    pytest.param(4, b"", [(px((50, 255), (0, 0)), 0, 0, NONE, SOURCE), (px((200, 100), (200, 100)), 0, 0, NONE, OVER)],
                 [[(50, 50, 50, 255), (0, 0, 0, 0)], [(109, 109, 109, 255), (200, 200, 200, 100)]],
                 id="grey-alpha-over"),
    pytest.param(2, b"", [(px((255, 0, 0), (255, 0, 0)), 0, 0, BACKGROUND, SOURCE), (px((0, 255, 0)), 1, 0, NONE, SOURCE)],
                 [[(255, 0, 0, 255), (255, 0, 0, 255)], [(0, 0, 0, 0), (0, 255, 0, 255)]], id="rgb-background"),
    pytest.param(2, b"", [(px((255, 0, 0), (255, 0, 0)), 0, 0, PREVIOUS, SOURCE), (px((0, 255, 0)), 1, 0, NONE, SOURCE)],
                 [[(255, 0, 0, 255), (255, 0, 0, 255)], [(0, 0, 0, 0), (0, 255, 0, 255)]], id="rgb-first-previous"),
    pytest.param(3, png_chunk(b"PLTE", bytes([255, 0, 0, 0, 255, 0, 0, 0, 255])) + png_chunk(b"tRNS", bytes([255, 0, 128])),
                 [(px(0, 1), 0, 0, NONE, SOURCE), (px(2, 2), 0, 0, PREVIOUS, OVER), (px(1), 1, 0, NONE, OVER)],
                 [[(255, 0, 0, 255), (0, 255, 0, 0)], [(127, 0, 128, 255), (0, 0, 255, 128)],
                  [(255, 0, 0, 255), (0, 255, 0, 0)]], id="palette-alphas"),
])
def test_import_composites_8_bit_apng_frames_as_the_format_says(tmp_path, color, chunks, frames, want):
    """Blended over the canvas, a pixel's alpha is src_a + dst_a * (1 -
    src_a) and its colour each side's weighted by its share, rounded to the
    nearest, halves to even; a transparent pixel leaves the canvas. A frame
    disposed of as "previous" gives back the canvas from before it, blended
    or not; cleared areas are transparent in every colour type."""
    from duziv_tools.importing.sources import read_image

    shaped = [(values.reshape(1, -1, CHANNELS[color]), *rest, (1, 10)) for values, *rest in frames]
    (tmp_path / "a.png").write_bytes(apng_bytes(shaped, color, (2, 1), depth=8, chunks=chunks))
    assert [f.rgba.reshape(-1, 4).tolist() for f in read_image(str(tmp_path / "a.png")).frames] == [
        [list(p) for p in frame] for frame in want]


@pytest.mark.parametrize("top", [255, 65535], ids=["8-bit", "16-bit"])
def test_blending_matches_exact_fractions_rounded_halves_to_even(top, monkeypatch):
    """Against the blend worked out in fractions, on every pair of extreme
    alphas and colours and on random pixels, a few hundred blended at a
    time: at 16 bits the sums reach 2**49 and the divisors 2**33, where a
    rounding slip would show."""
    from fractions import Fraction

    from duziv_tools.foreign import png
    from duziv_tools.foreign.png import _over

    monkeypatch.setattr(png, "_BLEND_RUN", 300)

    edges = [0, 1, 2, top // 2, top // 2 + 1, top - 1, top]
    rng = np.random.default_rng(top)
    pairs = [(c, a, c2, a2) for c in edges for a in edges for c2 in edges[::3] for a2 in edges]
    pairs += [tuple(v) for v in rng.integers(0, top + 1, (3000, 4)).tolist()]
    src = np.array([[(c, top - c, c // 3, a) for c, a, _, _ in pairs]])
    dst = np.array([[(c2, c2 // 7, top - c2, a2) for _, _, c2, a2 in pairs]])

    def blended(s, d):
        sa, da = Fraction(s[3], top), Fraction(d[3], top)
        alpha = sa + da * (1 - sa)
        if not sa or sa == 1 or not da:
            return list(s if sa else d)
        return [round((Fraction(cs) * sa + Fraction(cd) * da * (1 - sa)) / alpha) for cs, cd in zip(s[:3], d[:3])] + [
            round(alpha * top)]

    dtype = np.uint8 if top == 255 else np.int64
    got = _over(src.astype(dtype), dst.astype(dtype), top)
    assert got.dtype == dtype
    assert got[0].tolist() == [blended(s, d) for s, d in zip(src[0].tolist(), dst[0].tolist())]


@pytest.mark.parametrize("plte,depth,said", [
    (bytes(9), 8, "an 8-bit PNG this cannot read: palette index 3 past the palette's 3 colours"),
    (b"", 2, "a 2-bit PNG this cannot read: the palette is missing or broken"),
    (bytes(10), 4, "a 4-bit PNG this cannot read: the palette is missing or broken"),
], ids=["index-past-the-end", "no-palette", "palette-not-whole-colours"])
def test_import_refuses_a_palette_apng_without_the_colours_it_names(tmp_path, plte, depth, said):
    from duziv_tools.failure import Failure
    from duziv_tools.importing.sources import read_image

    frames = [(np.array([[[0], [3]]]), 0, 0, NONE, SOURCE, (1, 10))] * 2
    chunks = png_chunk(b"PLTE", plte) if plte else b""
    (tmp_path / "a.png").write_bytes(apng_bytes(frames, 3, (2, 1), depth=depth, chunks=chunks))
    with pytest.raises(Failure, match=re.escape(said)):
        read_image(str(tmp_path / "a.png"))


def test_import_refuses_an_image_above_the_pixel_cap_before_decoding(tmp_path):
    # A header that claims 30000 x 30000 over a few bytes of data.
    ihdr = struct.pack(">IIBBBBB", 30000, 30000, 8, 6, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", zlib.compress(b"\0" * 64)) + png_chunk(b"IEND", b"")
    (tmp_path / "bomb.png").write_bytes(png)
    (tmp_path / "p.pal").write_bytes(pal_bytes(OPAQUE))
    proc = oxa("import", "bomb.png", "--palette", "p.pal", "-o", "b.oxa", cwd=tmp_path)
    assert proc.returncode == 1
    assert oxa_lines(proc.stderr) == ["oxa: bomb.png: 30000x30000 is 900000000 pixels, above --max-pixels 64000000"]
    proc = oxa("import", "bomb.png", "--palette", "p.pal", "-o", "b.oxa", "--max-pixels", "100", cwd=tmp_path)
    assert oxa_lines(proc.stderr) == ["oxa: bomb.png: 30000x30000 is 900000000 pixels, above --max-pixels 100"]
    assert not (tmp_path / "b.oxa").exists()


def test_compress_level_changes_size_not_pixels(tmp_path):
    rows = [[Run(0, [(x * y) & 0xFF for x in range(64)])] for y in range(64)]
    project(tmp_path, OPAQUE, [Frame(width=64, rows=rows)])
    sizes = {}
    for level in (0, 9):
        proc = oxa("render", "a.oxa", "-o", f"l{level}", "--compress-level", level, cwd=tmp_path)
        assert proc.returncode == 0, proc.stderr
        sizes[level] = (tmp_path / f"l{level}" / "a_000.png").stat().st_size
    with Image.open(tmp_path / "l0" / "a_000.png") as a, Image.open(tmp_path / "l9" / "a_000.png") as b:
        assert a.tobytes() == b.tobytes()
    assert sizes[0] > 64 * 64 * 4 > sizes[9]


# ---------------------------------------------------------------- --resume


def resume_tree(tmp: Path) -> Path:
    src = tmp / "src"
    (src / "pal").mkdir(parents=True)
    (src / "pal" / "p.pal").write_bytes(pal_bytes(OPAQUE))
    (src / "a.oxa").write_bytes(oxa_bytes(SCENE, background=1, speed=4))
    # Frame 0 is empty: it has no PNG, which must not mean "not done".
    (src / "e.oxa").write_bytes(oxa_bytes([Frame(width=0)] + SCENE[2:4]))
    return src


def edit_palette(src: Path) -> None:
    colors = list(OPAQUE)
    colors[10] = (1, 2, 3, 255)
    (src / "pal" / "p.pal").write_bytes(pal_bytes(colors))


RESUME = [
    # id, what happens between the runs, extra options of the second run, files rendered again
    ("unchanged", lambda src: None, [], []),
    ("touched", lambda src: os.utime(src / "a.oxa"), [], []),
    ("palette-edited", edit_palette, [], ["a", "e"]),
    ("option-changed", lambda src: None, ["--ms", "40"], ["a", "e"]),
    ("png-level-changed", lambda src: None, ["--compress-level", "1"], ["a", "e"]),
    ("source-rewritten", lambda src: (src / "a.oxa").write_bytes(oxa_bytes(SCENE, background=1, speed=5)), [], ["a"]),
    ("manifest-lost", lambda src: None, [], ["a"]),
    ("output-lost", lambda src: None, [], ["e"]),
]


@pytest.mark.parametrize("name,change,options,again", RESUME, ids=[r[0] for r in RESUME])
def test_resume_renders_again_exactly_what_changed(tmp_path, name, change, options, again):
    src = resume_tree(tmp_path)
    first = oxa("batch", src, "-o", "out", "--format", "png,gif", "--jobs", 1, cwd=tmp_path)
    assert first.returncode == 0 and "2 converted" in first.stdout, first.stdout + first.stderr
    assert json.loads((tmp_path / "out" / "a.oxa-done.json").read_text())["outputs"]["a_000.png"]["size"] > 0
    if name == "manifest-lost":
        (tmp_path / "out" / "a.oxa-done.json").unlink()
    if name == "output-lost":
        (tmp_path / "out" / "e.gif").unlink()
    change(src)
    stamps = {p.name: p.stat().st_mtime_ns for p in (tmp_path / "out").iterdir()}
    second = oxa("batch", src, "-o", "out", "--format", "png,gif", "--jobs", 1, "--resume", *options, cwd=tmp_path)
    assert second.returncode == 0, second.stderr
    assert f"{len(again)} converted, {2 - len(again)} skipped as up to date, 0 failed" in second.stdout
    redone = sorted({n.split("_")[0].split(".")[0] for n, t in stamps.items()
                     if (tmp_path / "out" / n).stat().st_mtime_ns != t})
    assert redone == again


def test_a_source_changed_during_its_render_is_not_marked_done(tmp_path, monkeypatch):
    """In-process: the file is replaced while its pictures are drawn."""
    from duziv_tools import batch
    from duziv_tools.pictures import render
    from duziv_tools.pictures.registry import Options

    src = resume_tree(tmp_path)
    drawn = render.render

    def racing(load, out, stem, options):
        written = drawn(load, out, stem, options)
        if stem == "a":
            (src / "a.oxa").write_bytes(oxa_bytes(SCENE[2:], speed=9))
        return written

    monkeypatch.setattr(render, "render", racing)
    options = Options(formats=["png"])
    batch._job = (src, tmp_path / "out", options, True)
    outcome = batch.convert("a.oxa")
    assert (outcome.status, outcome.reason, outcome.manifest) == (
        "failed", "changed while it was rendered; render it again", None)
    assert not (tmp_path / "out" / "a.oxa-done.json").exists()
    monkeypatch.setattr(render, "render", drawn)
    outcome = batch.convert("a.oxa")
    assert outcome.status == "converted" and outcome.manifest is not None
    # The parent writes what the worker hands back, once the outputs are flushed.
    batch.write_manifests({str(tmp_path / "out"): [outcome.manifest]}, batch.Progress(0))
    assert batch.convert("a.oxa").status == "skipped"
