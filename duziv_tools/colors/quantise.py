"""A palette made from RGBA pictures: every distinct visible colour in the
order it first appears when they fit, else a quantisation that keeps
alpha, with how far it moved pixels; and the nearest entry of a palette
for each colour. Needs numpy."""
from __future__ import annotations

from dataclasses import dataclass
from typing import List, Sequence, Tuple

import numpy as np

from duziv_tools.foreign.palette_file import MAX_COLORS, Color
from duziv_tools.loading.budget import charge


@dataclass
class BuiltPalette:
    colors: List[Color]
    moved_pixels: int = 0  # visible pixels whose colour is not an entry
    max_distance: float = 0.0  # the largest RGBA distance one of them moved
    distinct: int = 0  # distinct visible colours in the pictures
    visible_pixels: int = 0

    @property
    def exact(self) -> bool:
        return self.moved_pixels == 0


def _keys(pixels: "np.ndarray") -> "np.ndarray":
    """R << 24 | G << 16 | B << 8 | A of each pixel: its four bytes read as
    one big-endian word, four bytes a pixel rather than sixteen."""
    flat = np.ascontiguousarray(pixels, dtype=np.uint8).reshape(-1, 4)
    return flat.view(">u4").reshape(pixels.shape[:-1]).astype(np.uint32)


# Pixels counted at a time: the sorting costs about 30 bytes a pixel, so a
# slice holds tens of megabytes whatever the picture's size.
SLICE = 1 << 20


# Bytes each distinct colour costs while a palette is built from them: its
# key, count and first place, its channels, and the nearest-entry search.
PER_COLOR = 100


def _unkey(keys: "np.ndarray") -> "np.ndarray":
    return np.stack([(keys >> s) & 255 for s in (24, 16, 8, 0)], axis=-1).astype(np.int64)


def _distinct_in_order(keys: "np.ndarray") -> Tuple["np.ndarray", "np.ndarray", "np.ndarray"]:
    """``np.unique(keys, return_index=True, return_counts=True)``, sorting
    only the first key of each run of equal ones: pictures repeat a colour
    along a row, so there are far fewer runs than pixels. A run's first key
    is its earliest, so the earliest run of a key gives its first place."""
    if len(keys) == 0:
        nothing = np.zeros(0, dtype=np.int64)
        return keys, nothing, nothing
    heads = np.flatnonzero(np.concatenate(([True], keys[1:] != keys[:-1])))
    lengths = np.diff(np.append(heads, len(keys)))
    unique, first_head, inverse = np.unique(keys[heads], return_index=True, return_inverse=True)
    counts = np.bincount(inverse.reshape(-1), weights=lengths, minlength=len(unique)).astype(np.int64)
    return unique, heads[first_head], counts


def _visible_colors(images: Sequence["np.ndarray"]) -> Tuple["np.ndarray", "np.ndarray", "np.ndarray"]:
    """Distinct visible colours as keys in first-appearance order, with their
    pixel counts and first positions (a running pixel number over all images)."""
    all_keys: List[np.ndarray] = []
    all_counts: List[np.ndarray] = []
    all_first: List[np.ndarray] = []
    base = 0
    for image in images:
        if image.ndim != 3 or image.shape[2] != 4 or image.dtype != np.uint8:
            raise ValueError(f"an RGBA picture is a (height, width, 4) uint8 array, not {image.shape} {image.dtype}")
        flat = image.reshape(-1, 4)
        for start in range(0, len(flat), SLICE):
            part = flat[start : start + SLICE]
            where = np.flatnonzero(part[:, 3] != 0)
            unique, first, counts = _distinct_in_order(_keys(part[where]))
            all_keys.append(unique)
            all_counts.append(counts)
            all_first.append(where[first].astype(np.int64) + base + start)
        base += len(flat)

    charge(PER_COLOR * sum(len(k) for k in all_keys))
    if not all_keys:
        empty = np.zeros(0, dtype=np.int64)
        return empty.astype(np.uint32), empty, empty
    keys = np.concatenate(all_keys)
    counts = np.concatenate(all_counts)
    first = np.concatenate(all_first)
    unique, inverse = np.unique(keys, return_inverse=True)
    total = np.zeros(len(unique), dtype=np.int64)
    np.add.at(total, inverse, counts)
    earliest = np.full(len(unique), np.iinfo(np.int64).max, dtype=np.int64)
    np.minimum.at(earliest, inverse, first)
    order = np.argsort(earliest, kind="stable")
    return unique[order], total[order], earliest[order]


def nearest(colors: "np.ndarray", palette: "np.ndarray") -> Tuple["np.ndarray", "np.ndarray"]:
    """Index of the nearest palette entry by RGBA distance (the lowest among
    equals, as ``oxa import --nearest`` picks) and the squared distance, for
    an (n, 4) array of colours; in slices, so memory stays small."""
    c = colors.astype(np.float64)
    pal = palette.astype(np.float64)
    # |c - p|^2 = |c|^2 - 2 c.p + |p|^2, exact in float64 for byte channels.
    pal_sq = (pal * pal).sum(axis=1)
    best = np.zeros(len(c), dtype=np.int64)
    dist = np.zeros(len(c), dtype=np.int64)
    step = 1 << 15
    for start in range(0, len(c), step):
        part = c[start : start + step]
        d = (part * part).sum(axis=1)[:, None] - 2.0 * part @ pal.T + pal_sq[None, :]
        pick = d.argmin(axis=1)
        best[start : start + step] = pick
        dist[start : start + step] = np.rint(d[np.arange(len(part)), pick]).astype(np.int64)
    return best, dist


def _median_cut(colors: "np.ndarray", weights: "np.ndarray", boxes: int) -> List["np.ndarray"]:
    """Split the weighted colours into ``boxes`` groups: always the group with
    the widest weighted channel spread, cut at its weighted median."""
    def measured(g: "np.ndarray") -> Tuple[float, int, "np.ndarray"]:
        if len(g) < 2:
            return 0.0, 0, g
        spread = colors[g].max(axis=0) - colors[g].min(axis=0)
        channel = int(spread.argmax())
        return float(spread[channel]) * float(np.sqrt(weights[g].sum())), channel, g

    groups = [measured(np.arange(len(colors)))]
    while len(groups) < boxes:
        best = max(range(len(groups)), key=lambda i: groups[i][0])
        score, channel, g = groups[best]
        if score <= 0:
            break
        groups.pop(best)
        g = g[np.argsort(colors[g, channel], kind="stable")]
        cumulative = np.cumsum(weights[g])
        cut = int(np.searchsorted(cumulative, cumulative[-1] / 2.0)) + 1
        cut = min(max(cut, 1), len(g) - 1)
        groups += [measured(g[:cut]), measured(g[cut:])]
    return [g for _, _, g in groups]


MERGE_LIMIT = 2048  # up to this many distinct colours, merge pairs; above, cut boxes


def _merge(colors: "np.ndarray", weights: "np.ndarray", count: int) -> "np.ndarray":
    """``count`` entries by merging, again and again, the two groups whose
    merge costs least: the lighter group's pixel count times its squared
    distance to the heavier one, whose colour the merged group keeps. Every
    entry is a colour of the pictures, so most pixels stay exact."""
    n = len(colors)
    centre = colors.astype(np.float64)
    w = weights.astype(np.float64)
    alive = np.ones(n, dtype=bool)

    def costs(i: int) -> "np.ndarray":
        d: np.ndarray = ((centre - centre[i]) ** 2).sum(axis=1) * np.minimum(w, w[i])
        d[i] = np.inf
        d[~alive] = np.inf
        return d

    table = np.stack([costs(i) for i in range(n)])
    best = table.argmin(axis=1)
    low = table[np.arange(n), best]
    for _ in range(n - count):
        a = int(low.argmin())
        b = int(best[a])
        if w[b] > w[a]:
            centre[a] = centre[b]  # the heavier group's colour stays exact
        w[a] += w[b]
        alive[b] = False
        low[b] = np.inf
        table[b, :] = np.inf
        table[:, b] = np.inf
        row = costs(a)
        table[a, :] = row
        table[:, a] = row
        best[a] = int(row.argmin())
        low[a] = row[best[a]]
        # Rows whose nearest was a or b look again; the others may now prefer a.
        stale = np.flatnonzero(alive & ((best == a) | (best == b)))
        for i in stale.tolist():
            if i != a:
                best[i] = int(table[i].argmin())
                low[i] = table[i, best[i]]
        closer = alive & (row < low)
        closer[a] = False
        best[closer] = a
        low[closer] = row[closer]
    return centre[alive]


def _quantise(colors: "np.ndarray", weights: "np.ndarray", count: int) -> "np.ndarray":
    """``count`` entries for the weighted colours: median cut, then a few
    rounds of moving each entry to the mean of the colours nearest it."""
    w = weights.astype(np.float64)
    if len(colors) <= MERGE_LIMIT:
        # No refining after merging: it would move the entries kept exact.
        entries = np.clip(np.rint(_merge(colors, weights, count)), 0, 255).astype(np.int64)
        entries[:, 3] = np.maximum(entries[:, 3], 1)
        return np.unique(entries, axis=0)
    else:
        groups = _median_cut(colors, weights, count)
        centres = np.array([(colors[g] * w[g, None]).sum(axis=0) / w[g].sum() for g in groups])
    for _ in range(6):
        entries = np.clip(np.rint(centres), 0, 255).astype(np.int64)
        # Alpha 0 would drop pixels that were visible; the mean of visible
        # alphas is never below 1 but rounding keeps that explicit.
        entries[:, 3] = np.maximum(entries[:, 3], 1)
        owner, _ = nearest(colors, entries)
        total = np.bincount(owner, weights=w, minlength=len(entries))
        sums = np.stack([np.bincount(owner, weights=w * colors[:, c], minlength=len(entries)) for c in range(4)], axis=1)
        used = total > 0
        moved = centres.copy()
        moved[used] = sums[used] / total[used, None]
        if np.allclose(moved, centres):
            break
        centres = moved
    entries = np.clip(np.rint(centres), 0, 255).astype(np.int64)
    entries[:, 3] = np.maximum(entries[:, 3], 1)
    return np.unique(entries, axis=0)


def _tuples(colors: "np.ndarray") -> List[Color]:
    return [(int(r), int(g), int(b), int(a)) for r, g, b, a in colors.tolist()]


def build_palette(images: Sequence["np.ndarray"], max_colors: int = MAX_COLORS) -> BuiltPalette:
    """A palette for RGBA pictures ((height, width, 4) uint8 arrays).

    Pixels with alpha 0 need no entry. When the distinct visible colours are
    at most ``max_colors``, they are the palette, in the order they first
    appear (image by image, row by row). Otherwise a quantisation in RGBA
    space picks ``max_colors`` entries (merging the cheapest pairs up to
    MERGE_LIMIT distinct colours, else a weighted median cut refined by moving
    each entry to the mean of its colours), ordered by where their first
    pixel appears; ``moved_pixels`` and ``max_distance`` say how far the
    nearest-entry mapping moved the pixels. No pictures, or none with a
    visible pixel, give no colours.
    """
    if not 1 <= max_colors <= MAX_COLORS:
        raise ValueError(f"a palette holds 1 to {MAX_COLORS} colours, not {max_colors}")
    keys, counts, first = _visible_colors(images)
    visible = int(counts.sum())
    colors = _unkey(keys)
    if len(keys) <= max_colors:
        return BuiltPalette(_tuples(colors), 0, 0.0, len(keys), visible)
    entries = _quantise(colors, counts, max_colors)
    owner, dist = nearest(colors, entries)
    # First appearance of each entry: the earliest colour it serves.
    order = sorted(range(len(entries)), key=lambda e: int(first[owner == e].min()) if (owner == e).any() else 1 << 62)
    entries = entries[order]
    owner, dist = nearest(colors, entries)
    moved = dist > 0
    return BuiltPalette(
        _tuples(entries),
        moved_pixels=int(counts[moved].sum()),
        max_distance=float(np.sqrt(dist.max())) if len(dist) else 0.0,
        distinct=len(keys),
        visible_pixels=visible,
    )
