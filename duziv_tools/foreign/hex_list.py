"""Hex colour lists: a line ``RRGGBB`` or ``RRGGBBAA`` a colour (``#`` or
``0x`` before it allowed), with ``;`` and ``//`` comments."""
from __future__ import annotations

import re
from typing import List, Sequence

from duziv_tools.foreign.palette_file import Color, PaletteError, PaletteFile


HEX_LINE = re.compile(r"^(?:#|0x)?([0-9a-fA-F]{6}|[0-9a-fA-F]{8})$")


def colour_lines(text: str) -> List[str]:
    """The colour lines of a hex list: blank lines and ``;`` or ``//``
    comments aside."""
    lines = []
    for line in text.splitlines():
        line = line.split(";", 1)[0].split("//", 1)[0].strip()
        if line:
            lines.append(line)
    return lines


def read(text: str) -> PaletteFile:
    colors: List[Color] = []
    for line in colour_lines(text):
        match = HEX_LINE.match(line)
        if not match:
            raise PaletteError(f"{line!r} is not RRGGBB or RRGGBBAA")
        digits = match.group(1)
        value = bytes.fromhex(digits if len(digits) == 8 else digits + "ff")
        colors.append((value[0], value[1], value[2], value[3]))
    return PaletteFile(colors, "hex")


def encode(colors: Sequence[Color], name: str = "oxa") -> bytes:
    alpha = any(c[3] != 255 for c in colors)
    return "".join(
        ("{:02x}{:02x}{:02x}{:02x}\n" if alpha else "{:02x}{:02x}{:02x}\n").format(*c) for c in colors
    ).encode("ascii")
