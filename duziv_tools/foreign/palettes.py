"""Palettes from images, and palettes in other programs' formats.

``build_palette`` makes a palette from RGBA pictures: every distinct visible
colour in the order it first appears when they fit, else a quantisation that
keeps alpha, with how far it moved pixels. The rest reads and writes palette
files: this project's ``.pal``, GIMP ``.gpl``, JASC-PAL text, Adobe ``.act``
colour tables, hex lists and PNG swatches, finding a file's format from its
content first and its name second.

Format reading and writing need only the standard library (PNG swatches need
Pillow); ``build_palette`` needs numpy.
"""
from __future__ import annotations

import io
import os
import re
import struct
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Dict, List, Optional, Sequence, Tuple, Type

if TYPE_CHECKING:
    import numpy as np
    from PIL import Image

Color = Tuple[int, int, int, int]

MAX_COLORS = 256


def pillow_errors() -> Tuple[Type[BaseException], ...]:
    """What Pillow raises for a damaged or hostile picture: its decoders and
    plugins meet bad bytes with any of these (a short chunk, an index past a
    table, a tile outside the image, an APNG sequence out of order)."""
    from PIL import Image

    return (
        OSError, EOFError, ValueError, IndexError, KeyError, TypeError, struct.error, SyntaxError,
        ZeroDivisionError, OverflowError, Image.DecompressionBombError,
    )

# name -> what the user reads in messages
FORMAT_NAMES: Dict[str, str] = {
    "pal": "this project's palette",
    "gpl": "a GIMP palette (.gpl)",
    "jasc": "a JASC-PAL palette",
    "act": "an Adobe colour table (.act)",
    "hex": "a hex colour list",
    "png": "a PNG swatch",
}
FORMATS = tuple(FORMAT_NAMES)
EXTENSIONS: Dict[str, str] = {
    ".pal": "pal", ".gpl": "gpl", ".act": "act", ".hex": "hex", ".txt": "hex", ".png": "png",
}
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# A 772-byte table ends with its colour count and transparent index (big-endian);
# 0xFFFF as the index means none.
ACT_COLORS = 256 * 3
ACT_NO_TRANSPARENT = 0xFFFF


class PaletteError(Exception):
    """A palette file that cannot be read as the format it is taken for."""


# ---------------------------------------------------------------- building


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
    import numpy as np

    flat = np.ascontiguousarray(pixels, dtype=np.uint8).reshape(-1, 4)
    return flat.view(">u4").reshape(pixels.shape[:-1]).astype(np.uint32)


# Pixels counted at a time: the sorting costs about 30 bytes a pixel, so a
# slice holds tens of megabytes whatever the picture's size.
SLICE = 1 << 20
# Bytes each distinct colour costs while a palette is built from them: its
# key, count and first place, its channels, and the nearest-entry search.
PER_COLOR = 100


def _unkey(keys: "np.ndarray") -> "np.ndarray":
    import numpy as np

    return np.stack([(keys >> s) & 255 for s in (24, 16, 8, 0)], axis=-1).astype(np.int64)


def _visible_colors(images: Sequence["np.ndarray"]) -> Tuple["np.ndarray", "np.ndarray", "np.ndarray"]:
    """Distinct visible colours as keys in first-appearance order, with their
    pixel counts and first positions (a running pixel number over all images)."""
    import numpy as np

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
            unique, first, counts = np.unique(_keys(part[where]), return_index=True, return_counts=True)
            all_keys.append(unique)
            all_counts.append(counts)
            all_first.append(where[first].astype(np.int64) + base + start)
        base += len(flat)
    from duziv_tools.loading.budget import charge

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
    import numpy as np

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
    import numpy as np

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
    import numpy as np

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
    import numpy as np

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
    import numpy as np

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
    import warnings

    from PIL import Image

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
    import warnings

    import numpy as np
    from PIL import Image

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
    import numpy as np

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


# ---------------------------------------------------------------- formats


@dataclass
class PaletteFile:
    colors: List[Color]
    format: str  # a key of FORMAT_NAMES
    notes: List[str] = field(default_factory=list)  # what reading had to assume


def is_project_palette(raw: bytes) -> bool:
    """This project's palette by content: its first word, read as the colour
    count, gives exactly the file's size. (A 191- or 192-colour palette is
    768 or 772 bytes, the sizes of an Adobe table; this rule wins.)"""
    if len(raw) < 8:
        return False
    count = struct.unpack_from("<H", raw)[0]
    return bool(1 <= count <= MAX_COLORS and len(raw) == 4 + 4 * count)


def _text(raw: bytes) -> Optional[str]:
    if b"\0" in raw[:4096]:
        return None
    try:
        return raw.decode("utf-8-sig")
    except UnicodeDecodeError:
        return None


HEX_LINE = re.compile(r"^(?:#|0x)?([0-9a-fA-F]{6}|[0-9a-fA-F]{8})$")


def _hex_lines(text: str) -> List[str]:
    """The colour lines of a hex list: blank lines and ``;`` or ``//``
    comments aside."""
    lines = []
    for line in text.splitlines():
        line = line.split(";", 1)[0].split("//", 1)[0].strip()
        if line:
            lines.append(line)
    return lines


def sniff(raw: bytes, name: str = "") -> Optional[str]:
    """The format of a palette file: from its content, then its extension;
    None when neither says."""
    if raw.startswith(PNG_SIGNATURE):
        return "png"
    text = _text(raw)
    first = text.lstrip().split("\n", 1)[0].strip() if text is not None else ""
    if first == "GIMP Palette":
        return "gpl"
    if first == "JASC-PAL":
        return "jasc"
    if is_project_palette(raw):
        return "pal"
    if len(raw) in (ACT_COLORS, ACT_COLORS + 4):
        return "act"
    if text is not None:
        lines = _hex_lines(text)
        if lines and all(HEX_LINE.match(line) for line in lines):
            return "hex"
    return EXTENSIONS.get(os.path.splitext(name)[1].lower())


def _byte(text: str, what: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise PaletteError(f"{what}: {text!r} is not a number") from None
    if not 0 <= value <= 255:
        raise PaletteError(f"{what}: {value} is outside 0..255")
    return value


def _read_pal(raw: bytes) -> PaletteFile:
    if len(raw) < 4:
        raise PaletteError(f"{len(raw)} bytes: too short for a colour count")
    count = struct.unpack_from("<H", raw)[0]
    if not 1 <= count <= MAX_COLORS:
        raise PaletteError(f"invalid colour count: {count}")
    records = raw[4 : 4 + 4 * count]
    if len(records) < 4 * count:
        raise PaletteError(f"holds {len(records) // 4} of its {count} colours")
    notes = [] if len(raw) == 4 + 4 * count else [f"{len(raw) - 4 - 4 * count} bytes after the last colour ignored"]
    colors = [tuple(records[i : i + 4]) for i in range(0, len(records), 4)]
    return PaletteFile(colors, "pal", notes)  # type: ignore[arg-type]


def _read_gpl(text: str) -> PaletteFile:
    lines = text.splitlines()
    colors: List[Color] = []
    for number, line in enumerate(lines[1:], 2):
        stripped = line.strip()
        if not stripped or stripped.startswith("#") or re.match(r"^(Name|Columns)\s*:", stripped):
            continue
        parts = stripped.split()
        if len(parts) < 3:
            raise PaletteError(f"line {number}: a colour is R G B [name]")
        r, g, b = (_byte(p, f"line {number}") for p in parts[:3])
        colors.append((r, g, b, 255))
    return PaletteFile(colors, "gpl")


def _read_jasc(text: str) -> PaletteFile:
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
        r, g, b = (_byte(p, f"line {number}") for p in parts)
        colors.append((r, g, b, 255))
    return PaletteFile(colors, "jasc")


def _read_act(raw: bytes) -> PaletteFile:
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


def _read_hex(text: str) -> PaletteFile:
    colors: List[Color] = []
    for line in _hex_lines(text):
        match = HEX_LINE.match(line)
        if not match:
            raise PaletteError(f"{line!r} is not RRGGBB or RRGGBBAA")
        digits = match.group(1)
        value = bytes.fromhex(digits if len(digits) == 8 else digits + "ff")
        colors.append((value[0], value[1], value[2], value[3]))
    return PaletteFile(colors, "hex")


def _read_png(raw: bytes) -> PaletteFile:
    from PIL import Image, UnidentifiedImageError

    try:
        with Image.open(io.BytesIO(raw)) as image:
            if image.width * image.height > MAX_COLORS:
                raise PaletteError(
                    f"{image.width}x{image.height} pixels; a swatch holds one pixel per colour, at most {MAX_COLORS}"
                )
            pixels = image.convert("RGBA").tobytes()
    except UnidentifiedImageError:
        raise PaletteError("not a PNG Pillow can read") from None
    except pillow_errors() as e:
        detail = str(e).strip() or type(e).__name__
        raise PaletteError(f"not a PNG Pillow can read: {detail}") from None
    return PaletteFile([tuple(pixels[i : i + 4]) for i in range(0, len(pixels), 4)], "png")  # type: ignore[misc]


def parse_palette(raw: bytes, fmt: str) -> PaletteFile:
    """Colours of a palette file known to be ``fmt``; PaletteError when it is not."""
    if fmt == "pal":
        result = _read_pal(raw)
    elif fmt == "act":
        result = _read_act(raw)
    elif fmt == "png":
        result = _read_png(raw)
    else:
        text = _text(raw)
        if text is None:
            raise PaletteError("not text")
        result = {"gpl": _read_gpl, "jasc": _read_jasc, "hex": _read_hex}[fmt](text)
    if not 1 <= len(result.colors) <= MAX_COLORS:
        raise PaletteError(f"holds {len(result.colors)} colours; a palette holds 1 to {MAX_COLORS}")
    return result


# The largest palette file read: 256 colours take a few KiB in any format,
# so a file above this is refused rather than read in part (where a long
# comment would hide every colour after it) or read whole at any size.
MAX_PALETTE_FILE = 16 << 20


def read_palette_bytes(path: str) -> bytes:
    """Every byte of a palette file; PaletteError for a folder, anything
    that is not a regular file (without waiting on a FIFO), or a file above
    MAX_PALETTE_FILE. OSError when it cannot be opened or read."""
    import stat

    fd = os.open(os.fsencode(path), os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise PaletteError("is a directory")
        if not stat.S_ISREG(st.st_mode):
            raise PaletteError("not a regular file")
        too_big = PaletteError(f"{st.st_size} bytes; a palette file is read up to {MAX_PALETTE_FILE >> 20} MiB")
        if st.st_size > MAX_PALETTE_FILE:
            raise too_big
        chunks: List[bytes] = []
        size = 0
        while True:
            chunk = os.read(fd, min(1 << 20, MAX_PALETTE_FILE + 1 - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
            if size > MAX_PALETTE_FILE:  # grew while it was read
                raise too_big
    finally:
        os.close(fd)
    return b"".join(chunks)


def read_palette(path: str, fmt: Optional[str] = None) -> PaletteFile:
    """A palette file of any known format (``fmt`` overrides the sniffing)."""
    raw = read_palette_bytes(path)
    if fmt is None:
        fmt = sniff(raw, os.fsdecode(path))
        if fmt is None:
            raise PaletteError("not a palette in any format this reads (" + ", ".join(FORMATS) + ")")
    return parse_palette(raw, fmt)


def foreign_palette(path: str) -> Optional[str]:
    """When ``path`` holds another program's palette, a one-line reason to
    refuse it where this project's palette is expected; else None (missing
    or unreadable files are left to whoever loads them)."""
    try:
        # Without blocking: a FIFO given as the palette is refused elsewhere.
        raw = read_palette_bytes(path)
    except (OSError, PaletteError):
        return None
    fmt = sniff(raw, "")
    if fmt is None or fmt == "pal":
        return None
    from duziv_tools.disk.writing import shown

    return (
        f"--palette {shown(path)} is {FORMAT_NAMES[fmt]}, not this project's palette; "
        f"convert it first: oxa palette convert {shown(path)} -o NEW.pal"
    )


# ---------------------------------------------------------------- writing


def output_format(name: str, to: Optional[str]) -> str:
    """The format to write: ``to`` when given, else the name's extension
    (``.pal`` is this project's palette)."""
    if to is not None:
        return to
    ext = os.path.splitext(name)[1].lower()
    if ext not in EXTENSIONS:
        raise PaletteError(f"cannot tell a format from {ext or 'no extension'!r}; give --to " + "|".join(FORMATS))
    return EXTENSIONS[ext]


def lost_alpha(colors: Sequence[Color], fmt: str) -> Optional[str]:
    """One line about the alpha ``fmt`` cannot carry, or None."""
    if fmt in ("pal", "hex", "png"):
        return None
    if fmt == "act":
        clear = [i for i, c in enumerate(colors) if c[3] == 0]
        partial = [i for i, c in enumerate(colors) if 0 < c[3] < 255]
        parts = []
        if len(clear) > 1:
            parts.append(f"{len(clear)} colours have alpha 0 and the table marks one (index {clear[0]})")
        if partial:
            parts.append(f"{len(partial)} colours with alpha between 1 and 254 are written opaque (first: index {partial[0]})")
        return "; ".join(parts) or None
    shaded = [i for i, c in enumerate(colors) if c[3] != 255]
    if shaded:
        return (
            f"{FORMAT_NAMES[fmt]} has no alpha: {len(shaded)} colours with alpha below 255 "
            f"are written opaque (first: index {shaded[0]})"
        )
    return None


def encode(colors: Sequence[Color], fmt: str, name: str = "oxa") -> bytes:
    """A palette file of ``fmt`` holding ``colors`` (1 to 256)."""
    if not 1 <= len(colors) <= MAX_COLORS:
        raise PaletteError(f"a palette holds 1 to {MAX_COLORS} colours, not {len(colors)}")
    if fmt == "pal":
        out = bytearray(struct.pack("<HH", len(colors), 0))
        for c in colors:
            out += bytes(c)
        return bytes(out)
    if fmt == "gpl":
        # The name is one line of UTF-8 text: a newline in it would start a
        # colour line, a byte that is not UTF-8 would not encode.
        from duziv_tools.disk.writing import shown

        lines = ["GIMP Palette", f"Name: {shown(name)}", "Columns: 16", "#"]
        lines += [f"{r:3d} {g:3d} {b:3d}\t#{r:02x}{g:02x}{b:02x}" for r, g, b, _ in colors]
        return ("\n".join(lines) + "\n").encode("utf-8")
    if fmt == "jasc":
        lines = ["JASC-PAL", "0100", str(len(colors))] + [f"{r} {g} {b}" for r, g, b, _ in colors]
        return ("\r\n".join(lines) + "\r\n").encode("ascii")
    if fmt == "act":
        table = bytearray(ACT_COLORS)
        for i, (r, g, b, _) in enumerate(colors):
            table[3 * i : 3 * i + 3] = bytes((r, g, b))
        clear = [i for i, c in enumerate(colors) if c[3] == 0]
        if len(colors) == MAX_COLORS and not clear:
            return bytes(table)
        return bytes(table) + struct.pack(">HH", len(colors), clear[0] if clear else ACT_NO_TRANSPARENT)
    if fmt == "hex":
        alpha = any(c[3] != 255 for c in colors)
        return "".join(
            ("{:02x}{:02x}{:02x}{:02x}\n" if alpha else "{:02x}{:02x}{:02x}\n").format(*c) for c in colors
        ).encode("ascii")
    if fmt == "png":
        from PIL import Image

        buffer = io.BytesIO()
        Image.frombytes("RGBA", (len(colors), 1), b"".join(bytes(c) for c in colors)).save(buffer, format="PNG")
        return buffer.getvalue()
    raise PaletteError(f"no format {fmt!r}; the formats are " + ", ".join(FORMATS))


def trailing_repeats(colors: Sequence[Color]) -> int:
    """How many entries at the end repeat the last colour (the last included)."""
    count = 0
    for c in reversed(colors):
        if c != colors[-1]:
            break
        count += 1
    return count


def show_lines(colors: Sequence[Color]) -> List[str]:
    """Index, RGBA and hex per colour; the run of one colour that ends the
    palette (the fill a load adds, say) is one line with its count."""
    repeats = trailing_repeats(colors) if colors else 0
    listed = len(colors) - repeats + 1 if repeats > 1 else len(colors)
    lines = []
    for i, (r, g, b, a) in enumerate(colors[:listed]):
        index = f"{i:3d}" if i < listed - 1 or repeats <= 1 else f"{i}..{len(colors) - 1}"
        line = f"{index:>8}  {r:3d} {g:3d} {b:3d} {a:3d}  #{r:02x}{g:02x}{b:02x}{a:02x}"
        if i == listed - 1 and repeats > 1:
            line += f"  x{repeats}"
        lines.append(line)
    return lines


def swatch_picture(colors: Sequence[Color], cell: int = 16, columns: int = 16) -> "Image.Image":
    """A picture of the palette for eyes: ``cell``-pixel squares, ``columns``
    to a row, in index order, alpha kept."""
    from PIL import Image

    rows = (len(colors) + columns - 1) // columns
    picture = Image.new("RGBA", (columns * cell, max(1, rows) * cell), (0, 0, 0, 0))
    for i, c in enumerate(colors):
        x, y = (i % columns) * cell, (i // columns) * cell
        picture.paste(tuple(c), (x, y, x + cell, y + cell))
    return picture
