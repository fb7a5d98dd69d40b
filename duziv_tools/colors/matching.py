"""Each pixel of an RGBA frame matched to a palette entry: exact colours
first, the nearest for the rest, optionally dithered; the frame's plan
for the encoder. Needs numpy."""
from __future__ import annotations

from typing import Optional, Tuple, Union

import numpy as np
from PIL import Image

from duziv_tools.colors.quantise import nearest
from duziv_tools.encode import FramePlan
from duziv_tools.failure import Failure


def _keys(rgba: np.ndarray) -> np.ndarray:
    """R << 24 | G << 16 | B << 8 | A of each pixel: its four bytes read as
    one big-endian word, four bytes a pixel rather than sixteen."""
    flat = np.ascontiguousarray(rgba, dtype=np.uint8).reshape(-1, 4)
    return flat.view(">u4").reshape(rgba.shape[:-1]).astype(np.uint32)


# Pixels mapped at a time: the sorting a mapping does costs about 30 bytes a
# pixel, so a slice holds tens of megabytes whatever the picture's size.
MAP_SLICE = 1 << 20


class KnownIndices:
    """The indices a still's own palette gives its pixels, for a frame
    planned whole or cut to its visible box: its visible pixels, in order,
    are the same either way."""

    def __init__(self, indices: np.ndarray, rgba: np.ndarray) -> None:
        self.known: np.ndarray = indices[rgba[..., 3] != 0]

    def indices(self, pixels: np.ndarray, where: str) -> np.ndarray:
        return self.known


class ColorMatcher:
    """Palette index per RGBA colour: the lowest index holding it exactly, or
    with ``nearest`` the closest entry by RGBA distance."""

    def __init__(self, palette: np.ndarray, nearest: bool, hint: str = "; give --nearest to map them") -> None:
        self.palette = palette.astype(np.int64)
        self.nearest = nearest
        self.hint = hint  # how the caller can map missing colours instead
        keys = _keys(palette)
        # np.unique keeps the first position of each key: the lowest index.
        self.keys, self.first = np.unique(keys, return_index=True)
        self.moved = 0
        self.worst = 0.0

    def indices(self, pixels: np.ndarray, where: str) -> np.ndarray:
        """Indices for an (n, 4) array of opaque pixels; ``where`` names the image.
        Mapped a slice at a time, and the nearest entries found in slices."""
        out = np.zeros(len(pixels), dtype=np.uint8)
        absent = 0  # pixels whose colour the palette lacks
        lowest: Optional[int] = None  # the lowest such colour
        for start in range(0, len(pixels), MAP_SLICE):
            colors, inverse, counts = np.unique(
                _keys(pixels[start : start + MAP_SLICE]), return_inverse=True, return_counts=True
            )
            pos = np.minimum(np.searchsorted(self.keys, colors), len(self.keys) - 1)
            exact = self.keys[pos] == colors
            index = np.where(exact, self.first[pos], 0).astype(np.uint8)
            missing = np.flatnonzero(~exact)
            if len(missing):
                if not self.nearest:
                    absent += int(counts[missing].sum())
                    first = int(colors[missing[0]])
                    lowest = first if lowest is None else min(lowest, first)
                    continue
                wanted = np.stack([(colors[missing] >> s) & 255 for s in (24, 16, 8, 0)], axis=1)
                best, dist = nearest(wanted, self.palette)
                index[missing] = best
                self.moved += int(counts[missing].sum())
                self.worst = max(self.worst, float(np.sqrt(dist.max())))
            if not absent:
                out[start : start + MAP_SLICE] = index[inverse.reshape(-1)]
        if lowest is not None:
            c = lowest
            rgba = (c >> 24 & 255, c >> 16 & 255, c >> 8 & 255, c & 255)
            raise Failure(f"{absent} pixels have colours not in the palette, such as {rgba}{self.hint}", where)
        return out


def frame_plan(
    rgba: np.ndarray, matcher: Optional[Union[ColorMatcher, KnownIndices]], offset: Optional[Tuple[int, int]], where: str
) -> FramePlan:
    """One frame from an image: cut to its visible box and placed there, or
    whole at ``offset``. Without a matcher it is a shadow frame."""
    visible = rgba[..., 3] != 0
    if offset is None:
        ys, xs = np.nonzero(visible.any(axis=1))[0], np.nonzero(visible.any(axis=0))[0]
        if not len(ys):
            return FramePlan([], shadow=matcher is None)
        y0, y1, x0, x1 = int(ys[0]), int(ys[-1]) + 1, int(xs[0]), int(xs[-1]) + 1
        rgba, visible = rgba[y0:y1, x0:x1], visible[y0:y1, x0:x1]
        x_offset, y_offset = x0, y0
    else:
        x_offset, y_offset = offset
    height, width = visible.shape
    if width > 0xFFFF:
        raise Failure(f"{width} pixels wide; a frame holds at most 65535", where)
    for axis, value in (("x", x_offset), ("y", y_offset)):
        if not -0x8000 <= value <= 0x7FFF:
            raise Failure(f"{axis} offset {value}: a frame's offsets are -32768 to 32767", where)
    grid = np.full((height, width), -1, dtype=np.int16)
    if matcher is None:
        grid[visible] = 1
    else:
        # The painted pixels as words: a mask of the picture's own shape
        # picks them without a list of coordinates.
        words = np.ascontiguousarray(rgba).view(np.uint32).reshape(height, width)
        grid[visible] = matcher.indices(words[visible].view(np.uint8).reshape(-1, 4), where)
    return FramePlan(grid, x_offset=x_offset, y_offset=y_offset, shadow=matcher is None)


FLOYD_STEINBERG = "floyd-steinberg"


DITHERS = ("none", FLOYD_STEINBERG)


# Bytes a pixel while a frame is dithered: its colours copied, Pillow's RGB
# picture, the mapped one and its RGB, and the dithered RGBA.
DITHERING = 3 + 4 + 1 + 4 + 4


def dithered(rgba: np.ndarray, colors: np.ndarray, matcher: ColorMatcher) -> np.ndarray:
    """``rgba`` with its opaque pixels spread over the palette's opaque
    entries by error diffusion (Floyd-Steinberg); other pixels as they were,
    for the nearest-entry mapping. The pixels that change are counted as
    moved, as that mapping counts them."""
    opaque = colors[colors[:, 3] == 255]
    solid = rgba[..., 3] == 255
    if not len(opaque) or not solid.any():
        return rgba
    rgb = rgba[..., :3].copy()
    # Pixels that are not opaque carry an entry's own colour: no error spreads from them.
    rgb[~solid] = opaque[0, :3]
    table = Image.new("P", (1, 1))
    entries = opaque[:, :3].tolist() + [opaque[0, :3].tolist()] * (256 - len(opaque))
    table.putpalette([c for entry in entries for c in entry])
    picture = Image.fromarray(np.ascontiguousarray(rgb, dtype=np.uint8))
    mapped = picture.quantize(palette=table, dither=Image.Dither.FLOYDSTEINBERG).convert("RGB")
    out = rgba.copy()
    out[solid, :3] = np.asarray(mapped)[solid]
    changed = solid & (out != rgba).any(axis=2)
    if changed.any():
        matcher.moved += int(changed.sum())
        distance = np.sqrt(((out[changed].astype(np.int64) - rgba[changed]) ** 2).sum(axis=1)).max()
        matcher.worst = max(matcher.worst, float(distance))
    return out
