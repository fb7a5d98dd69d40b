"""This project's palette (``.pal``): a little-endian colour count, a
reserved word, then four bytes (R, G, B, A) a colour."""
from __future__ import annotations

import struct
from typing import Sequence

from duziv_tools.foreign.palette_file import MAX_COLORS, Color, PaletteError, PaletteFile


def is_project_palette(raw: bytes) -> bool:
    """This project's palette by content: its first word, read as the colour
    count, gives exactly the file's size. (A 191- or 192-colour palette is
    768 or 772 bytes, the sizes of an Adobe table; this rule wins.)"""
    if len(raw) < 8:
        return False
    count = struct.unpack_from("<H", raw)[0]
    return bool(1 <= count <= MAX_COLORS and len(raw) == 4 + 4 * count)


def read(raw: bytes) -> PaletteFile:
    if len(raw) < 4:
        raise PaletteError(f"{len(raw)} bytes: too short for a colour count")
    count = struct.unpack_from("<H", raw)[0]
    if not 1 <= count <= MAX_COLORS:
        raise PaletteError(f"invalid colour count: {count}")
    records = raw[4 : 4 + 4 * count]
    if len(records) < 4 * count:
        raise PaletteError(f"holds {len(records) // 4} of its {count} colours")
    notes = [] if len(raw) == 4 + 4 * count else [f"{len(raw) - 4 - 4 * count} bytes after the last colour ignored"]
    colors = [tuple(records[i : i + 4]) for i in range(0, len(records), 4)]
    return PaletteFile(colors, "pal", notes)  # type: ignore[arg-type]


def encode(colors: Sequence[Color], name: str = "oxa") -> bytes:
    out = bytearray(struct.pack("<HH", len(colors), 0))
    for c in colors:
        out += bytes(c)
    return bytes(out)
