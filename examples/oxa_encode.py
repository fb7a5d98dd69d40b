"""A small pure-Python writer for animation and palette files.

It turns grids of palette indices into the run-length rows of the animation
format, so the examples can make test data without the extension module.
Layouts are documented in the README ("File formats").
"""
from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import Optional, Sequence

# One row of a frame: a palette index per pixel, or None for a transparent one.
# In a shadow frame any non-None value marks a shadow pixel.
Row = Sequence[Optional[int]]
Color = tuple[int, int, int, int]

MAGIC = b"FAXO"


@dataclass
class FramePlan:
    rows: Sequence[Row]
    x_offset: int = 0
    y_offset: int = 0
    shadow: bool = False

    @property
    def width(self) -> int:
        return max((len(r) for r in self.rows), default=0)

    @property
    def height(self) -> int:
        return len(self.rows)


def row_runs(row: Row) -> list[tuple[int, list[int]]]:
    """Split a row into (skip, indices) runs, each field fitting one byte.

    A gap longer than 255 pixels becomes runs of 255 skipped pixels and no
    indices; a run longer than 255 pixels continues with a skip of 0.
    """
    runs: list[tuple[int, list[int]]] = []
    skip = 0
    current: list[int] = []
    for value in row:
        if value is None:
            if current:
                runs.append((skip, current))
                skip, current = 0, []
            skip += 1
            if skip == 255:
                runs.append((255, []))
                skip = 0
            continue
        if not 0 <= value <= 255:
            raise ValueError(f"palette index {value} is outside 0..255")
        current.append(value)
        if len(current) == 255:
            runs.append((skip, current))
            skip, current = 0, []
    if current:
        runs.append((skip, current))
    # Skipped pixels at the end of a row need no run: they stay transparent.
    while runs and not runs[-1][1]:
        runs.pop()
    return runs


def encode_frame(frame: FramePlan) -> bytes:
    """One frame record. The size field holds the record's own length."""
    width, height = frame.width, frame.height
    if width > 0xFFFF:
        raise ValueError(f"width {width} does not fit 16 bits")
    # A shadow frame keeps only the low 8 bits of its height; so does every
    # frame a reader meets after one, so heights above 255 are refused there.
    if height > (0xFF if frame.shadow else 0x7FFF):
        raise ValueError(f"height {height} is too large for this frame")
    body = bytearray()
    for row in frame.rows:
        runs = row_runs(row)
        if len(runs) > 255:
            raise ValueError("a row needs more than 255 runs")
        body.append(len(runs))
        for skip, indices in runs:
            body += struct.pack("<BB", skip, len(indices))
            if not frame.shadow:
                body += bytes(indices)
    height_word = (0x8000 | height) if frame.shadow else height
    head_size = 14
    head = struct.pack(
        "<IHHhhBB",
        head_size + len(body),
        height_word,
        width,
        frame.y_offset,
        frame.x_offset,
        0,  # unk1
        1,  # unk2
    )
    return head + bytes(body)


def encode_animation(
    frames: Sequence[FramePlan],
    *,
    location: str,
    speed: int = 0,
    background: bool = False,
) -> bytes:
    """A whole animation file. With ``background`` the first frame is the
    background frame: a header block is written and the stored count leaves
    it out."""
    out = bytearray()
    if background:
        if not frames:
            raise ValueError("a background frame needs at least one frame")
        out += MAGIC + bytes(4) + b"\x01"
    loc = location.encode("utf-8") + b"\0"
    out += struct.pack("<II", speed, len(loc)) + loc
    out += struct.pack("<I", len(frames) - (1 if background else 0))
    for frame in frames:
        out += encode_frame(frame)
    return bytes(out)


def encode_palette(colors: Sequence[Color], *, model_word: int = 0) -> bytes:
    """A palette file: count, model word, then r, g, b, a per colour."""
    if not 1 <= len(colors) <= 256:
        raise ValueError(f"a palette holds 1 to 256 colours, not {len(colors)}")
    out = bytearray(struct.pack("<HH", len(colors), model_word & 0xFFFF))
    for color in colors:
        out += bytes(color)
    return bytes(out)
