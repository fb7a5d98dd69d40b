"""Where a sheet's frames go: shelves of a fixed count (the default), or
packed by size (``--sheet-pack``), identical frames stored once
(``--sheet-merge-duplicates``) and a clear border round the sheet
(``--sheet-border``). Pure arithmetic on sizes: no pictures are held here.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable, Dict, Hashable, List, Optional, Sequence, Tuple

Size = Tuple[int, int]
Place = Tuple[int, int]

# Sheet widths tried when packing: enough to find a snug one, few enough
# that thousands of frames pack quickly.
WIDTHS_TRIED = 16
# Up to about this many rectangle placements tried in all: a few frames
# are tried at every width.
WORK = 400_000
# Up to this many frames every order is tried; past it, tallest first only,
# at fewer widths the more frames there are.
FEW = 100


@dataclass
class Layout:
    width: int
    height: int
    places: List[Place]  # each frame's top-left, inside its extrusion; (0, 0) for frames without pixels
    stored: List[int]  # the frames whose pixels are drawn: the first of each set of identical ones


# The orders rectangles are tried in: tallest first, widest first, largest first.
ORDERS: Tuple[Callable[[Size], Tuple[int, int]], ...] = (
    lambda s: (-s[1], -s[0]), lambda s: (-s[0], -s[1]), lambda s: (-s[0] * s[1], -max(s)),
)


def skyline(sizes: Sequence[Size], width: int, by: Callable[[Size], Tuple[int, int]] = ORDERS[0]) -> Tuple[int, List[Place]]:
    """Rectangles placed on a sheet ``width`` wide, in the order ``by`` gives
    (tallest first by default), each at the lowest spot of the skyline it
    fits (the leftmost among equals): returns the height used and each
    rectangle's top-left."""
    # The skyline: (x, y, w) segments, left to right, covering the width.
    line: List[Tuple[int, int, int]] = [(0, 0, width)]
    places: List[Place] = [(0, 0)] * len(sizes)
    order = sorted(range(len(sizes)), key=lambda i: (by(sizes[i]), i))
    height = 0
    for i in order:
        w, h = sizes[i]
        best: Optional[Tuple[int, int, int]] = None  # (y, x, first segment)
        for start in range(len(line)):
            x = line[start][0]
            if x + w > width:
                break
            # The rectangle rests on the highest segment it spans.
            y, reach, k = 0, 0, start
            while reach < w:
                y = max(y, line[k][1])
                reach = line[k][0] + line[k][2] - x
                k += 1
            if best is None or (y, x) < best[:2]:
                best = (y, x, start)
        assert best is not None, "a rectangle wider than the sheet"
        y, x, start = best
        places[i] = (x, y)
        height = max(height, y + h)
        # Segments under the new rectangle are replaced by its top edge.
        kept = [s for s in line if s[0] + s[2] <= x or s[0] >= x + w]
        cut = [s for s in line if not (s[0] + s[2] <= x or s[0] >= x + w)]
        if cut and cut[-1][0] + cut[-1][2] > x + w:
            last = cut[-1]
            kept.append((x + w, last[1], last[0] + last[2] - x - w))
        if cut and cut[0][0] < x:
            first = cut[0]
            kept.append((first[0], first[1], x - first[0]))
        kept.append((x, y + h, w))
        kept.sort()
        # Neighbours at one height are one segment.
        merged: List[Tuple[int, int, int]] = []
        for s in kept:
            if merged and merged[-1][1] == s[1]:
                merged[-1] = (merged[-1][0], s[1], merged[-1][2] + s[2])
            else:
                merged.append(s)
        line = merged
    return height, places


def pack(sizes: Sequence[Size]) -> Tuple[int, int, List[Place]]:
    """The rectangles on the sheet of least area (the squarer of equals)
    among skyline packings at widths from the widest rectangle to about
    twice the square root of their total area, each in the orders of
    ORDERS (a few frames are tried at every width, many at fewer)."""
    if not sizes:
        return 0, 0, []
    widest = max(w for w, _ in sizes)
    area = sum(w * h for w, h in sizes)
    top = max(widest, 2 * math.isqrt(area) + 1, 1)
    few = len(sizes) <= FEW
    tries = max(WIDTHS_TRIED, WORK // len(sizes) ** 2) if few else max(4, WIDTHS_TRIED * FEW * 4 // len(sizes))
    step = max(1, (top - widest) // tries)
    best: Optional[Tuple[Tuple[int, int], int, int, List[Place]]] = None
    for width in list(range(widest, top + 1, step)) + [top]:
        for by in ORDERS if few else ORDERS[:1]:
            height, places = skyline(sizes, width, by)
            used = max(x + w for (x, _), (w, _) in zip(places, sizes))
            key = (used * height, abs(used - height))
            if best is None or key < best[0]:
                best = (key, used, height, places)
    assert best is not None
    return best[1], best[2], best[3]


def shelves(sizes: Sequence[Size], columns: Optional[int]) -> Tuple[int, int, List[Place]]:
    """Rows of ``columns`` rectangles (default: about as many as rows), left to right."""
    count = len(sizes)
    per_row = columns or max(1, math.isqrt(count - 1) + 1 if count else 1)
    places: List[Place] = []
    width = y = 0
    for start in range(0, count, per_row):
        x = tallest = 0
        for w, h in sizes[start : start + per_row]:
            places.append((x, y))
            x += w
            tallest = max(tallest, h)
        width = max(width, x)
        y += tallest
    return width, y, places


def layout(
    sizes: Sequence[Size], keys: Sequence[Hashable] = (), columns: Optional[int] = None, padding: int = 0,
    extrude: int = 0, border: int = 0, packed: bool = False,
) -> Layout:
    """Each frame's place on the sheet. A frame is its size plus ``extrude``
    on every side; ``padding`` clear pixels lie between neighbours and
    ``border`` round the sheet. With ``keys`` (one per frame), frames of one
    key share the first one's place. Frames without pixels take no room."""
    firsts: Dict[Hashable, int] = {}
    owner: List[int] = []
    for i, size in enumerate(sizes):
        key = (keys[i], size) if keys else i
        owner.append(firsts.setdefault(key, i))
    stored = [i for i, (w, h) in enumerate(sizes) if w and h and owner[i] == i]
    # Each stored frame's room: itself, its extrusion, and the padding after it.
    rooms = [(sizes[i][0] + 2 * extrude + padding, sizes[i][1] + 2 * extrude + padding) for i in stored]
    width, height, corners = pack(rooms) if packed else shelves(rooms, columns)
    at = {i: (x + border + extrude, y + border + extrude) for i, (x, y) in zip(stored, corners)}
    places = [at.get(owner[i], (0, 0)) if sizes[i][0] and sizes[i][1] else (0, 0) for i in range(len(sizes))]
    # The padding after the last room on each axis lies outside the sheet.
    inner_w, inner_h = max(width - padding, 0), max(height - padding, 0)
    return Layout(max(inner_w + 2 * border, 1), max(inner_h + 2 * border, 1), places, stored)
