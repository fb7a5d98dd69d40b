"""One load of an animation, and everything it found: the one place that says
what each frame is, which palette was read and why, what the render reported,
and whether the file ends early. ``oxa info``, ``render``, sheets and
``preview`` read it; none of them re-derives a rule held here.

Needs only the module and the standard library (no numpy, no Pillow), so
``oxa info`` and ``oxa recolor`` work without the ``cli`` extra.

    load = open_animation("hero.oxa")          # Failure with the reason when unreadable
    load.frames[0].kind                        # "background", "shadow" or "frame"
    load.palette.path, load.palette.problem    # the file read, or why none was
    load.problems                              # the module's ERROR lines of this load
    load.truncation                            # None, or where the file ends early
    load.require_pictures()                    # Failure when nothing rendered
    load.buffers[i]                            # rendered frame i (Rendered: size, offsets, pixels)
"""
from __future__ import annotations

import hashlib
import os
import sys
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Iterable, List, Optional, Protocol, Sequence, Tuple

import _duziv_tools

from duziv_tools.disk.reading import read_regular
from duziv_tools.disk.paths import PathLike, is_regular, module_path, shown
from duziv_tools.failure import Failure
from duziv_tools.loading.budget import LOADED, charge
from duziv_tools.foreign.palettes import foreign_palette
from duziv_tools.loading.notes import read as read_notes

if TYPE_CHECKING:
    from duziv_tools.loading.notes import Notes

BACKGROUND, SHADOW, FRAME = "background", "shadow", "frame"

# The module refuses, with MemoryError, counts that the file's own bytes cannot
# back and frames that together need more memory than the machine has.
TOO_LARGE = "refused: it declares more than the file or this machine can hold"


@dataclass(frozen=True)
class Frame:
    """One stored frame as the load read it."""

    index: int
    kind: str  # BACKGROUND, SHADOW or FRAME
    width: int
    height: int
    x_offset: int
    y_offset: int
    frame_size: int  # the stored size field, carried as read
    is_shadow: bool = False  # the stored shadow bit (a background frame may have it)

    @property
    def empty(self) -> bool:
        """No pixels: nothing to draw and no picture of its own."""
        return not (self.width and self.height)


class Palette:
    """The palette file a load reads, why that one, and what came of it, as
    the load reported it. The file's own colour count and digest are read
    from it only when asked for (``oxa info``, ``--resume``)."""

    def __init__(self, override: Optional[str], door: _duziv_tools.Load) -> None:
        self.override = override  # --palette as given, else None (the stored location is searched)
        self.location: str = os.fsdecode(door.location)  # the stored location, cut at its first zero byte
        self.location_size: int = door.location_size  # the stored location field's length
        self.tried: Tuple[str, ...] = tuple(os.fsdecode(c) for c in door.palette_candidates)
        chosen = door.palette_path
        self.path: Optional[str] = os.fsdecode(chosen) if chosen is not None else None
        self.colors: int = len(door.palette_colors) // 4  # colours the load holds afterwards
        self._declared: Optional[int] = door.palette_declared_colors  # the file's count field, as the load read it
        self._facts: Optional[Tuple[Optional[int], Optional[str]]] = None
        self.problem: Optional[str] = self._problem(door)

    def _problem(self, door: _duziv_tools.Load) -> Optional[str]:
        problem = door.palette_problem
        if problem is None or door.refused is not None:
            return problem
        if self.path is None:
            if self.tried:
                return f"not found (tried {', '.join(shown(t) for t in self.tried)})"
            return problem
        if door.palette_status == -1:
            return _unopened(self.path)
        if door.palette_status == -2:
            count = self.stored_colors
            return f"invalid colour count {count}" if count is not None else (is_regular(self.path) or "cannot be read")
        return problem

    def _read(self) -> Tuple[Optional[int], Optional[str]]:
        if self._facts is None:
            self._facts = (None, None)
            if self.path is not None and is_regular(self.path) is None:
                try:
                    with open(self.path, "rb") as f:
                        raw = f.read()
                except OSError:
                    pass
                else:
                    count = int.from_bytes(raw[:2].ljust(2, b"\0"), "little")
                    self._facts = (count, hashlib.sha256(raw).hexdigest())
        return self._facts

    @property
    def stored_colors(self) -> Optional[int]:
        """The file's colour count field; None when it cannot be read."""
        if self._declared is not None:
            return self._declared  # read once, by the load itself
        return self._read()[0]

    @property
    def digest(self) -> Optional[str]:
        """sha256 of the palette file's bytes; None when it cannot be read."""
        return self._read()[1]


def _unopened(path: str) -> str:
    """Why the load could not open the palette it found."""
    if not os.path.exists(path):
        return "does not exist"
    why = is_regular(path)
    if why is not None:
        return why
    try:
        with open(path, "rb"):
            pass
    except OSError as e:
        return f"cannot be read: {e.strerror}"
    return "cannot be opened"


@dataclass(frozen=True)
class Truncation:
    """Where a file ends before its last frame record does."""

    size: int  # the byte count the file has
    frame: Optional[int]  # the frame it ends inside; None: inside the header

    def __str__(self) -> str:
        inside = "the header" if self.frame is None else f"frame {self.frame}"
        return f"ends at byte {self.size}, inside {inside}; missing bytes read as zero"


@dataclass(frozen=True)
class Layout:
    """The file's header as the load read it."""

    background_flag: int  # the header block's flag byte; 0 without the block
    speed: int
    frame_count: int  # records the load reads
    truncation: Optional[Truncation]
    location: bytes = b""  # the stored palette location, up to its first zero byte
    # Width times height summed over the records: every pixel the load's
    # render allocates, known before it runs.
    pixels: int = 0


def bounding_box(rects: Iterable[Tuple[int, int, int, int]]) -> Optional[Tuple[int, int, int, int]]:
    """The scene's canvas: (left, top, right, bottom) around every
    (left, top, right, bottom) of ``rects``; None when there are none."""
    rects = list(rects)
    if not rects:
        return None
    lefts, tops, rights, bottoms = zip(*rects)
    return min(lefts), min(tops), max(rights), max(bottoms)


@dataclass(frozen=True)
class Rendered:
    """One rendered frame: ``pixels`` is a read-only view of the load's own
    bytes (rows from the top, R G B A), never a copy."""

    width: int
    height: int
    offset_x: int
    offset_y: int
    pixels: memoryview
    channels: int = 4


@dataclass
class Load:
    """An animation as one load found it; ``door`` is the native load, which
    holds the frames' records and pixels for as long as this object lives."""

    path: str  # the input as the user named it
    door: _duziv_tools.Load
    frames: List[Frame]
    buffers: List[Rendered]  # one per frame; empty when nothing rendered
    palette: Palette
    problems: List[str]  # the module's ERROR lines of this load, without "ERROR: "
    truncation: Optional[Truncation]
    layout: Layout
    digest: str  # sha256 of the animation's bytes
    stat: Optional[os.stat_result]  # the file as it was before the load, when known
    warnings: List[str] = field(default_factory=list)
    notes: Optional["Notes"] = None  # the notes beside the file, when they fit it
    notes_problem: Optional[str] = None  # why notes beside it were ignored

    @property
    def speed(self) -> int:
        return int(self.door.speed)

    @property
    def frame_count(self) -> int:
        return int(self.door.frame_count)

    @property
    def has_background(self) -> bool:
        return bool(self.frames) and self.frames[0].kind == BACKGROUND

    @property
    def rendered(self) -> bool:
        return bool(self.buffers)

    @property
    def colors(self) -> List[Tuple[int, int, int, int]]:
        """The palette's colours as the load holds them (filled to 256)."""
        raw = self.door.palette_colors
        return [(raw[i], raw[i + 1], raw[i + 2], raw[i + 3]) for i in range(0, len(raw), 4)]

    @property
    def box(self) -> Optional[Tuple[int, int, int, int]]:
        """(left, top, right, bottom) around every frame with pixels: the
        scene's canvas unless a size is given; None when none has pixels."""
        return bounding_box(
            (f.x_offset, f.y_offset, f.x_offset + f.width, f.y_offset + f.height) for f in self.frames if not f.empty
        )

    def rows(self, index: int) -> List[List[Tuple[int, int, bytes]]]:
        """Frame ``index``'s stored rows: each row's runs as (offset,
        color_count, indices held)."""
        return self.door.rows(index)

    def echo(self) -> None:
        """Repeat the module's ERROR lines of this load on stderr, escaped."""
        for line in self.problems:
            print(f"ERROR: {shown(line)}", file=sys.stderr)

    def say_and_render(self) -> None:
        """A load opened quietly (to claim its palette first) said and drawn
        as a command's load is: its ERROR lines repeated, a reason to ignore
        its notes among its warnings, its pictures rendered (Failure when
        none are)."""
        self.echo()
        if self.notes_problem is not None and self.notes_problem not in self.warnings:
            self.warnings.append(self.notes_problem)
        self.render()
        self.require_pictures()

    def kinds(self, kind: str) -> List[int]:
        return [f.index for f in self.frames if f.kind == kind]

    def require_pictures(self) -> None:
        """Failure, with the reason, when the load rendered nothing."""
        if self.rendered:
            return
        if not self.frames:
            raise Failure("nothing to render: no frames")
        raise Failure("nothing to render: no palette colours" + (f" ({self.palette.problem})" if self.palette.problem else ""))

    def render(self, charged: bool = True) -> None:
        """Render the frames of a load opened without ``render``, charged to
        the command's memory budget first (unless not ``charged``); its
        problems were found when it was opened."""
        if self.buffers or not self.frames or not self.palette.colors:
            return
        if charged:
            charge(LOADED * self.layout.pixels)
        try:
            self.door.paint()
        except MemoryError:
            raise Failure(TOO_LARGE) from None
        except ValueError as e:
            raise Failure(shown(e)) from None
        self.buffers = _rendered(self.door, self.frames)

    def changed_since(self) -> bool:
        """True when the file on disk is no longer the one this load read."""
        before = self.stat
        try:
            now = os.stat(module_path(self.path))
        except OSError:
            return True
        if before is None:
            return True
        return (now.st_dev, now.st_ino, now.st_size, now.st_mtime_ns, now.st_ctime_ns) != (
            before.st_dev, before.st_ino, before.st_size, before.st_mtime_ns, before.st_ctime_ns
        )


def plane_view(plane: Any) -> memoryview:
    """A read-only view of a door's plane (the buffer protocol), without a copy."""
    return memoryview(plane)


def _rendered(door: _duziv_tools.Load, frames: Sequence[Frame]) -> List[Rendered]:
    if not door.rendered:
        return []
    return [
        Rendered(f.width, f.height, f.x_offset, f.y_offset, plane_view(b"" if f.empty else door.pixels(f.index)).cast("B"))
        for f in frames
    ]


# Signatures of the pictures people hand over for animations: such a file
# would load as a headerless animation of nonsense records.
_PICTURES = ((b"GIF87a", "GIF"), (b"GIF89a", "GIF"), (b"\x89PNG", "PNG"), (b"BM", "BMP"))


def picture_kind(raw: bytes) -> Optional[str]:
    """The kind of picture or document ``raw`` is when it is not an
    animation: "GIF", "PNG", "WebP", "BMP" or "JSON"; None for anything else
    (a file without the header block is still a valid animation)."""
    if raw[:4] == b"FAXO":
        return None
    for signature, kind in _PICTURES:
        if raw.startswith(signature):
            return kind
    if raw[:4] == b"RIFF" and raw[8:12] == b"WEBP":
        return "WebP"
    text = raw[3:] if raw.startswith(b"\xef\xbb\xbf") else raw
    if text.lstrip(b" \t\r\n")[:1] == b"{":
        import json

        try:
            doc = json.loads(text.decode("utf-8"))
        except (ValueError, RecursionError):
            return None
        if isinstance(doc, dict):
            return "JSON"
    return None


def refuse_picture(path: PathLike, raw: bytes) -> None:
    """Failure, pointing at ``oxa import``, when ``raw`` is a picture or a
    JSON document rather than an animation."""
    kind = picture_kind(raw)
    if kind is not None:
        what = "JSON document" if kind == "JSON" else f"{kind} picture"
        raise Failure(f"a {what}, not an animation file; to make one: oxa import {shown(path)}")


def open_animation(path: PathLike, palette: str = "", echo: bool = True, render: bool = True) -> Load:
    """Load ``path`` once, whether or not anything renders: the model is what
    the file holds. The file is read once, and the native library finds the
    palette, reads the records, renders and reports. Raises Failure only
    when the file cannot be read at all, or when its render is above the
    memory budget. With ``echo`` the module's ERROR lines are repeated on
    stderr, escaped. Without ``render`` no pixels are made (``buffers`` stays
    empty until ``Load.render``); the problems a render reports are found
    all the same."""
    name = os.fsdecode(path)
    if palette:
        # The module would read another program's table as colour records.
        foreign = foreign_palette(palette)
        if foreign is not None:
            raise Failure(foreign)
    raw, st = read_regular(path)
    refuse_picture(path, raw)
    return load_raw(name, raw, st, palette, echo, render)


def load_raw(
    name: str, raw: bytes, st: Optional[os.stat_result], palette: str = "", echo: bool = False, render: bool = True
) -> Load:
    """``open_animation`` of bytes already read from the file ``name``
    (where the palette search starts); ``st`` is the file's status, if known."""
    door = _door_load(raw, module_path(name), palette)
    return _model(name, door, hashlib.sha256(raw).hexdigest(), st, palette, echo, render)


def load_built(raw: bytes, palette_data: bytes) -> Load:
    """A load of animation bytes made in memory, with the palette file's
    bytes ``palette_data`` in place of a search; rendered."""
    try:
        door = _duziv_tools.load_bytes(raw, b"", paint=False, palette_data=palette_data)
    except MemoryError:
        raise Failure(TOO_LARGE) from None
    return _model("", door, hashlib.sha256(raw).hexdigest(), None, "", False, True)


def _model(name: str, door: _duziv_tools.Load, digest: str, st: Optional[os.stat_result], palette: str, echo: bool, render: bool) -> Load:
    frames = [Frame(f.index, f.kind, f.width, f.height, f.x_offset, f.y_offset, f.frame_size, f.is_shadow) for f in door.frames]
    truncation = Truncation(door.end_byte or 0, door.end_frame) if door.cut_short else None
    layout = Layout(
        door.flag_byte, door.speed, door.frame_count, truncation, door.location,
        sum(f.width * f.height for f in frames),
    )
    problems = [line[len("ERROR: "):] if line.startswith("ERROR: ") else line for line in door.lines]
    load = Load(
        path=name, door=door, frames=frames, buffers=[], palette=Palette(palette or None, door),
        problems=problems, truncation=truncation, layout=layout, digest=digest, stat=st,
    )
    if echo:
        load.echo()
    if truncation is not None:
        load.warnings.append(str(truncation))

    attach(load, echo=echo)
    if render:
        load.render()
    return load


def _door_load(raw: bytes, target: bytes, palette: str) -> _duziv_tools.Load:
    """The native load of ``raw``, read as the file at ``target`` (where the
    palette search starts), without rendering."""
    try:
        door = _duziv_tools.load_bytes(raw, target, os.fsencode(palette) if palette else b"", paint=False)
    except MemoryError:
        raise Failure(TOO_LARGE) from None
    except (RuntimeError, ValueError, UnicodeError) as e:
        raise Failure(f"cannot load: {shown(e)}") from None
    if door.refused is not None:
        chosen = door.palette_path
        why = None if chosen is None else is_regular(chosen)
        if chosen is not None and why is not None and why != "is a directory" and os.path.exists(chosen):
            # A FIFO or a device: the load refused to open it.
            raise Failure(f"its palette {shown(chosen)}: {why}")
        raise Failure(f"cannot load: {shown(door.refused)}")
    return door


def palette_of(path: PathLike, override: str = "", raw: Optional[bytes] = None) -> Optional[str]:
    """The palette file a load of ``path`` reads (the native search, run on
    the file's bytes, ``raw`` when already read); None when there is none or
    the file is unreadable."""
    try:
        if raw is None:
            raw, _ = read_regular(path)
        door = _door_load(raw, module_path(path), override)
    except Failure:
        return None
    return os.fsdecode(door.palette_path) if door.palette_path is not None else None


def load_pictures(path: PathLike, palette: str = "", echo: bool = True) -> Load:
    """``open_animation`` for commands that draw: Failure when nothing rendered."""
    load = open_animation(path, palette, echo)
    load.require_pictures()
    return load


class Kinded(Protocol):
    """A frame by its place and kind: a ``Frame``, or a picture to place."""

    @property
    def index(self) -> int: ...

    @property
    def kind(self) -> str: ...


def scene_frames(frames: Sequence[Kinded]) -> Tuple[Optional[int], List[int], List[int]]:
    """(background index, shadow indices, frames shown in turn) of a scene."""
    backdrop = next((f.index for f in frames if f.kind == BACKGROUND), None)
    shadows = [f.index for f in frames if f.kind == SHADOW]
    order = [f.index for f in frames if f.kind == FRAME]
    return backdrop, shadows, order


def attach(load: Load, animation: Optional[PathLike] = None, echo: bool = True) -> None:
    """Give ``load`` the notes beside ``animation`` (default: the path it
    was loaded from); with ``echo`` a reason to ignore them becomes one of
    its warnings, said once on the command line."""
    notes, problem = read_notes(animation if animation is not None else load.path, load.digest, len(load.frames))
    load.notes, load.notes_problem = notes, problem
    if problem is not None and echo:
        load.warnings.append(problem)
