"""Small GIFs that still show exactly the given frames.

The colour table holds only the colours used (at the smallest power of two
that fits them); each frame after the first is cut to the rectangle that
changes, pixels inside it that stay the same are written as the transparent
index (long runs of one code compress well), and the previous frame's
disposal is chosen per frame: kept when the new frame only paints over it,
restored to the background (transparent) when pixels must clear, or
whichever encodes smaller when both work. Restoring clears only the previous
frame's rectangle, so when a pixel must clear outside it, that rectangle is
widened to reach the pixel and the previous frame written again over it.
Pillow encodes each rectangle's pixels; this module writes the blocks around
them.

    GIF89a, logical screen (width, height, global table flag and size,
    background index, 0), global colour table, NETSCAPE2.0 loop block,
    per frame: graphic control (disposal, transparency flag, delay in 1/100 s,
    transparent index), image descriptor (left, top, width, height, no local
    table, not interlaced), LZW data; then the trailer 0x3B.
"""
from __future__ import annotations

import io
import struct
from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple, Union

import numpy as np
from PIL import Image

CLEAR = -1  # the key of a transparent pixel
KEEP, RESTORE = 1, 2  # disposal methods: leave in place, restore to background


def _key_table(frame: Image.Image, transparent: Optional[int]) -> np.ndarray:
    """The key of each of a palette image's 256 entries (int32: keys fit)."""
    palette = np.frombuffer(bytes(frame.getpalette() or b"")[: 3 * 256].ljust(3 * 256, b"\0"), dtype=np.uint8)
    rgb = palette.reshape(256, 3).astype(np.int32)
    table = (rgb[:, 0] << 16) | (rgb[:, 1] << 8) | rgb[:, 2]
    if transparent is not None:
        table[transparent] = CLEAR
    return table


def _bbox(mask: np.ndarray) -> Optional[Tuple[int, int, int, int]]:
    rows = np.flatnonzero(mask.any(axis=1))
    if not len(rows):
        return None
    cols = np.flatnonzero(mask.any(axis=0))
    return int(cols[0]), int(rows[0]), int(cols[-1]) + 1, int(rows[-1]) + 1


def _lzw(indices: np.ndarray, bits: int) -> bytes:
    """The LZW block (minimum code size, sub-blocks, terminator) of one
    rectangle, as Pillow's encoder writes it for a table of 2**bits entries."""
    image = Image.frombytes("P", (indices.shape[1], indices.shape[0]), indices.astype(np.uint8).tobytes())
    image.putpalette(bytes(3 * (1 << bits)))
    buffer = io.BytesIO()
    image.save(buffer, format="GIF", optimize=False, interlace=False)
    raw = buffer.getvalue()
    pos = 13 + (3 << ((raw[10] & 7) + 1) if raw[10] & 0x80 else 0)
    while raw[pos] == 0x21:  # extensions before the image
        pos += 2
        while raw[pos]:
            pos += raw[pos] + 1
        pos += 1
    if raw[pos] != 0x2C:
        raise ValueError("no image descriptor in the encoder's output")
    packed = raw[pos + 9]
    pos += 10 + (3 << ((packed & 7) + 1) if packed & 0x80 else 0)
    start = pos
    pos += 1
    while raw[pos]:
        pos += raw[pos] + 1
    return raw[start : pos + 1]


@dataclass
class _Frame:
    box: Tuple[int, int, int, int]
    data: bytes
    disposal: int = RESTORE


def _fixed_table(order: Sequence[Tuple[int, int, int, int]], needs_clear: bool) -> Optional[Tuple[np.ndarray, int]]:
    """A colour table in the order given (RGBA entries, alpha 0 or 255): the
    keys of its entries (CLEAR for a clear one) and the index clear pixels
    take, -1 when none is needed; None when it has no room for them."""
    keys = np.array([CLEAR if a == 0 else (r << 16) | (g << 8) | b for r, g, b, a in order], dtype=np.int32)
    clears = np.flatnonzero(keys == CLEAR)
    if not needs_clear:
        return keys, -1
    if len(clears):
        return keys, int(clears[0])
    if len(keys) < 256:
        return np.append(keys, np.int32(CLEAR)), len(keys)
    return None


@dataclass
class _Colours:
    """The colour table of one GIF: its opaque keys in index order, whether
    a transparent index is needed and which, the table's size in bits, and,
    when the animation's palette order is kept, the index of each opaque key
    in that order."""

    opaque: np.ndarray
    clear: bool
    clear_index: int
    bits: int
    order_index: Optional[np.ndarray] = None

    @property
    def gone(self) -> int:
        """What a cleared pixel holds: the transparent index, or a value no index takes."""
        return self.clear_index if self.clear else 0xFFFF

    @property
    def dtype(self) -> type:
        return np.uint8 if self.clear else np.uint16

    def remap(self, table: np.ndarray) -> bytes:
        """The byte table from a frame's own entries to this table's indices."""
        opaque = self.opaque
        position = np.minimum(np.searchsorted(opaque, table), max(len(opaque) - 1, 0))
        if self.order_index is not None:
            out = self.order_index[position] if len(opaque) else np.zeros(len(table), np.uint8)
        else:
            out = np.minimum(np.searchsorted(opaque, table), 255).astype(np.uint8)
        if self.clear:
            out[table == CLEAR] = self.clear_index
        return out.tobytes()

    def encode(self, target: np.ndarray, changed: np.ndarray, box: Tuple[int, int, int, int]) -> bytes:
        """The LZW data of ``box`` of ``target``, pixels not ``changed`` transparent."""
        x0, y0, x1, y1 = box
        part = target[y0:y1, x0:x1]
        if self.clear:
            part = np.where(changed[y0:y1, x0:x1], part, np.uint8(self.clear_index))
        return _lzw(part, self.bits)

    def table_bytes(self, order: Optional[Sequence[Tuple[int, int, int, int]]]) -> bytes:
        table = bytearray(3 << self.bits)
        if self.order_index is not None and order is not None:
            for i, (r, g, b, _) in enumerate(order):
                table[3 * i : 3 * i + 3] = bytes((r, g, b))
        else:
            for i, key in enumerate(self.opaque.tolist()):
                table[3 * i : 3 * i + 3] = bytes(((key >> 16) & 255, (key >> 8) & 255, key & 255))
        return bytes(table)


def _colours(
    frames: Sequence[Image.Image], tables: Sequence[np.ndarray], order: Optional[Sequence[Tuple[int, int, int, int]]]
) -> Optional[_Colours]:
    """The colour table the frames need (None above 256 entries): the
    colours used, from each frame's entries used (Pillow's histogram), in
    ``order`` when every one of them is an entry of it."""
    used = [t[np.flatnonzero(np.array(f.histogram()[:256]))] for f, t in zip(frames, tables)]
    colors = np.unique(np.concatenate(used))
    opaque = colors[colors != CLEAR]
    # A transparent index is needed for clear pixels, and pays for itself
    # on any later frame (unchanged pixels become runs of it).
    clear = bool(len(opaque) < len(colors)) or (len(frames) > 1 and len(opaque) < 256)
    count = len(opaque) + (1 if clear else 0)
    if count > 256:
        return None
    bits = max(1, (max(count, 2) - 1).bit_length())
    clear_index = len(opaque) if clear else -1
    fixed = _fixed_table(order, clear) if order is not None else None
    if fixed is None and order is not None and clear and len(opaque) == len(colors):
        # A full palette leaves no index to clear with; no pixel needs one.
        fixed = _fixed_table(order, False)
        clear = fixed is None
    order_index = None
    if fixed is not None:
        entries, fixed_clear = fixed
        # The lowest index holding each colour, as the palette's own lookups do.
        known, first = np.unique(entries, return_index=True)
        at = np.minimum(np.searchsorted(known, opaque), len(known) - 1)
        if len(known) and (known[at] == opaque).all():
            clear_index = fixed_clear
            bits = max(1, (max(len(entries), 2) - 1).bit_length())
            order_index = first[at].astype(np.uint8)
    return _Colours(opaque, clear, clear_index, bits, order_index)


def _next_frame(
    target: np.ndarray, shown: np.ndarray, drawn: np.ndarray, previous: _Frame, colours: _Colours
) -> Tuple[int, _Frame, _Frame, np.ndarray]:
    """How to show ``target`` after the frame ``previous`` that shows
    ``shown``: the previous frame's disposal, the previous frame as written
    (widened when restoring must clear more than its rectangle), this
    frame, and which of its pixels it draws; the smaller way when both work."""
    gone = colours.gone
    # Drawing never clears a pixel: one this frame leaves clear must
    # already be clear once the previous frame is disposed of.
    clears = (target == gone) & (shown != gone)
    choices: List[Tuple[int, int, _Frame, _Frame, np.ndarray]] = []
    if not clears.any():
        changed = target != shown
        box = _bbox(changed) or (0, 0, 1, 1)
        data = colours.encode(target, changed, box)
        choices.append((len(data), KEEP, previous, _Frame(box, data), changed))
    # Restoring clears the previous rectangle only; pixels to clear
    # outside it widen it, and the previous frame is written again over
    # the wider rectangle (what it leaves as it was stays transparent).
    restored = previous
    outside = clears.copy()
    x0, y0, x1, y1 = previous.box
    outside[y0:y1, x0:x1] = False
    widen = _bbox(outside)
    if widen is not None:
        x0, y0, x1, y1 = min(x0, widen[0]), min(y0, widen[1]), max(x1, widen[2]), max(y1, widen[3])
        restored = _Frame((x0, y0, x1, y1), colours.encode(shown, drawn, (x0, y0, x1, y1)), previous.disposal)
    base = shown.copy()
    base[y0:y1, x0:x1] = gone
    changed = target != base
    box = _bbox(changed) or (0, 0, 1, 1)
    data = colours.encode(target, changed, box)
    cost = len(data) + len(restored.data) - len(previous.data)
    choices.append((cost, RESTORE, restored, _Frame(box, data), changed))
    _, disposal, before, chosen, drawn = min(choices, key=lambda c: (c[0], c[1]))
    return disposal, before, chosen, drawn


def _encoded_frames(targets: Sequence[np.ndarray], colours: _Colours) -> List[_Frame]:
    """Each frame's rectangle and data, each one's disposal chosen."""
    height, width = targets[0].shape
    encoded: List[_Frame] = []
    # What the frame before this one shows and which of its pixels it draws:
    # enough to write it again over a wider rectangle.
    shown: np.ndarray = np.full((height, width), colours.gone, dtype=colours.dtype)
    drawn = np.ones((height, width), dtype=bool)
    for number, target in enumerate(targets):
        if number == 0:
            # Whole: readers differ in what lies outside a first frame's rectangle.
            encoded.append(_Frame((0, 0, width, height), colours.encode(target, drawn, (0, 0, width, height))))
            shown = target
            continue
        disposal, before, chosen, drawn = _next_frame(target, shown, drawn, encoded[-1], colours)
        before.disposal = disposal
        encoded[-1] = before
        encoded.append(chosen)
        shown = target
    encoded[-1].disposal = RESTORE
    return encoded


def _gif_file(
    size: Tuple[int, int], colours: _Colours, table: bytes, encoded: Sequence[_Frame],
    duration: Union[int, Sequence[int]], loop: int,
) -> bytes:
    """The blocks round the frames' data: header, screen, table, loop, and per
    frame its graphic control and image descriptor; then the trailer."""
    width, height = size
    bits, clear_index = colours.bits, colours.clear_index
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", width, height, 0x80 | ((bits - 1) << 4) | (bits - 1), max(clear_index, 0), 0)
    out += table
    if len(encoded) > 1:
        out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01" + struct.pack("<H", loop) + b"\x00"
    delays = [duration] * len(encoded) if isinstance(duration, int) else list(duration)
    for frame, ms in zip(encoded, delays):
        delay = int(ms / 10)  # as Pillow writes it, so both agree on a duration
        flags = (frame.disposal << 2) | (1 if colours.clear else 0)
        out += struct.pack("<BBBBHBB", 0x21, 0xF9, 4, flags, delay, max(clear_index, 0), 0)
        x0, y0, x1, y1 = frame.box
        out += struct.pack("<BHHHHB", 0x2C, x0, y0, x1 - x0, y1 - y0, 0)
        out += frame.data
    out += b"\x3b"
    return bytes(out)


def small_gif(
    frames: Sequence[Image.Image], transparent: Optional[int], duration: Union[int, Sequence[int]], loop: int = 0,
    order: Optional[Sequence[Tuple[int, int, int, int]]] = None,
) -> Optional[bytes]:
    """A GIF of palette images (one size; their own palettes may differ),
    pixel for pixel; None when together they use more than 256 entries.
    ``duration`` is milliseconds for every frame or one per frame. With
    ``order`` (the animation's palette), the colour table is that palette in
    its order when every colour shown is one of its entries, so each pixel
    keeps its palette index."""
    # Each frame as its indices and the key of each entry: the colour set
    # comes from the entries used, the new indices from a byte table per
    # frame (bytes.translate), and since the new indices stand one to one
    # for the keys, frames are compared by index. No step sorts or searches
    # per pixel.
    raws = [f.tobytes() for f in frames]
    tables = [_key_table(f, transparent) for f in frames]
    colours = _colours(frames, tables, order)
    if colours is None:
        return None
    width, height = frames[0].size
    targets: List[np.ndarray] = [
        np.frombuffer(raw.translate(colours.remap(t)), dtype=np.uint8).reshape(height, width).astype(colours.dtype, copy=False)
        for raw, t in zip(raws, tables)
    ]
    encoded = _encoded_frames(targets, colours)
    return _gif_file((width, height), colours, colours.table_bytes(order), encoded, duration, loop)
