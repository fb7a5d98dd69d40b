"""A pure-Python writer of animation and palette files.

It turns grids of palette indices into the run-length rows of the animation
format, without the extension module. The layouts are in the README
("File formats"). The commands and ``Animation`` encode through the native
library (``duziv_tools.loading.animation.encode_plans``); this writer is kept
independent of it, for scripts without the module and as the second opinion
the tests check the library's encoder against.
"""
from __future__ import annotations

import os
import struct
from dataclasses import dataclass
from typing import TYPE_CHECKING, List, Optional, Sequence, Tuple, Union

if TYPE_CHECKING:
    import numpy as np

# One row of a frame: a palette index per pixel, or None for a transparent one.
# In a shadow frame any non-None value marks a shadow pixel.
Row = Sequence[Optional[int]]
Color = Tuple[int, int, int, int]
Run = Tuple[int, List[int]]

MAGIC = b"FAXO"
FRAME_HEAD = struct.Struct("<IHHhhBB")
# Bit 15 of the height word marks a shadow frame; once a reader has met one,
# it keeps only the low 8 bits of every later height word.
SHADOW_BIT = 0x8000
SHADOW_MAX_HEIGHT = 0xFF


@dataclass
class FramePlan:
    """One frame to write. ``rows`` is a list of rows, or a (height, width)
    numpy array of indices with -1 for a transparent pixel: large frames are
    planned as arrays, one byte or two a pixel, never a Python object each."""

    rows: Union[Sequence[Row], "np.ndarray"]
    x_offset: int = 0
    y_offset: int = 0
    shadow: bool = False

    @property
    def width(self) -> int:
        if not isinstance(self.rows, Sequence):
            return int(self.rows.shape[1])
        return max((len(r) for r in self.rows), default=0)

    @property
    def height(self) -> int:
        return len(self.rows)


def row_runs(row: Row) -> list[Run]:
    """Split a row into (skip, indices) runs, each field fitting one byte.

    A gap longer than 255 pixels becomes runs of 255 skipped pixels and no
    indices; a run longer than 255 pixels continues with a skip of 0.
    """
    runs: list[Run] = []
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


def array_rows(grid: "np.ndarray", shadow: bool = False) -> bytearray:
    """The rows of a (height, width) index array (-1: transparent) as
    ``row_runs`` encodes them, byte for byte, found a painted stretch at a
    time: a gap becomes runs of 255 skipped pixels and carries the rest of
    itself into the stretch after it; a stretch is cut every 255 pixels."""
    import numpy as np

    if grid.size and (grid.max() > 255 or grid.min() < -1):
        bad = int(grid.max()) if grid.max() > 255 else int(grid.min())
        raise ValueError(f"palette index {bad} is outside 0..255")
    height, width = grid.shape
    body = bytearray()
    empty_run = bytes((255, 0))
    for row in grid:
        painted = np.flatnonzero(np.diff(np.concatenate(([0], (row >= 0).view(np.int8), [0]))))
        starts, ends = painted[0::2], painted[1::2]
        count_at = len(body)
        body.append(0)
        runs = 0
        last = 0
        values = row.astype(np.uint8) if not shadow else None
        for start, end in zip(starts.tolist(), ends.tolist()):
            gap = start - last
            runs += gap // 255
            body += empty_run * (gap // 255)
            skip = gap % 255
            for cut in range(start, end, 255):
                n = min(255, end - cut)
                body += bytes((skip, n))
                if values is not None:
                    body += values[cut : cut + n].tobytes()
                skip = 0
                runs += 1
            last = end
            if runs > 255:
                raise ValueError("a row needs more than 255 runs")
        body[count_at] = runs
    return body


def encode_frame(frame: FramePlan, *, after_shadow: bool = False) -> bytes:
    """One frame record. The size field holds the record's own length.

    ``after_shadow``: a shadow frame comes earlier in the file, so a reader
    keeps only 8 bits of this frame's height word.
    """
    width, height = frame.width, frame.height
    if width > 0xFFFF:
        raise ValueError(f"width {width} does not fit 16 bits")
    if frame.shadow and height > SHADOW_MAX_HEIGHT:
        raise ValueError(f"a shadow frame is at most 255 rows high, not {height}")
    if after_shadow and height > SHADOW_MAX_HEIGHT:
        raise ValueError(f"a frame after a shadow frame is at most 255 rows high, not {height}")
    if height >= SHADOW_BIT:
        raise ValueError(f"height {height} does not fit 15 bits")
    if not isinstance(frame.rows, Sequence):
        body = array_rows(frame.rows, frame.shadow)
    else:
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
    for axis, value in (("x", frame.x_offset), ("y", frame.y_offset)):
        if not -0x8000 <= value <= 0x7FFF:
            raise ValueError(f"{axis} offset {value} does not fit 16 bits")
    height_word = (SHADOW_BIT | height) if frame.shadow else height
    head = FRAME_HEAD.pack(
        FRAME_HEAD.size + len(body),
        height_word,
        width,
        frame.y_offset,
        frame.x_offset,
        0,  # unk1, as the module's writer stores it
        1,  # unk2, likewise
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
    it out. The bytes are those OxaF.save writes for the same frames."""
    records = []
    seen_shadow = False
    for index, frame in enumerate(frames):
        try:
            records.append(encode_frame(frame, after_shadow=seen_shadow))
        except ValueError as e:
            raise ValueError(f"frame {index}: {e}") from None
        seen_shadow = seen_shadow or frame.shadow
    return encode_file(records, location=location, speed=speed, background=background)


def encode_file(records: Sequence[bytes], *, location: str, speed: int = 0, background: bool = False) -> bytes:
    """The file around frame records already encoded: the header block with
    ``background``, speed, location and the stored count."""
    out = bytearray()
    if background:
        if not records:
            raise ValueError("a background frame needs at least one frame")
        out += MAGIC + bytes(4) + b"\x01"
    if not 0 <= speed <= 0xFFFFFFFF:
        raise ValueError(f"speed {speed} does not fit 32 bits")
    # A path that is not UTF-8 is stored as the bytes the file system holds.
    loc = location.encode("utf-8", "surrogateescape") + b"\0"
    out += struct.pack("<II", speed, len(loc)) + loc
    out += struct.pack("<I", len(records) - (1 if background else 0))
    for record in records:
        out += record
    return bytes(out)


# One stored row: its block_count field and its runs as (offset, color_count, colors).
StoredRow = Tuple[int, Sequence[Tuple[int, int, Sequence[int]]]]


def encode_record(
    *,
    frame_size: int,
    height: int,
    shadow: bool,
    width: int,
    x_offset: int,
    y_offset: int,
    rows: Sequence[StoredRow],
) -> bytes:
    """A frame record as OxaF.save writes a stored frame: the size field as
    carried, the count fields as they stand, the first ``color_count`` indices
    of each run, unk1 0 and unk2 1."""
    height_word = (SHADOW_BIT | (height & 0xFF)) if shadow else height
    out = bytearray(FRAME_HEAD.pack(frame_size, height_word, width, y_offset, x_offset, 0, 1))
    for block_count, runs in rows:
        out.append(block_count)
        for offset, count, colors in runs:
            out += struct.pack("<BB", offset, count)
            if not shadow:
                out += bytes(colors[:count])
    return bytes(out)


def encode_palette(colors: Sequence[Color], *, model_word: int = 0) -> bytes:
    """A palette file: count, model word, then r, g, b, a per colour."""
    if not 1 <= len(colors) <= 256:
        raise ValueError(f"a palette holds 1 to 256 colours, not {len(colors)}")
    out = bytearray(struct.pack("<HH", len(colors), model_word & 0xFFFF))
    for color in colors:
        out += bytes(color)
    return bytes(out)


def palette_location(palette_path: str, project_root: str) -> str:
    """The location an animation stores for ``palette_path``: its path
    relative to ``project_root``, both resolved first, as OxaF.save does."""
    rel = os.path.relpath(os.path.realpath(palette_path), os.path.realpath(project_root))
    return rel.replace(os.sep, "/")
