"""Adobe colour tables (``.act``): 256 RGB triples, then, in a 772-byte
table, the colour count and the transparent index."""
from __future__ import annotations

import struct
from typing import List, Sequence

from duziv_tools.foreign.palette_file import MAX_COLORS, Color, PaletteError, PaletteFile


# A 772-byte table ends with its colour count and transparent index (big-endian);
# 0xFFFF as the index means none.
ACT_COLORS = 256 * 3


ACT_NO_TRANSPARENT = 0xFFFF


def read(raw: bytes) -> PaletteFile:
    if len(raw) not in (ACT_COLORS, ACT_COLORS + 4):
        raise PaletteError(f"{len(raw)} bytes: an Adobe colour table is 768 or 772 bytes")
    count, transparent = MAX_COLORS, ACT_NO_TRANSPARENT
    if len(raw) == ACT_COLORS + 4:
        count, transparent = struct.unpack_from(">HH", raw, ACT_COLORS)
        if not 1 <= count <= MAX_COLORS:
            raise PaletteError(f"its colour count, {count}, is outside 1..256")
    colors: List[Color] = [
        (raw[3 * i], raw[3 * i + 1], raw[3 * i + 2], 0 if i == transparent else 255) for i in range(count)
    ]
    return PaletteFile(colors, "act")


def encode(colors: Sequence[Color], name: str = "oxa") -> bytes:
    table = bytearray(ACT_COLORS)
    for i, (r, g, b, _) in enumerate(colors):
        table[3 * i : 3 * i + 3] = bytes((r, g, b))
    clear = [i for i, c in enumerate(colors) if c[3] == 0]
    if len(colors) == MAX_COLORS and not clear:
        return bytes(table)
    return bytes(table) + struct.pack(">HH", len(colors), clear[0] if clear else ACT_NO_TRANSPARENT)
