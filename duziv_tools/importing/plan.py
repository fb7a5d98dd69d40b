"""RGBA images back into an animation (``oxa import``). Needs Pillow and numpy."""
from __future__ import annotations

import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional, Sequence, Set, Tuple, Union

import duziv
import numpy as np

from duziv_tools.colors.matching import DITHERING, FLOYD_STEINBERG, ColorMatcher, KnownIndices, dithered, frame_plan
from duziv_tools.colors.quantise import BuiltPalette, build_palette
from duziv_tools.colors.source_palette import kept_order, still_indices
from duziv_tools.disk.paths import reaches_stdout
from duziv_tools.disk.writing import write_bytes, written_together
from duziv_tools.encode import FramePlan, encode_palette, palette_location
from duziv_tools.failure import Failure
from duziv_tools.foreign.grids import Grid, read_grid
from duziv_tools.foreign.palettes import foreign_palette
from duziv_tools.foreign.palette_file import MAX_COLORS, Color
from duziv_tools.importing.reading import HELD, Source, SourceFrame, current, reading
from duziv_tools.importing.source_notes import from_sources
from duziv_tools.importing.sources import collapse_durations, read_source
from duziv_tools.loading.animation import encode_plans
from duziv_tools.loading.budget import charge, holding
from duziv_tools.loading.load import BACKGROUND, SHADOW
from duziv_tools.loading.notes import Notes
from duziv_tools.loading.notes import write as write_notes
from duziv_tools.defaults import MAX_PIXELS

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


# Bytes a pixel: a plan's indices, and what planning one frame holds beside
# its RGBA (the painted mask, the indices, the painted pixels' copy).
PLANNED, PLANNING = 2, 8
# The native encoder's records and the file's bytes (a byte a painted pixel
# each, at most), and the one frame's index and painted planes it reads.
ENCODED, ENCODING = 2, 2


def auto_palette_path(out: Path) -> Path:
    """Where ``--palette auto`` writes: pal/NAME.pal beside the output."""
    return out.parent / "pal" / f"{out.stem}.pal"


def _frames(plan: ImportPlan) -> Tuple[List[Tuple[str, "SourceFrame"]], Optional[int], List[int], List["Source"]]:
    """Every input's frames with the input they came from; a speed an atlas
    stores; the durations the inputs give; and the sources themselves."""
    sources: List[Source] = []
    frames: List[Tuple[str, SourceFrame]] = []
    stored: Optional[int] = None
    durations: List[int] = []
    if len(plan.offsets) not in (0, 1, len(plan.images)):
        raise PlanError(f"give --offset once, or once per image ({len(plan.images)}), not {len(plan.offsets)} times")
    for number, path in enumerate(plan.images):
        if plan.grid is not None:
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
    with reading(plan.max_pixels):
        return _build(plan)


Framed = List[Tuple[str, SourceFrame]]


def _roles(plan: ImportPlan, frames: Framed) -> Tuple[Set[int], bool]:
    """The shadow frames (--shadow and those the sources mark) and whether
    the first frame is the background; PlanError or Failure for a frame
    that cannot take its role."""
    count = len(frames)
    wrong = [n for n in sorted(plan.shadows) if not 0 <= n < count]
    if wrong:
        raise PlanError(f"--shadow {wrong[0]}: frames are counted 0..{count - 1}")
    misplaced = [i for i, (_, f) in enumerate(frames) if f.kind == BACKGROUND and i != 0]
    if misplaced:
        raise Failure(f"frame {misplaced[0]} is a background frame; only the first frame can be", frames[misplaced[0]][0])
    shadows = set(plan.shadows) | {i for i, (_, f) in enumerate(frames) if f.kind == SHADOW}
    background = plan.background or (bool(frames) and frames[0][1].kind == BACKGROUND)
    return shadows, background


@dataclass
class _Palette:
    """The palette the frames are matched to: its matcher, the path the
    animation names, and with --palette auto the file to write and its bytes
    (and the source's own order when it is kept)."""

    matcher: ColorMatcher
    path: str
    written: Optional[Path] = None
    data: bytes = b""
    order: Optional[List[Color]] = None


def _auto_palette(plan: ImportPlan, frames: Framed, shadows: Set[int], notes: List[str]) -> _Palette:
    """--palette auto: the source's own palette kept in its order, else one
    built from the painted frames' colours."""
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
    written = plan.palette_out if plan.palette_out is not None else auto_palette_path(plan.out)
    return _Palette(matcher, os.fspath(written), written, encode_palette(colors), order)


def _palette(plan: ImportPlan, frames: Framed, shadows: Set[int], notes: List[str]) -> _Palette:
    if plan.palette == AUTO:
        return _auto_palette(plan, frames, shadows, notes)
    foreign = foreign_palette(plan.palette)
    if foreign is not None:
        raise Failure(foreign)
    return _Palette(ColorMatcher(palette_colors(plan.palette), plan.nearest), plan.palette)


def _plans(plan: ImportPlan, frames: Framed, shadows: Set[int], palette: _Palette) -> Tuple[List[FramePlan], int, int]:
    """Each frame's plan for the encoder, its RGBA let go once planned; with
    the pixels planned in all and in the largest frame."""
    matcher, order = palette.matcher, palette.order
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
        if chosen is not None and order is not None and len(frames) == 1:
            known = still_indices(path, order, rgba)
            if known is not None:
                chosen = KnownIndices(known, rgba)
        plans.append(frame_plan(rgba, chosen, frame.offset, path))
        frame.rgba = np.zeros((0, 0, 4), np.uint8)
        planned += pixels
        largest = max(largest, pixels)
    return plans, planned, largest


def _speed(plan: ImportPlan, stored_speed: Optional[int], durations: List[int], kept: Optional[Notes], notes: List[str]) -> int:
    """--speed, else the speed the source stores, else one from the frames'
    durations (a note when they differ), else 0."""
    if plan.speed is not None:
        return plan.speed
    if stored_speed is not None:
        return stored_speed
    if not durations:
        return 0
    timing = collapse_durations(durations, plan.ms_per_speed)
    if timing.note:
        kept_each = kept is not None and kept.durations_ms is not None and not reaches_stdout(plan.out)
        notes.append(timing.note + ("; the notes keep each frame's" if kept_each else ""))
    return min(timing.speed, 0xFFFFFFFF)


def _write(out: Path, data: bytes, palette: _Palette, kept: Optional[Notes], notes: List[str]) -> Optional[str]:
    """The palette (with --palette auto), the animation, then its notes,
    flushed to the disk together; the notes file written, if any."""
    if out.parent and not out.parent.is_dir():
        out.parent.mkdir(parents=True, exist_ok=True)
    if palette.written is not None:
        palette.written.parent.mkdir(parents=True, exist_ok=True)
    with written_together():
        if palette.written is not None:
            write_bytes(palette.written, palette.data)
        write_bytes(out, data)
        if kept is not None and kept.said and reaches_stdout(out):
            # A stream has no name to put notes beside.
            notes.append("a stream: the notes the sources give are not written")
        elif kept is not None and kept.said:
            # After the animation: notes never name bytes that are not there.
            return write_notes(out, kept, data)
    return None


def _build(plan: ImportPlan) -> Imported:
    frames, stored_speed, durations, sources_read = _frames(plan)
    shadows, background = _roles(plan, frames)
    notes: List[str] = []
    kept = None
    if plan.notes:
        kept, said = from_sources(sources_read, len(frames), plan.offsets)
        notes += said
    palette = _palette(plan, frames, shadows, notes)
    plans, planned, largest = _plans(plan, frames, shadows, palette)
    speed = _speed(plan, stored_speed, durations, kept, notes)
    out = plan.out
    project = plan.project if plan.project is not None else (out.parent if str(out.parent) else Path("."))
    location = palette_location(palette.path, os.fspath(project))
    charge((PLANNED + ENCODED) * planned + ENCODING * largest)
    try:
        data = encode_plans(plans, location=location, speed=speed, background=background)
    except ValueError as e:
        raise Failure(str(e)) from None
    notes_written = _write(out, data, palette, kept, notes)
    return Imported(
        len(plans), location, palette.matcher.moved, palette.matcher.worst, speed, palette.written,
        len(palette.data) // 4 - 1 if palette.written is not None else 0, notes, notes_written,
    )
