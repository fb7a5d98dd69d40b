"""GIMP palettes (``.gpl``): a header, then a line ``R G B name`` a colour."""
from __future__ import annotations

import re
from typing import List, Sequence

from duziv_tools.disk.paths import shown
from duziv_tools.foreign.palette_file import Color, PaletteError, PaletteFile, byte


def read(text: str) -> PaletteFile:
    lines = text.splitlines()
    colors: List[Color] = []
    for number, line in enumerate(lines[1:], 2):
        stripped = line.strip()
        if not stripped or stripped.startswith("#") or re.match(r"^(Name|Columns)\s*:", stripped):
            continue
        parts = stripped.split()
        if len(parts) < 3:
            raise PaletteError(f"line {number}: a colour is R G B [name]")
        r, g, b = (byte(p, f"line {number}") for p in parts[:3])
        colors.append((r, g, b, 255))
    return PaletteFile(colors, "gpl")


def encode(colors: Sequence[Color], name: str = "oxa") -> bytes:
    # The name is one line of UTF-8 text: a newline in it would start a
    # colour line, a byte that is not UTF-8 would not encode.
    lines = ["GIMP Palette", f"Name: {shown(name)}", "Columns: 16", "#"]
    lines += [f"{r:3d} {g:3d} {b:3d}\t#{r:02x}{g:02x}{b:02x}" for r, g, b, _ in colors]
    return ("\n".join(lines) + "\n").encode("utf-8")
