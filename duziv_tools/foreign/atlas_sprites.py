"""What the atlas dialects share: a sprite placed on its original canvas,
the pixels an atlas's frames come to within --max-pixels, and the one
canvas every sprite was cut from. Needs numpy."""
from __future__ import annotations

from typing import List, Optional, Tuple

import numpy as np

from duziv_tools.failure import Failure
from duziv_tools.importing.reading import max_pixels


def _placed(sprite: np.ndarray, canvas: Tuple[int, int], at: Tuple[int, int], where: str, path: str) -> np.ndarray:
    """``sprite`` on a clear canvas of ``canvas`` (w, h) with its top-left at ``at``."""
    (cw, ch), (x, y) = canvas, at
    h, w = sprite.shape[:2]
    if x < 0 or y < 0 or x + w > cw or y + h > ch:
        raise Failure(f"{where}: the {w}x{h} sprite at ({x}, {y}) does not fit its {cw}x{ch} original", path)
    out = np.zeros((ch, cw, 4), dtype=np.uint8)
    out[y : y + h, x : x + w] = sprite
    return out


class _Budget:
    """Pixels an atlas's frames come to, within --max-pixels together."""

    def __init__(self, path: str) -> None:
        self.path, self.pixels = path, 0

    def take(self, w: int, h: int, where: str) -> None:
        self.pixels += max(w, 0) * max(h, 0)
        if self.pixels > max_pixels():
            raise Failure(f"{where}: the frames come to more than {max_pixels()} pixels", self.path)


def _one_canvas(canvases: List[Tuple[int, int]]) -> Optional[Tuple[int, int]]:
    return canvases[0] if canvases and all(c == canvases[0] for c in canvases) else None
