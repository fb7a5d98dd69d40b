"""JASC-PAL palettes: ``JASC-PAL``, ``0100``, the colour count, then a line
``R G B`` a colour."""
from __future__ import annotations

from typing import List, Sequence

from duziv_tools.foreign.palette_file import Color, PaletteError, PaletteFile, byte


def read(text: str) -> PaletteFile:
    lines = [line.strip() for line in text.splitlines()]
    if len(lines) < 3:
        raise PaletteError("a JASC-PAL file starts JASC-PAL, 0100, then the colour count")
    try:
        count = int(lines[2])
    except ValueError:
        raise PaletteError(f"line 3: {lines[2]!r} is not a colour count") from None
    body = [line for line in lines[3:] if line]
    if count != len(body):
        raise PaletteError(f"says {count} colours and holds {len(body)}")
    colors: List[Color] = []
    for number, line in enumerate(body, 4):
        parts = line.split()
        if len(parts) != 3:
            raise PaletteError(f"colour line {number}: a colour is R G B")
        r, g, b = (byte(p, f"line {number}") for p in parts)
        colors.append((r, g, b, 255))
    return PaletteFile(colors, "jasc")


def encode(colors: Sequence[Color], name: str = "oxa") -> bytes:
    lines = ["JASC-PAL", "0100", str(len(colors))] + [f"{r} {g} {b}" for r, g, b, _ in colors]
    return ("\r\n".join(lines) + "\r\n").encode("ascii")
