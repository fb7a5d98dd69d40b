"""PNG and APNG read the way an animation's frames are: an animated PNG's
frames composited on its canvas as its frame controls say, and the stills
Pillow would read wrong (16-bit colour, a grey's transparent key), each
value of 16 bits scaled as round(v / 257). Needs numpy and Pillow."""
from __future__ import annotations

import io
import os
import struct
import zlib
from dataclasses import dataclass
from typing import Iterator, List, Optional, Tuple

import numpy as np
from PIL import Image, ImageFile, PngImagePlugin

from duziv_tools.failure import Failure
from duziv_tools.importing.reading import max_pixels, to_8_bits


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
    return to_8_bits(rgba) if header.depth == 16 else rgba.astype(np.uint8)


def own_png(path: str) -> Optional[np.ndarray]:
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


# The seven passes of an interlaced PNG: first column, first row, column step, row step.
_ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))
