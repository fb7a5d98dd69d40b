"""What every palette format reads into: the colours (RGBA, 1 to 256), the
format, and what reading had to assume; and the error a file that is not
the format it is taken for gives."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import List, Optional, Tuple


Color = Tuple[int, int, int, int]


MAX_COLORS = 256


class PaletteError(Exception):
    """A palette file that cannot be read as the format it is taken for."""


@dataclass
class PaletteFile:
    colors: List[Color]
    format: str  # a key of FORMAT_NAMES
    notes: List[str] = field(default_factory=list)  # what reading had to assume


def text_of(raw: bytes) -> Optional[str]:
    if b"\0" in raw[:4096]:
        return None
    try:
        return raw.decode("utf-8-sig")
    except UnicodeDecodeError:
        return None


def byte(text: str, what: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise PaletteError(f"{what}: {text!r} is not a number") from None
    if not 0 <= value <= 255:
        raise PaletteError(f"{what}: {value} is outside 0..255")
    return value
