"""The palette an indexed source picture already has (a GIF's or a PNG's),
kept in its own order when an import can keep it. Needs Pillow and numpy."""
from __future__ import annotations

import os
import warnings
from typing import List, Optional, Sequence, Tuple

import numpy as np
from PIL import Image

from duziv_tools.colors.quantise import _keys, _visible_colors
from duziv_tools.foreign.palette_file import MAX_COLORS, Color


def _gif_local_tables(raw: bytes) -> bool:
    """True when a GIF gives any frame a colour table of its own other than
    the global one (or its blocks do not walk): that frame's indices then
    mean other colours."""
    if len(raw) < 13:
        return True
    glob = raw[13 : 13 + (3 << ((raw[10] & 7) + 1))] if raw[10] & 0x80 else b""
    pos = 13 + len(glob)

    def sub_blocks(at: int) -> int:
        while at < len(raw) and raw[at]:
            at += 1 + raw[at]
        return at + 1

    while pos < len(raw):
        kind = raw[pos]
        if kind == 0x3B:
            return False
        if kind == 0x21:
            pos = sub_blocks(pos + 2)
        elif kind == 0x2C and pos + 10 <= len(raw):
            packed = raw[pos + 9]
            pos += 10
            if packed & 0x80:
                size = 3 << ((packed & 7) + 1)
                # Some writers repeat the global table in every frame.
                if raw[pos : pos + size][: len(glob)] != glob[:size] or size > len(glob):
                    return True
                pos += size
            pos = sub_blocks(pos + 1)
        else:
            return True
    return False


def source_order(path: str) -> Optional[List[Color]]:
    """The palette of an indexed GIF, PNG or APNG (one palette for all its
    frames) in its own index order, a transparent index as alpha 0 and a
    PNG's entry alphas as given; None for any other picture."""
    try:
        # Reading the picture itself reports what Pillow finds wrong with it, once.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with Image.open(os.fsencode(path)) as image:
                if image.format not in ("GIF", "PNG") or image.mode != "P":
                    return None
                rgb = image.getpalette() or []
                transparency = image.info.get("transparency")
                gif = image.format == "GIF"
    except (OSError, ValueError, SyntaxError):
        return None
    count = len(rgb) // 3
    if not 1 <= count <= MAX_COLORS:
        return None
    if gif:
        with open(os.fsencode(path), "rb") as f:
            if _gif_local_tables(f.read()):
                return None
    alphas = [255] * count
    if isinstance(transparency, int) and 0 <= transparency < count:
        alphas[transparency] = 0
    elif isinstance(transparency, bytes):
        alphas[: len(transparency[:count])] = list(transparency[:count])
    return [(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], alphas[i]) for i in range(count)]


def still_indices(path: str, order: Sequence[Color], rgba: "np.ndarray") -> Optional["np.ndarray"]:
    """The palette indices of an indexed still, as stored (a colour the
    palette holds twice keeps the index the picture gives it); None when the
    picture is not one, or its indices do not give exactly ``rgba``."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with Image.open(os.fsencode(path)) as image:
                if image.mode != "P" or getattr(image, "n_frames", 1) != 1:
                    return None
                indices = np.array(image, dtype=np.uint8)
    except (OSError, ValueError, SyntaxError):
        return None
    table = np.array(order, dtype=np.uint8)
    if indices.shape != rgba.shape[:2] or int(indices.max(initial=0)) >= len(table):
        return None
    visible = rgba[..., 3] != 0
    return indices if (table[indices][visible] == rgba[visible]).all() else None


def kept_order(
    paths: Sequence[str], images: Sequence["np.ndarray"], max_colors: int = MAX_COLORS
) -> Tuple[Optional[List[Color]], Optional[str]]:
    """The palette of a single indexed source, to keep as it is: (colours,
    None), or (None, why its order is not kept), or (None, None) when the
    source is not one."""
    if len(paths) != 1 or paths[0].lower().endswith(".json"):
        return None, None
    order = source_order(paths[0])
    if order is None:
        return None, None
    if max_colors < len(order):
        return None, f"{max_colors} colours are fewer than the source's {len(order)}-entry palette: its order is not kept"
    entries = np.unique(_keys(np.array(order, dtype=np.uint8)))
    keys, _, _ = _visible_colors(images)
    if not np.isin(keys, entries).all():
        return None, "its frames show colours outside its palette (blended): its order is not kept"
    return order, None
