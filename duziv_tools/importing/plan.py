"""RGBA images back into an animation (``oxa import``). Needs Pillow and numpy."""
from __future__ import annotations

import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, List, Optional, Sequence, Set, Tuple, Union

import duziv
import numpy as np
from PIL import Image

from duziv_tools.loading.animation import encode_plans
from duziv_tools.encode import FramePlan, encode_palette, palette_location
from duziv_tools.loading.budget import charge, holding
from duziv_tools.disk.writing import reaches_stdout, write_bytes
from duziv_tools.pictures.registry import MAX_PIXELS
from duziv_tools.failure import Failure

if TYPE_CHECKING:
    from duziv_tools.foreign.grids import Grid
    from duziv_tools.importing.reading import Source, SourceFrame

AUTO = "auto"  # --palette auto: built from the images


class PlanError(Exception):
    """Options that do not fit the frames the inputs hold (a usage error)."""


@dataclass
class ImportPlan:
    images: List[str]
    palette: str  # a palette file, or AUTO
    out: Path
    nearest: bool = False
    # empty: each frame cut to its visible box; one: all frames; else one per input
    offsets: Sequence[Tuple[int, int]] = ()
    background: bool = False
    shadows: Set[int] = field(default_factory=set)
    speed: Optional[int] = None  # None: from the inputs' durations (or 0)
    project: Optional[Path] = None
    ms_per_speed: float = 1.0  # durations to a speed: ms / this
    max_pixels: int = MAX_PIXELS  # images above this many pixels are refused before decoding
    palette_out: Optional[Path] = None  # with --palette auto; None: pal/NAME.pal beside the output
    notes: bool = True  # write what the sources said beside the output (not for a stream)
    colors: Optional[int] = None  # with AUTO: at most this many colours
    dither: str = "none"  # with AUTO: how pixels map to a reduced palette (none, floyd-steinberg)
    grid: Optional["Grid"] = None  # --grid: every input a picture cut into cells


@dataclass
class Imported:
    frames: int
    location: str
    moved: int  # pixels that took the nearest colour
    worst: float  # largest RGBA distance such a pixel moved
    speed: int = 0
    palette_written: Optional[Path] = None  # with --palette auto
    colors: int = 0  # entries of that palette
    notes: List[str] = field(default_factory=list)
    notes_written: Optional[str] = None  # the notes file, when one was written


def palette_colors(path: str) -> np.ndarray:
    """The palette's colours as a (count, 4) array, loaded by the module (so
    filled to 256 entries exactly as a load of the animation will see them)."""
    palette = duziv.PalF()
    if os.path.isdir(path):
        raise Failure("is a directory", path)
    status = palette.load(os.fsencode(path))
    if status == -1:
        raise Failure("cannot open the palette (see the ERROR line above)", path)
    if status != 1:
        raise Failure("not a palette: its colour count is not 1 to 256", path)
    return np.array([(c.r, c.g, c.b, c.a) for c in palette.colors()], dtype=np.uint8)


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
        from duziv_tools.foreign.palettes import nearest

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


# Bytes a pixel: a plan's indices, and what planning one frame holds beside
# its RGBA (the painted mask, the indices, the painted pixels' copy).
PLANNED, PLANNING = 2, 8
# The native encoder's records and the file's bytes (a byte a painted pixel
# each, at most), and the one frame's index and painted planes it reads.
ENCODED, ENCODING = 2, 2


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


def auto_palette_path(out: Path) -> Path:
    """Where ``--palette auto`` writes: pal/NAME.pal beside the output."""
    return out.parent / "pal" / f"{out.stem}.pal"


def _frames(plan: ImportPlan) -> Tuple[List[Tuple[str, "SourceFrame"]], Optional[int], List[int], List["Source"]]:
    """Every input's frames with the input they came from; a speed an atlas
    stores; the durations the inputs give; and the sources themselves."""
    from duziv_tools.importing.sources import read_source

    sources: List[Source] = []
    frames: List[Tuple[str, SourceFrame]] = []
    stored: Optional[int] = None
    durations: List[int] = []
    if len(plan.offsets) not in (0, 1, len(plan.images)):
        raise PlanError(f"give --offset once, or once per image ({len(plan.images)}), not {len(plan.offsets)} times")
    for number, path in enumerate(plan.images):
        if plan.grid is not None:
            from duziv_tools.foreign.grids import read_grid

            source = read_grid(path, plan.grid)
        else:
            source = read_source(path)
        sources.append(source)
        if source.speed is not None and stored is None:
            stored = source.speed
        for frame in source.frames:
            if plan.offsets:
                frame.offset = plan.offsets[0 if len(plan.offsets) == 1 else number]
            if frame.duration is not None:
                durations.append(frame.duration)
            frames.append((path, frame))
    return frames, stored, durations, sources


def build(plan: ImportPlan) -> Imported:
    """Read every input's frames, match their colours, and write the
    animation (and with ``--palette auto`` its palette); nothing is written
    when any input or the palette fails."""
    from duziv_tools.importing.reading import reading

    with reading(plan.max_pixels):
        return _build(plan)


def _build(plan: ImportPlan) -> Imported:
    from duziv_tools.foreign.palettes import MAX_COLORS, BuiltPalette, build_palette, foreign_palette
    from duziv_tools.importing.sources import collapse_durations
    from duziv_tools.importing.reading import HELD, current
    from duziv_tools.loading.load import BACKGROUND, SHADOW

    frames, stored_speed, durations, sources_read = _frames(plan)
    count = len(frames)
    wrong = [n for n in sorted(plan.shadows) if not 0 <= n < count]
    if wrong:
        raise PlanError(f"--shadow {wrong[0]}: frames are counted 0..{count - 1}")
    misplaced = [i for i, (_, f) in enumerate(frames) if f.kind == BACKGROUND and i != 0]
    if misplaced:
        raise Failure(f"frame {misplaced[0]} is a background frame; only the first frame can be", frames[misplaced[0]][0])
    shadows = set(plan.shadows) | {i for i, (_, f) in enumerate(frames) if f.kind == SHADOW}
    background = plan.background or (bool(frames) and frames[0][1].kind == BACKGROUND)
    notes: List[str] = []
    kept = None
    if plan.notes:
        from duziv_tools.loading.notes import from_sources

        kept, said = from_sources(sources_read, count, plan.offsets)
        notes += said

    out = plan.out
    written: Optional[Path] = None
    palette_bytes = b""
    order = None
    if plan.palette == AUTO:
        from duziv_tools.foreign.palettes import kept_order

        painted = [f.rgba for i, (_, f) in enumerate(frames) if i not in shadows]
        with holding(HELD * current().decoded):
            order, why = kept_order(plan.images, painted, plan.colors or MAX_COLORS)
            if why is not None:
                notes.append(why)
            built = BuiltPalette(order) if order is not None else build_palette(painted, plan.colors or MAX_COLORS)
        colors = built.colors or [(0, 0, 0, 255)]
        if not built.colors:
            notes.append("no visible pixels; the palette holds one colour, opaque black")
        elif order is not None:
            notes.append(f"the source's palette of {len(colors)} colours kept in its order")
        elif not built.exact:
            notes.append(f"{built.distinct} colours quantised to {len(colors)}")
        matcher = ColorMatcher(np.array(colors, dtype=np.uint8), nearest=True)
        written = plan.palette_out if plan.palette_out is not None else auto_palette_path(out)
        palette_path = os.fspath(written)
        palette_bytes = encode_palette(colors)
    else:
        foreign = foreign_palette(plan.palette)
        if foreign is not None:
            raise Failure(foreign)
        matcher = ColorMatcher(palette_colors(plan.palette), plan.nearest)
        palette_path = plan.palette
    plans: List[FramePlan] = []
    planned = largest = 0
    for index, (path, frame) in enumerate(frames):
        # A plan holds two bytes a pixel; the frame's RGBA is let go once it is planned.
        pixels = frame.rgba.shape[0] * frame.rgba.shape[1]
        dithering = plan.dither == FLOYD_STEINBERG and index not in shadows
        charge(
            PLANNED * planned + HELD * max(0, current().decoded - planned) + PLANNING * pixels
            + (DITHERING * pixels if dithering else 0)
        )
        rgba = frame.rgba
        if dithering:
            rgba = dithered(rgba, matcher.palette.astype(np.uint8), matcher)
        chosen: Optional[Union[ColorMatcher, KnownIndices]] = None if index in shadows else matcher
        if chosen is not None and order is not None and count == 1:
            from duziv_tools.foreign.palettes import still_indices

            known = still_indices(path, order, rgba)
            if known is not None:
                chosen = KnownIndices(known, rgba)
        plans.append(frame_plan(rgba, chosen, frame.offset, path))
        frame.rgba = np.zeros((0, 0, 4), np.uint8)
        planned += pixels
        largest = max(largest, pixels)

    if plan.speed is not None:
        speed = plan.speed
    elif stored_speed is not None:
        speed = stored_speed
    elif durations:
        timing = collapse_durations(durations, plan.ms_per_speed)
        speed = min(timing.speed, 0xFFFFFFFF)
        if timing.note:
            kept_each = kept is not None and kept.durations_ms is not None and not reaches_stdout(out)
            notes.append(timing.note + ("; the notes keep each frame's" if kept_each else ""))
    else:
        speed = 0

    project = plan.project if plan.project is not None else (out.parent if str(out.parent) else Path("."))
    location = palette_location(palette_path, os.fspath(project))
    charge((PLANNED + ENCODED) * planned + ENCODING * largest)
    try:
        data = encode_plans(plans, location=location, speed=speed, background=background)
    except ValueError as e:
        raise Failure(str(e)) from None
    if out.parent and not out.parent.is_dir():
        out.parent.mkdir(parents=True, exist_ok=True)
    if written is not None:
        written.parent.mkdir(parents=True, exist_ok=True)
        write_bytes(written, palette_bytes)
    write_bytes(out, data)
    notes_written = None
    if kept is not None and kept.said and reaches_stdout(out):
        # A stream has no name to put notes beside.
        notes.append("a stream: the notes the sources give are not written")
    elif kept is not None and kept.said:
        from duziv_tools.loading.notes import write as write_notes

        # After the animation: notes never name bytes that are not there.
        notes_written = write_notes(out, kept, data)
    return Imported(
        len(plans), location, matcher.moved, matcher.worst, speed, written,
        len(palette_bytes) // 4 - 1 if written is not None else 0, notes, notes_written,
    )
