"""RGBA images back into an animation (``oxa import``). Needs Pillow and numpy."""
from __future__ import annotations

import io
import os
import struct
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Iterator, List, Optional, Sequence, Set, Tuple, Union

import duziv
import numpy as np
from PIL import Image, ImageFile, PngImagePlugin, UnidentifiedImageError

from duziv_tools.loading.animation import encode_plans
from duziv_tools.encode import FramePlan, encode_palette, palette_location
from duziv_tools.loading.budget import charge, holding
from duziv_tools.disk.writing import reaches_stdout, write_bytes
from duziv_tools.pictures.registry import MAX_PIXELS
from duziv_tools.failure import Failure
from duziv_tools.importing.sources import BAD_IMAGE, image_failure, max_pixels

if TYPE_CHECKING:
    from duziv_tools.foreign.grids import Grid
    from duziv_tools.importing.sources import Source, SourceFrame

AUTO = "auto"  # --palette auto: built from the images


class PlanError(Exception):
    """Options that do not fit the frames the inputs hold (a usage error)."""


@dataclass
class ImportPlan:
    images: List[str]
    palette: str  # a palette file, or AUTO
    out: Path
    nearest: bool = False
    # empty: each frame cut to its visible box; one: all frames; else one per input
    offsets: Sequence[Tuple[int, int]] = ()
    background: bool = False
    shadows: Set[int] = field(default_factory=set)
    speed: Optional[int] = None  # None: from the inputs' durations (or 0)
    project: Optional[Path] = None
    ms_per_speed: float = 1.0  # durations to a speed: ms / this
    max_pixels: int = MAX_PIXELS  # images above this many pixels are refused before decoding
    palette_out: Optional[Path] = None  # with --palette auto; None: pal/NAME.pal beside the output
    notes: bool = True  # write what the sources said beside the output (not for a stream)
    colors: Optional[int] = None  # with AUTO: at most this many colours
    dither: str = "none"  # with AUTO: how pixels map to a reduced palette (none, floyd-steinberg)
    grid: Optional["Grid"] = None  # --grid: every input a picture cut into cells


@dataclass
class Imported:
    frames: int
    location: str
    moved: int  # pixels that took the nearest colour
    worst: float  # largest RGBA distance such a pixel moved
    speed: int = 0
    palette_written: Optional[Path] = None  # with --palette auto
    colors: int = 0  # entries of that palette
    notes: List[str] = field(default_factory=list)
    notes_written: Optional[str] = None  # the notes file, when one was written


def palette_colors(path: str) -> np.ndarray:
    """The palette's colours as a (count, 4) array, loaded by the module (so
    filled to 256 entries exactly as a load of the animation will see them)."""
    palette = duziv.PalF()
    if os.path.isdir(path):
        raise Failure("is a directory", path)
    status = palette.load(os.fsencode(path))
    if status == -1:
        raise Failure("cannot open the palette (see the ERROR line above)", path)
    if status != 1:
        raise Failure("not a palette: its colour count is not 1 to 256", path)
    return np.array([(c.r, c.g, c.b, c.a) for c in palette.colors()], dtype=np.uint8)


def check_size(image: Image.Image, path: str, frames: int = 1) -> None:
    """Refuse, before decoding, an image (all its frames) above the pixel cap."""
    pixels = image.width * image.height * max(1, frames)
    if pixels > max_pixels():
        what = f"{image.width}x{image.height}" + (f", {frames} frames," if frames > 1 else "")
        raise Failure(f"{what} is {pixels} pixels, above --max-pixels {max_pixels()}", path)


def _scaled(wide: np.ndarray) -> np.ndarray:
    """16-bit values as 8 bits, round(v / 257) with halves up (v / 257 is
    never exactly a half)."""
    return ((wide * 2 + 257) // 514).astype(np.uint8)


def rgba_of(image: Image.Image) -> np.ndarray:
    """The image (the frame it is at) as a (height, width, 4) RGBA array.
    16-bit grey becomes 8 bits as round(v / 257); Pillow's own conversion
    would clip every value above 255 to white."""
    if image.mode in ("I;16", "I;16L", "I;16B", "I;16N", "I"):
        grey = _scaled(np.clip(np.asarray(image, dtype=np.int64), 0, 65535))
        out = np.empty(grey.shape + (4,), dtype=np.uint8)
        out[..., :3] = grey[..., None]
        out[..., 3] = 255
        return out
    # An RGBA picture is read as it is: a conversion would copy it first.
    return np.asarray(image if image.mode == "RGBA" else image.convert("RGBA"), dtype=np.uint8)


def _paeth(left: np.ndarray, up: np.ndarray, corner: np.ndarray) -> np.ndarray:
    """Of left, up and corner, the one nearest left + up - corner (ties in that order)."""
    pa, pb, pc = np.abs(up - corner), np.abs(left - corner), np.abs(left + up - 2 * corner)
    return np.where((pa <= pb) & (pa <= pc), left, np.where(pb <= pc, up, corner))


def _unfiltered(data: bytes, height: int, stride: int, bpp: int) -> np.ndarray:
    """A PNG's scanlines with their filters undone, (height, stride) bytes."""
    lines = np.frombuffer(data, dtype=np.uint8, count=height * (1 + stride)).reshape(height, 1 + stride)
    kinds = lines[:, 0].astype(np.int32)
    if (kinds > 4).any():
        raise ValueError(f"filter type {kinds[kinds > 4][0]}")
    raw = lines[:, 1:]
    if ((kinds == 3) | (kinds == 4)).any():
        return _unfiltered_by_diagonals(raw, kinds, bpp)
    out = np.zeros((height, stride), dtype=np.uint8)
    prior = np.zeros(stride, dtype=np.int32)
    for y in range(height):
        row = raw[y].astype(np.int32)
        if kinds[y] == 0:
            cur = row
        elif kinds[y] == 1:  # Sub: a running sum per byte of the pixel
            cur = np.cumsum(row.reshape(-1, bpp), axis=0).reshape(-1) & 255
        else:  # Up
            cur = (row + prior) & 255
        out[y] = cur
        prior = cur
    return out


def _unfiltered_by_diagonals(raw: np.ndarray, kinds: np.ndarray, bpp: int) -> np.ndarray:
    """Scanlines that hold Average or Paeth rows, whose pixels each need the
    one left of them. A pixel needs only pixels left of it, above it and
    above-left, all on earlier diagonals (x + y smaller), so each diagonal is
    undone at once: width + height steps, not one per pixel."""
    height, width = raw.shape[0], raw.shape[1] // bpp
    # The picture inside a row and a column of zeros (what lies above and left
    # of its edges), a pixel to a row: pixel (x, y) is row (y + 1) * (width + 1)
    # + x + 1, so the pixels of one diagonal lie evenly, width rows apart.
    done = np.zeros(((height + 1) * (width + 1), bpp), dtype=np.uint8)
    given = np.zeros_like(done)
    given.reshape(height + 1, width + 1, bpp)[1:, 1:] = raw.reshape(height, width, bpp)
    for d in range(height + width - 1):
        top, bottom = max(0, d - width + 1), min(height, d + 1)
        first = (top + 1) * (width + 1) + d - top + 1
        span = (bottom - top - 1) * width + 1

        def run(start: int) -> slice:
            return slice(start, start + span, width)

        left, up, corner = (done[run(first - k)].astype(np.int16) for k in (1, width + 1, width + 2))
        choices = (np.zeros_like(left), left, up, (left + up) >> 1, _paeth(left, up, corner))
        guess: np.ndarray = np.choose(kinds[top:bottom, None], choices)
        done[run(first)] = (given[run(first)] + guess) & 255
    return done.reshape(height + 1, width + 1, bpp)[1:, 1:].reshape(height, width * bpp)


# The seven passes of an interlaced PNG: first column, first row, column step, row step.
_ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))


@dataclass
class _Header:
    width: int
    height: int
    depth: int  # bits a sample
    color: int  # 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
    interlaced: bool
    plte: bytes = b""  # the palette's colours
    trns: bytes = b""  # the one transparent colour, or the palette's alphas

    @property
    def channels(self) -> int:
        return {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[self.color]

    @property
    def top(self) -> int:
        """The full value of a channel as composited: 16-bit pictures are
        composited at 16 bits, all others at 8."""
        return 65535 if self.depth == 16 else 255

    @property
    def dtype(self) -> type:
        """What holds a channel as composited: 8-bit values in bytes, mixed
        in wider whole numbers only where they blend."""
        return np.int64 if self.depth == 16 else np.uint8

    def cannot_read(self, error: Exception, path: str) -> Failure:
        return Failure(f"{'an' if self.depth == 8 else 'a'} {self.depth}-bit PNG this cannot read: {error}", path)


# The sample depths each colour type allows.
_DEPTHS = {0: (1, 2, 4, 8, 16), 2: (8, 16), 3: (1, 2, 4, 8), 4: (8, 16), 6: (8, 16)}


def _png_header(data: bytes, path: str) -> Optional[_Header]:
    """The header of a PNG this decodes; None for any other file (Pillow
    reads those)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR" or len(data) < 29:
        return None
    width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", data[16:29])
    if depth not in _DEPTHS.get(color, ()) or interlace not in (0, 1):
        return None
    if width * height > max_pixels():
        raise Failure(f"{width}x{height} is {width * height} pixels, above --max-pixels {max_pixels()}", path)
    return _Header(width, height, depth, color, bool(interlace))


def _chunks(data: bytes) -> Iterator[Tuple[bytes, bytes]]:
    """A PNG's chunks after the signature, (kind, body), up to IEND."""
    pos = 8
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos : pos + 8])
        if kind == b"IEND":
            return
        yield kind, data[pos + 8 : pos + 8 + length]
        pos += 12 + length


def _samples(rows: np.ndarray, cols: int, depth: int, channels: int) -> np.ndarray:
    """Unfiltered scanlines as (lines, cols, channels) samples."""
    lines = rows.shape[0]
    if depth == 16:
        return np.ascontiguousarray(rows).view(">u2").reshape(lines, cols, channels).astype(np.int64)
    if depth == 8:
        return rows.reshape(lines, cols, channels).astype(np.int64)
    # Several one-channel pixels to a byte, the leftmost in its highest bits.
    bits = np.unpackbits(rows, axis=1)[:, : cols * depth].reshape(lines, cols, depth).astype(np.int64)
    values: np.ndarray = (bits << np.arange(depth - 1, -1, -1)).sum(axis=2)
    return values[..., None]


def _rgba(header: _Header, samples: np.ndarray) -> np.ndarray:
    """Samples as RGBA whose full value is ``header.top``."""
    out: np.ndarray = np.empty(samples.shape[:2] + (4,), dtype=header.dtype)
    if header.color == 3:
        if not header.plte or len(header.plte) % 3 or len(header.plte) > 768:
            raise ValueError("the palette is missing or broken")
        colors = np.frombuffer(header.plte, dtype=np.uint8).reshape(-1, 3)
        alphas = np.full(len(colors), 255, dtype=np.uint8)
        given = np.frombuffer(header.trns[: len(colors)], dtype=np.uint8)
        alphas[: len(given)] = given
        index = samples[..., 0]
        if index.max() >= len(colors):
            raise ValueError(f"palette index {index.max()} past the palette's {len(colors)} colours")
        out[..., :3] = colors[index]
        out[..., 3] = alphas[index]
        return out
    grey = header.color in (0, 4)
    out[..., :3] = samples[..., :1] if grey else samples[..., :3]
    out[..., 3] = samples[..., -1] if header.color in (4, 6) else header.top
    if header.color in (0, 2) and len(header.trns) == 2 * header.channels:  # one colour is transparent
        key = np.frombuffer(header.trns, dtype=">u2").astype(np.int64)
        out[(samples == key).all(axis=2), 3] = 0
    if header.depth < 8:  # grey of 1, 2 or 4 bits spread over 0 to 255
        out[..., :3] *= 255 // ((1 << header.depth) - 1)
    return out


def _png_chunk(kind: bytes, body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


# What Pillow decodes each colour type as, at 8 bits or fewer: a mode that
# keeps the samples as they are stored. Grey is handed over as palette
# indices, which Pillow leaves alone, where as grey it would spread them.
_RAW_COLOR = {0: 3, 2: 2, 3: 3, 4: 4, 6: 6}


def _decoded_samples(stream: bytes, header: _Header, width: int, height: int) -> Optional[np.ndarray]:
    """The samples of a picture of 8 bits or fewer, (height, width,
    channels), unfiltered by Pillow from the picture's compressed data made
    a still of its own; None where Pillow cannot read it. Pillow inflates
    only as far as the picture reaches, and its size was checked before."""
    # Pillow keeps only the high byte of 16-bit samples, and told to load
    # truncated pictures it would fill one whose data ends early.
    if header.depth == 16 or ImageFile.LOAD_TRUNCATED_IMAGES:
        return None
    ihdr = struct.pack(">IIBBBBB", width, height, header.depth, _RAW_COLOR[header.color], 0, 0, int(header.interlaced))
    try:
        # A chunk holds less than 4 GiB: longer data goes the import's own way.
        still = (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", ihdr) + _png_chunk(b"IDAT", stream)
                 + _png_chunk(b"IEND", b""))
        # Opened as a PNG outright: Image.open's pixel limit is not ours,
        # and the picture is known to be within ours.
        with PngImagePlugin.PngImageFile(io.BytesIO(still)) as image:
            image.load()
            samples = np.asarray(image)
    except (OSError, SyntaxError, ValueError, EOFError, struct.error, zlib.error, Image.DecompressionBombError):
        return None
    return samples.reshape(height, width, header.channels)


def _picture(stream: bytes, header: _Header, width: int, height: int) -> np.ndarray:
    """A width x height picture from its compressed data, as (height, width,
    4) RGBA whose full value is ``header.top``."""
    decoded = _decoded_samples(stream, header, width, height)
    if decoded is not None:
        return _rgba(header, decoded)
    # 16 bits, or data Pillow refused: this says exactly what is wrong with it.
    channels = header.channels
    bits = header.depth * channels  # a pixel's
    bpp = max(1, bits // 8)  # filters look back a whole pixel, or a byte where pixels are smaller
    passes = [
        (x0, y0, dx, dy, (width - x0 + dx - 1) // dx, (height - y0 + dy - 1) // dy)
        for x0, y0, dx, dy in (_ADAM7 if header.interlaced else ((0, 0, 1, 1),))
    ]
    strides = [(cols * bits + 7) // 8 for *_, cols, _ in passes]
    sizes = [lines * (1 + stride) if cols and lines else 0 for (*_, cols, lines), stride in zip(passes, strides)]
    # Only what the picture needs is inflated: a stream that would grow far
    # beyond it costs no more than the picture.
    need = sum(sizes)
    raw = zlib.decompressobj().decompress(stream, need) if need else b""  # 0 would mean no limit
    if len(raw) < need:
        raise ValueError("the image data ends early")
    samples = np.zeros((height, width, channels), dtype=np.int64)
    pos = 0
    for (x0, y0, dx, dy, cols, lines), stride, size in zip(passes, strides, sizes):
        if not size:
            continue
        # Each pass is a small image of its own, filtered on its own.
        part = _unfiltered(raw[pos : pos + size], lines, stride, bpp)
        pos += size
        samples[y0::dy, x0::dx] = _samples(part, cols, header.depth, channels)
    return _rgba(header, samples)


def _as_8_bits(header: _Header, rgba: np.ndarray) -> np.ndarray:
    return _scaled(rgba) if header.depth == 16 else rgba.astype(np.uint8)


def _own_png(path: str) -> Optional[np.ndarray]:
    """A still PNG that Pillow would read wrong, as RGBA read the way an
    animation's frames are, each value of 16 bits scaled as round(v / 257);
    None for any other file. Pillow keeps only the high byte of 16-bit
    colour, and never matches a grey's transparent key at 2, 4 or 16 bits
    (it keeps none at 16, and compares it with the grey spread to 0-255
    below 8)."""
    with open(os.fsencode(path), "rb") as f:
        data = f.read()
    header = _png_header(data, path)
    if header is None:
        return None
    idat: List[bytes] = []
    for kind, body in _chunks(data):
        if kind == b"IDAT":
            idat.append(body)
        elif kind == b"tRNS":
            header.trns = body
    del data
    keyed_grey = header.color == 0 and len(header.trns) == 2
    if not keyed_grey and (header.depth != 16 or header.color == 0):
        return None
    try:
        return _as_8_bits(header, _picture(b"".join(idat), header, header.width, header.height))
    except (zlib.error, ValueError) as e:
        raise header.cannot_read(e, path) from None


def _nearest(num: np.ndarray, den: np.ndarray) -> np.ndarray:
    """num / den (whole, 0 <= num < 2**53, den > 0, the quotient at most
    65535) rounded to the nearest whole number, halves to even."""
    # Division in floating point, several times quicker than in whole
    # numbers, floors exactly here: the quotient is off by at most 2**-37,
    # and one that is not whole lies at least 1 / den > 2**-34 from the next.
    whole = np.floor(num / den).astype(num.dtype)
    rest = num - whole * den
    rounded: np.ndarray = whole + ((2 * rest > den) | ((2 * rest == den) & (whole % 2 == 1)))
    return rounded


_BLEND_RUN = 1 << 16  # pixels blended at once


def _over(src: np.ndarray, dst: np.ndarray, top: int) -> np.ndarray:
    """``src`` composited over ``dst`` (RGBA whose full value is ``top``),
    as an animated PNG's blending says: a transparent source pixel leaves
    the canvas as it was, an opaque one replaces it, a partly transparent
    one over a transparent canvas keeps its own colour and alpha. The alpha
    is src_a + dst_a * (1 - src_a), the colour each side's weighted by its
    share of it; both are worked out exactly in whole numbers, then rounded
    to the nearest value, halves to even."""
    out = np.where(src[..., 3:] > 0, src, dst)
    # Only a partly transparent pixel over a canvas that shows differs from both.
    mixing = np.flatnonzero((src[..., 3] > 0) & (src[..., 3] < top) & (dst[..., 3] > 0))
    # 8-bit sums stay below 2**25; 16-bit ones need 64 bits.
    wide: type = np.int32 if top <= 255 else np.int64
    flat_src, flat_dst, flat_out = src.reshape(-1, 4), dst.reshape(-1, 4), out.reshape(-1, 4)
    # A run of pixels at a time: the sums of a whole picture would take
    # several times its size.
    for start in range(0, len(mixing), _BLEND_RUN):
        run = mixing[start : start + _BLEND_RUN]
        s: np.ndarray = np.take(flat_src, run, axis=0).astype(wide)
        d: np.ndarray = np.take(flat_dst, run, axis=0).astype(wide)
        sa = s[:, 3:]
        below = d[:, 3:] * (top - sa)  # top times the canvas's share
        weight = sa * top + below  # top times the alpha
        mixed = np.empty_like(s)
        mixed[:, :3] = _nearest(s[:, :3] * sa * top + d[:, :3] * below, weight)
        mixed[:, 3:] = _nearest(weight, np.full_like(weight, top))
        flat_out[run] = mixed
    return out


def png_frames(path: str) -> Optional[List[Tuple[np.ndarray, int]]]:
    """The frames of an animated PNG, composited on its canvas as its frame
    controls say (a 16-bit one at 16 bits, then scaled as a still is), with
    each frame's duration in milliseconds; None for a file this does not
    read."""
    with open(os.fsencode(path), "rb") as f:
        data = f.read()
    header = _png_header(data, path)
    if header is None:
        return None
    count: Optional[int] = None
    frames: List[Tuple[Tuple[int, ...], List[bytes]]] = []
    try:
        for kind, body in _chunks(data):
            if kind == b"PLTE":
                header.plte = body
            elif kind == b"tRNS":
                header.trns = body
            elif kind == b"acTL" and len(body) >= 4:
                count = struct.unpack(">I", body[:4])[0]
            elif kind == b"fcTL":
                if len(body) < 26:
                    raise ValueError("a frame control is cut short")
                frames.append((struct.unpack(">IIIIIHHBB", body[:26]), []))
            # Image data before the first frame control is a default image
            # outside the animation.
            elif kind == b"IDAT" and frames:
                frames[-1][1].append(body)
            elif kind == b"fdAT" and frames:
                frames[-1][1].append(body[4:])
        del data  # the frames hold copies of their data
        canvas: np.ndarray = np.zeros((header.height, header.width, 4), dtype=header.dtype)
        out: List[Tuple[np.ndarray, int]] = []
        # The frame count the pixel cap was checked against is the one declared.
        for number, ((_, w, h, x, y, delay, per, dispose, blend), parts) in enumerate(frames[:count]):
            if not w or not h or x + w > header.width or y + h > header.height:
                raise ValueError(f"frame {number} of {w}x{h} at ({x}, {y}) is outside the canvas")
            area = canvas[y : y + h, x : x + w]
            kept = area.copy() if dispose == 2 and number else None
            picture = _picture(b"".join(parts), header, w, h)
            area[...] = _over(picture, area, header.top) if blend == 1 else picture
            out.append((_as_8_bits(header, canvas), int(delay / (per or 100) * 1000)))
            if kept is not None:
                area[...] = kept
            elif dispose in (1, 2):  # the first frame's "previous" is the clear canvas
                area[...] = 0
        return out
    except (zlib.error, ValueError) as e:
        raise header.cannot_read(e, path) from None


def read_rgba(path: str) -> np.ndarray:
    """One image as a (height, width, 4) RGBA array."""
    try:
        with Image.open(os.fsencode(path)) as image:
            check_size(image, path)
            frames = getattr(image, "n_frames", 1)
            if frames != 1:
                raise Failure(f"holds {frames} frames; give one image per frame", path)
            keyed_grey = image.mode in ("1", "L", "I", "I;16") and "transparency" in image.info
            if image.format == "PNG" and (image.mode in ("RGB", "RGBA", "LA") or keyed_grey):
                own = _own_png(path)
                if own is not None:
                    return own
            return rgba_of(image)
    except BAD_IMAGE as e:
        raise image_failure(path, e) from None


def _keys(rgba: np.ndarray) -> np.ndarray:
    """R << 24 | G << 16 | B << 8 | A of each pixel: its four bytes read as
    one big-endian word, four bytes a pixel rather than sixteen."""
    flat = np.ascontiguousarray(rgba, dtype=np.uint8).reshape(-1, 4)
    return flat.view(">u4").reshape(rgba.shape[:-1]).astype(np.uint32)


# Pixels mapped at a time: the sorting a mapping does costs about 30 bytes a
# pixel, so a slice holds tens of megabytes whatever the picture's size.
MAP_SLICE = 1 << 20


class KnownIndices:
    """The indices a still's own palette gives its pixels, for a frame
    planned whole or cut to its visible box: its visible pixels, in order,
    are the same either way."""

    def __init__(self, indices: np.ndarray, rgba: np.ndarray) -> None:
        self.known: np.ndarray = indices[rgba[..., 3] != 0]

    def indices(self, pixels: np.ndarray, where: str) -> np.ndarray:
        return self.known


class ColorMatcher:
    """Palette index per RGBA colour: the lowest index holding it exactly, or
    with ``nearest`` the closest entry by RGBA distance."""

    def __init__(self, palette: np.ndarray, nearest: bool, hint: str = "; give --nearest to map them") -> None:
        self.palette = palette.astype(np.int64)
        self.nearest = nearest
        self.hint = hint  # how the caller can map missing colours instead
        keys = _keys(palette)
        # np.unique keeps the first position of each key: the lowest index.
        self.keys, self.first = np.unique(keys, return_index=True)
        self.moved = 0
        self.worst = 0.0

    def indices(self, pixels: np.ndarray, where: str) -> np.ndarray:
        """Indices for an (n, 4) array of opaque pixels; ``where`` names the image.
        Mapped a slice at a time, and the nearest entries found in slices."""
        from duziv_tools.foreign.palettes import nearest

        out = np.zeros(len(pixels), dtype=np.uint8)
        absent = 0  # pixels whose colour the palette lacks
        lowest: Optional[int] = None  # the lowest such colour
        for start in range(0, len(pixels), MAP_SLICE):
            colors, inverse, counts = np.unique(
                _keys(pixels[start : start + MAP_SLICE]), return_inverse=True, return_counts=True
            )
            pos = np.minimum(np.searchsorted(self.keys, colors), len(self.keys) - 1)
            exact = self.keys[pos] == colors
            index = np.where(exact, self.first[pos], 0).astype(np.uint8)
            missing = np.flatnonzero(~exact)
            if len(missing):
                if not self.nearest:
                    absent += int(counts[missing].sum())
                    first = int(colors[missing[0]])
                    lowest = first if lowest is None else min(lowest, first)
                    continue
                wanted = np.stack([(colors[missing] >> s) & 255 for s in (24, 16, 8, 0)], axis=1)
                best, dist = nearest(wanted, self.palette)
                index[missing] = best
                self.moved += int(counts[missing].sum())
                self.worst = max(self.worst, float(np.sqrt(dist.max())))
            if not absent:
                out[start : start + MAP_SLICE] = index[inverse.reshape(-1)]
        if lowest is not None:
            c = lowest
            rgba = (c >> 24 & 255, c >> 16 & 255, c >> 8 & 255, c & 255)
            raise Failure(f"{absent} pixels have colours not in the palette, such as {rgba}{self.hint}", where)
        return out


# Bytes a pixel: a plan's indices, and what planning one frame holds beside
# its RGBA (the painted mask, the indices, the painted pixels' copy).
PLANNED, PLANNING = 2, 8
# The native encoder's records and the file's bytes (a byte a painted pixel
# each, at most), and the one frame's index and painted planes it reads.
ENCODED, ENCODING = 2, 2


def frame_plan(
    rgba: np.ndarray, matcher: Optional[Union[ColorMatcher, KnownIndices]], offset: Optional[Tuple[int, int]], where: str
) -> FramePlan:
    """One frame from an image: cut to its visible box and placed there, or
    whole at ``offset``. Without a matcher it is a shadow frame."""
    visible = rgba[..., 3] != 0
    if offset is None:
        ys, xs = np.nonzero(visible.any(axis=1))[0], np.nonzero(visible.any(axis=0))[0]
        if not len(ys):
            return FramePlan([], shadow=matcher is None)
        y0, y1, x0, x1 = int(ys[0]), int(ys[-1]) + 1, int(xs[0]), int(xs[-1]) + 1
        rgba, visible = rgba[y0:y1, x0:x1], visible[y0:y1, x0:x1]
        x_offset, y_offset = x0, y0
    else:
        x_offset, y_offset = offset
    height, width = visible.shape
    if width > 0xFFFF:
        raise Failure(f"{width} pixels wide; a frame holds at most 65535", where)
    for axis, value in (("x", x_offset), ("y", y_offset)):
        if not -0x8000 <= value <= 0x7FFF:
            raise Failure(f"{axis} offset {value}: a frame's offsets are -32768 to 32767", where)
    grid = np.full((height, width), -1, dtype=np.int16)
    if matcher is None:
        grid[visible] = 1
    else:
        # The painted pixels as words: a mask of the picture's own shape
        # picks them without a list of coordinates.
        words = np.ascontiguousarray(rgba).view(np.uint32).reshape(height, width)
        grid[visible] = matcher.indices(words[visible].view(np.uint8).reshape(-1, 4), where)
    return FramePlan(grid, x_offset=x_offset, y_offset=y_offset, shadow=matcher is None)


FLOYD_STEINBERG = "floyd-steinberg"
DITHERS = ("none", FLOYD_STEINBERG)
# Bytes a pixel while a frame is dithered: its colours copied, Pillow's RGB
# picture, the mapped one and its RGB, and the dithered RGBA.
DITHERING = 3 + 4 + 1 + 4 + 4


def dithered(rgba: np.ndarray, colors: np.ndarray, matcher: ColorMatcher) -> np.ndarray:
    """``rgba`` with its opaque pixels spread over the palette's opaque
    entries by error diffusion (Floyd-Steinberg); other pixels as they were,
    for the nearest-entry mapping. The pixels that change are counted as
    moved, as that mapping counts them."""
    opaque = colors[colors[:, 3] == 255]
    solid = rgba[..., 3] == 255
    if not len(opaque) or not solid.any():
        return rgba
    rgb = rgba[..., :3].copy()
    # Pixels that are not opaque carry an entry's own colour: no error spreads from them.
    rgb[~solid] = opaque[0, :3]
    table = Image.new("P", (1, 1))
    entries = opaque[:, :3].tolist() + [opaque[0, :3].tolist()] * (256 - len(opaque))
    table.putpalette([c for entry in entries for c in entry])
    picture = Image.fromarray(np.ascontiguousarray(rgb, dtype=np.uint8))
    mapped = picture.quantize(palette=table, dither=Image.Dither.FLOYDSTEINBERG).convert("RGB")
    out = rgba.copy()
    out[solid, :3] = np.asarray(mapped)[solid]
    changed = solid & (out != rgba).any(axis=2)
    if changed.any():
        matcher.moved += int(changed.sum())
        distance = np.sqrt(((out[changed].astype(np.int64) - rgba[changed]) ** 2).sum(axis=1)).max()
        matcher.worst = max(matcher.worst, float(distance))
    return out


def auto_palette_path(out: Path) -> Path:
    """Where ``--palette auto`` writes: pal/NAME.pal beside the output."""
    return out.parent / "pal" / f"{out.stem}.pal"


def _frames(plan: ImportPlan) -> Tuple[List[Tuple[str, "SourceFrame"]], Optional[int], List[int], List["Source"]]:
    """Every input's frames with the input they came from; a speed an atlas
    stores; the durations the inputs give; and the sources themselves."""
    from duziv_tools.importing.sources import read_source

    sources: List[Source] = []
    frames: List[Tuple[str, SourceFrame]] = []
    stored: Optional[int] = None
    durations: List[int] = []
    if len(plan.offsets) not in (0, 1, len(plan.images)):
        raise PlanError(f"give --offset once, or once per image ({len(plan.images)}), not {len(plan.offsets)} times")
    for number, path in enumerate(plan.images):
        if plan.grid is not None:
            from duziv_tools.foreign.grids import read_grid

            source = read_grid(path, plan.grid)
        else:
            source = read_source(path)
        sources.append(source)
        if source.speed is not None and stored is None:
            stored = source.speed
        for frame in source.frames:
            if plan.offsets:
                frame.offset = plan.offsets[0 if len(plan.offsets) == 1 else number]
            if frame.duration is not None:
                durations.append(frame.duration)
            frames.append((path, frame))
    return frames, stored, durations, sources


def build(plan: ImportPlan) -> Imported:
    """Read every input's frames, match their colours, and write the
    animation (and with ``--palette auto`` its palette); nothing is written
    when any input or the palette fails."""
    from duziv_tools.importing.sources import reading

    with reading(plan.max_pixels):
        return _build(plan)


def _build(plan: ImportPlan) -> Imported:
    from duziv_tools.foreign.palettes import MAX_COLORS, BuiltPalette, build_palette, foreign_palette
    from duziv_tools.importing.sources import BACKGROUND, HELD, SHADOW, collapse_durations, current

    frames, stored_speed, durations, sources_read = _frames(plan)
    count = len(frames)
    wrong = [n for n in sorted(plan.shadows) if not 0 <= n < count]
    if wrong:
        raise PlanError(f"--shadow {wrong[0]}: frames are counted 0..{count - 1}")
    misplaced = [i for i, (_, f) in enumerate(frames) if f.kind == BACKGROUND and i != 0]
    if misplaced:
        raise Failure(f"frame {misplaced[0]} is a background frame; only the first frame can be", frames[misplaced[0]][0])
    shadows = set(plan.shadows) | {i for i, (_, f) in enumerate(frames) if f.kind == SHADOW}
    background = plan.background or (bool(frames) and frames[0][1].kind == BACKGROUND)
    notes: List[str] = []
    kept = None
    if plan.notes:
        from duziv_tools.loading.notes import from_sources

        kept, said = from_sources(sources_read, count, plan.offsets)
        notes += said

    out = plan.out
    written: Optional[Path] = None
    palette_bytes = b""
    order = None
    if plan.palette == AUTO:
        from duziv_tools.foreign.palettes import kept_order

        painted = [f.rgba for i, (_, f) in enumerate(frames) if i not in shadows]
        with holding(HELD * current().decoded):
            order, why = kept_order(plan.images, painted, plan.colors or MAX_COLORS)
            if why is not None:
                notes.append(why)
            built = BuiltPalette(order) if order is not None else build_palette(painted, plan.colors or MAX_COLORS)
        colors = built.colors or [(0, 0, 0, 255)]
        if not built.colors:
            notes.append("no visible pixels; the palette holds one colour, opaque black")
        elif order is not None:
            notes.append(f"the source's palette of {len(colors)} colours kept in its order")
        elif not built.exact:
            notes.append(f"{built.distinct} colours quantised to {len(colors)}")
        matcher = ColorMatcher(np.array(colors, dtype=np.uint8), nearest=True)
        written = plan.palette_out if plan.palette_out is not None else auto_palette_path(out)
        palette_path = os.fspath(written)
        palette_bytes = encode_palette(colors)
    else:
        foreign = foreign_palette(plan.palette)
        if foreign is not None:
            raise Failure(foreign)
        matcher = ColorMatcher(palette_colors(plan.palette), plan.nearest)
        palette_path = plan.palette
    plans: List[FramePlan] = []
    planned = largest = 0
    for index, (path, frame) in enumerate(frames):
        # A plan holds two bytes a pixel; the frame's RGBA is let go once it is planned.
        pixels = frame.rgba.shape[0] * frame.rgba.shape[1]
        dithering = plan.dither == FLOYD_STEINBERG and index not in shadows
        charge(
            PLANNED * planned + HELD * max(0, current().decoded - planned) + PLANNING * pixels
            + (DITHERING * pixels if dithering else 0)
        )
        rgba = frame.rgba
        if dithering:
            rgba = dithered(rgba, matcher.palette.astype(np.uint8), matcher)
        chosen: Optional[Union[ColorMatcher, KnownIndices]] = None if index in shadows else matcher
        if chosen is not None and order is not None and count == 1:
            from duziv_tools.foreign.palettes import still_indices

            known = still_indices(path, order, rgba)
            if known is not None:
                chosen = KnownIndices(known, rgba)
        plans.append(frame_plan(rgba, chosen, frame.offset, path))
        frame.rgba = np.zeros((0, 0, 4), np.uint8)
        planned += pixels
        largest = max(largest, pixels)

    if plan.speed is not None:
        speed = plan.speed
    elif stored_speed is not None:
        speed = stored_speed
    elif durations:
        timing = collapse_durations(durations, plan.ms_per_speed)
        speed = min(timing.speed, 0xFFFFFFFF)
        if timing.note:
            kept_each = kept is not None and kept.durations_ms is not None and not reaches_stdout(out)
            notes.append(timing.note + ("; the notes keep each frame's" if kept_each else ""))
    else:
        speed = 0

    project = plan.project if plan.project is not None else (out.parent if str(out.parent) else Path("."))
    location = palette_location(palette_path, os.fspath(project))
    charge((PLANNED + ENCODED) * planned + ENCODING * largest)
    try:
        data = encode_plans(plans, location=location, speed=speed, background=background)
    except ValueError as e:
        raise Failure(str(e)) from None
    if out.parent and not out.parent.is_dir():
        out.parent.mkdir(parents=True, exist_ok=True)
    if written is not None:
        written.parent.mkdir(parents=True, exist_ok=True)
        write_bytes(written, palette_bytes)
    write_bytes(out, data)
    notes_written = None
    if kept is not None and kept.said and reaches_stdout(out):
        # A stream has no name to put notes beside.
        notes.append("a stream: the notes the sources give are not written")
    elif kept is not None and kept.said:
        from duziv_tools.loading.notes import write as write_notes

        # After the animation: notes never name bytes that are not there.
        notes_written = write_notes(out, kept, data)
    return Imported(
        len(plans), location, matcher.moved, matcher.worst, speed, written,
        len(palette_bytes) // 4 - 1 if written is not None else 0, notes, notes_written,
    )
