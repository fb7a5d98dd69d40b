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
import stat
import struct
import sys
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Iterable, Iterator, List, Optional, Protocol, Sequence, Tuple

import duziv

from duziv_tools.files import PathLike, is_regular, module_path, shown

if TYPE_CHECKING:
    from duziv_tools.notes import Notes

BACKGROUND, SHADOW, FRAME = "background", "shadow", "frame"

# The module refuses, with MemoryError, counts that the file's own bytes cannot
# back and frames that together need more memory than the machine has.
TOO_LARGE = "refused: it declares more than the file or this machine can hold"


class Failure(Exception):
    """One input could not be handled; the message is the reason shown.

    ``path`` names the file at fault when it is not the input itself (the
    palette of an import, say)."""

    def __init__(self, reason: str, path: Optional[str] = None) -> None:
        super().__init__(reason)
        self.path = path


def kind_of(index: int, is_shadow: int, background_flag: int) -> str:
    """The kind of frame ``index``: the first frame is the background when the
    header's flag byte is exactly 1 (the load reads one extra record only
    then); otherwise the frame's own shadow bit decides."""
    if index == 0 and background_flag == 1:
        return BACKGROUND
    return SHADOW if is_shadow else FRAME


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

    @property
    def empty(self) -> bool:
        """No pixels: nothing to draw and no picture of its own."""
        return not (self.width and self.height)


@dataclass(frozen=True)
class Palette:
    """The palette file a load reads, why that one, and what came of it."""

    override: Optional[str]  # --palette as given, else None (the stored location is searched)
    location: str  # the stored location, cut at its first zero byte
    location_size: int  # the stored location field's length
    tried: Tuple[str, ...]  # candidates in search order
    path: Optional[str]  # the file read; None when nothing was found
    stored_colors: Optional[int]  # its colour count field; None when unreadable
    colors: int  # colours the load holds afterwards
    problem: Optional[str]  # why it gives no colours, or None
    digest: Optional[str]  # sha256 of the palette file's bytes, None when unreadable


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
    """The file's header and record boundaries, walked from its bytes."""

    background_flag: int  # the header block's flag byte; 0 without the block
    speed: int
    frame_count: int  # records the load reads
    truncation: Optional[Truncation]
    location: bytes = b""  # the stored palette location, up to its first zero byte
    # Width times height summed over the records: every pixel the load's
    # render allocates, known before it runs.
    pixels: int = 0


def walk(raw: bytes) -> Layout:
    """Walk the records as the module reads them (a new reader: shadow mode
    starts off) to find where the file ends, without keeping anything."""
    size = len(raw)

    def short(frame: Optional[int]) -> Layout:
        return Layout(flag, speed, count, Truncation(size, frame), location, pixels)

    flag = speed = count = pixels = 0
    location = b""
    pos = 0
    if raw[:4] == b"FAXO":
        flag = raw[8] if size > 8 else 0
        pos = 9
    head = raw[pos : pos + 8]
    if len(head) < 8:
        speed = int.from_bytes(head[:4], "little")
        return short(None)
    speed, length = struct.unpack_from("<II", raw, pos)
    location = raw[pos + 8 : pos + 8 + length].split(b"\0", 1)[0]
    pos += 8 + length
    if pos + 4 > size:
        return short(None)
    count = struct.unpack_from("<I", raw, pos)[0] + (1 if flag == 1 else 0)
    pos += 4
    shadow_mode = False
    for index in range(count):
        if pos >= size:
            return short(index)
        # A head cut short keeps the bytes it has, the rest read as zero.
        head = raw[pos : pos + 14].ljust(14, b"\0")
        word = head[4] | head[5] << 8
        is_shadow = word >> 15
        shadow_mode = shadow_mode or bool(is_shadow)
        height = word & 0xFF if shadow_mode else word
        pixels += (head[6] | head[7] << 8) * height
        if pos + 14 > size:
            return short(index)
        pos += 14
        for _ in range(height):
            if pos >= size:
                return short(index)
            blocks = raw[pos]
            pos += 1
            for _ in range(blocks):
                if pos + 2 > size:
                    return short(index)
                pos += 2 + (0 if is_shadow else raw[pos + 1])
        if pos > size:
            return short(index)
    return Layout(flag, speed, count, None, location, pixels)


def find_palette(animation: PathLike, location: str, override: str = "") -> Tuple[List[str], Optional[str]]:
    """The candidates tried and the palette file a load of ``animation``
    (the path as the module is given it) reads: ``override`` when given
    (relative to the working directory), else ``location`` under the
    animation's folder and each folder above it, nearest first."""
    if override:
        path = override if os.path.isabs(override) else os.path.join(os.getcwd(), override)
        return [path], path
    tried: List[str] = []
    folder = os.path.dirname(os.fsdecode(animation))
    while folder:
        candidate = os.path.join(folder, location)
        tried.append(candidate)
        if os.path.exists(candidate):
            return tried, os.path.realpath(candidate)
        up = os.path.dirname(folder)
        if up == folder:
            break
        folder = up
    return tried, None


def _read_palette(path: str) -> Tuple[Optional[int], Optional[str], Optional[str]]:
    """(colour count field, problem, digest) of a palette file."""
    if not os.path.isfile(path):
        return None, "not a regular file" if os.path.exists(path) else "does not exist", None
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        return None, f"cannot be read: {e.strerror}", None
    digest = hashlib.sha256(raw).hexdigest()
    count = struct.unpack("<H", raw[:2].ljust(2, b"\0"))[0]
    if not 1 <= count <= 256:
        return count, f"invalid colour count {count}", digest
    return count, None, digest


def describe_palette(animation: PathLike, location: str, data: duziv.OxaData, override: str = "") -> Palette:
    tried, path = find_palette(animation, location, override)
    stored: Optional[int] = None
    digest: Optional[str] = None
    if path is None:
        if tried:
            problem: Optional[str] = f"not found (tried {', '.join(shown(t) for t in tried)})"
        else:
            problem = "not found: the animation's path names no folder to search from"
    else:
        stored, problem, digest = _read_palette(path)
    return Palette(
        override=override or None, location=location, location_size=data.palette.location_size(),
        tried=tuple(tried), path=path, stored_colors=stored, colors=len(data.palette.colors()),
        problem=problem, digest=digest,
    )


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
    """One rendered frame, its pixels held once: ``pixels`` is the same bytes
    object at every read (the module's frame objects copy theirs at each)."""

    width: int
    height: int
    offset_x: int
    offset_y: int
    pixels: bytes
    channels: int = 4


def take_frames(copies: List[duziv.OxaFrameBufferObject]) -> List[Rendered]:
    """The module's frame copies as ``Rendered`` frames, each copy let go as
    soon as its pixels are taken, so a frame's pixels are never held thrice."""
    out: List[Rendered] = []
    for i, b in enumerate(copies):
        out.append(Rendered(b.width, b.height, b.offset_x, b.offset_y, b.pixels, b.channels))
        copies[i] = None  # type: ignore[call-overload]
    copies.clear()
    return out


@dataclass
class Load:
    """An animation as one load found it. Keep the object: the stored
    frames (``records``) live only as long as its ``oxa`` does."""

    path: str  # the input as the user named it
    oxa: duziv.OxaF
    data: duziv.OxaData
    frames: List[Frame]
    buffers: List[Rendered]  # one per frame; empty when nothing rendered
    palette: Palette
    problems: List[str]  # the module's ERROR lines of this load, without "ERROR: "
    truncation: Optional[Truncation]
    layout: Layout
    digest: str  # sha256 of the animation's bytes
    stat: os.stat_result  # the file as it was before the load
    warnings: List[str] = field(default_factory=list)
    notes: Optional["Notes"] = None  # the notes beside the file, when they fit it
    notes_problem: Optional[str] = None  # why notes beside it were ignored

    @property
    def speed(self) -> int:
        return int(self.data.info.speed)

    @property
    def has_background(self) -> bool:
        return bool(self.frames) and self.frames[0].kind == BACKGROUND

    @property
    def rendered(self) -> bool:
        return bool(self.buffers)

    @property
    def box(self) -> Optional[Tuple[int, int, int, int]]:
        """(left, top, right, bottom) around every frame with pixels: the
        scene's canvas unless a size is given; None when none has pixels."""
        return bounding_box(
            (f.x_offset, f.y_offset, f.x_offset + f.width, f.y_offset + f.height) for f in self.frames if not f.empty
        )

    def record(self, index: int) -> duziv.OxaFrame:
        """The module's stored frame ``index`` (rows, runs, indices)."""
        return self.data.frames[index]

    def kinds(self, kind: str) -> List[int]:
        return [f.index for f in self.frames if f.kind == kind]

    def require_pictures(self) -> None:
        """Failure, with the reason, when the load rendered nothing."""
        if self.rendered:
            return
        if not self.frames:
            raise Failure("nothing to render: no frames")
        raise Failure("nothing to render: no palette colours" + (f" ({self.palette.problem})" if self.palette.problem else ""))

    def changed_since(self) -> bool:
        """True when the file on disk is no longer the one this load read."""
        try:
            now = os.stat(module_path(self.path))
        except OSError:
            return True
        before = self.stat
        return (now.st_dev, now.st_ino, now.st_size, now.st_mtime_ns, now.st_ctime_ns) != (
            before.st_dev, before.st_ino, before.st_size, before.st_mtime_ns, before.st_ctime_ns
        )


def _captured_load(oxa: duziv.OxaF, path: bytes, palette: str) -> Tuple[Optional[duziv.OxaData], List[str]]:
    """Load with file descriptor 2 pointed at a temporary file: the module
    writes its ERROR lines there, and they become the load's problems."""
    global _captured_lines
    sys.stderr.flush()
    _captured_lines = []
    with tempfile.TemporaryFile() as sink:
        saved = os.dup(2)
        try:
            os.dup2(sink.fileno(), 2)
            data = oxa.load(path, io_pal=os.fsencode(palette) if palette else "")
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            sink.seek(0)
            text = sink.read().decode("utf-8", "surrogateescape")
            _captured_lines = [line[len("ERROR: "):] if line.startswith("ERROR: ") else line for line in text.splitlines()]
    return data, _captured_lines


# The lines of the last captured load, kept for a load that raised.
_captured_lines: List[str] = []

# The module's own cap on the pixels of one render, read at every render.
CAP_VARIABLE = "DUZIV_MAX_PIXELS"


@contextmanager
def _render_cap(pixels: Optional[int]) -> Iterator[None]:
    """The module's render cap at ``pixels`` for one load (None: as it was)."""
    if pixels is None:
        yield
        return
    before = os.environ.get(CAP_VARIABLE)
    os.environ[CAP_VARIABLE] = str(pixels)
    try:
        yield
    finally:
        if before is None:
            del os.environ[CAP_VARIABLE]
        else:
            os.environ[CAP_VARIABLE] = before


def render_problems(data: duziv.OxaData) -> List[str]:
    """The lines the module's render prints for these records, without
    rendering: a row the frame's height has but its records lack, and a run
    cut at the first index the palette has no entry for."""
    colors = len(data.palette.colors())
    lines: List[str] = []
    if not colors:
        return lines  # the load said so already: nothing renders without colours
    for frame in data.frames:
        width, shadow = frame.width, frame.is_shadow != 0
        rows = frame.pixel_sets
        for r in range(frame.height):
            if r >= len(rows):
                lines.append(f"Row {r} exceeds OxaPixelSet count!")
                continue
            x = 0
            for block in rows[r].blocks:
                x += block.offset
                if block.color_count == 0 or x >= width:
                    continue
                indices = block.colors
                fits = min(block.color_count if shadow else len(indices), width - x)
                n = fits
                if not shadow and colors < 256:
                    n = next((k for k in range(fits) if indices[k] >= colors), fits)
                if n < fits:
                    lines.append(f"Out-of-bounds color index! ({indices[n]})")
                x += n
    return lines


def read_regular(path: PathLike) -> Tuple[bytes, os.stat_result]:
    """The bytes of a regular file and its status; Failure for anything else,
    without blocking on a FIFO or a device."""
    raw = module_path(path)
    try:
        fd = os.open(raw, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError as e:
        if os.path.isdir(raw):
            raise Failure("is a directory") from None
        raise Failure(e.strerror or str(e)) from None
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise Failure("is a directory")
        if not stat.S_ISREG(st.st_mode):
            raise Failure("not a regular file")
        chunks = []
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    except OSError as e:
        raise Failure(e.strerror or str(e)) from None
    finally:
        os.close(fd)
    return b"".join(chunks), st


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
    the file holds. Raises Failure only when the file cannot be read at all,
    or when its render is above the memory budget. With ``echo`` the module's
    ERROR lines are repeated on stderr, escaped. Without ``render`` the records
    are read and no pixels are made (``buffers`` stays empty); the problems a
    render would report are found from the records."""
    name = os.fsdecode(path)
    if palette:
        from duziv_tools.palettes import foreign_palette

        # The module would read another program's table as colour records.
        foreign = foreign_palette(palette)
        if foreign is not None:
            raise Failure(foreign)
    raw, st = read_regular(path)
    refuse_picture(path, raw)
    layout = walk(raw)
    target = module_path(path)
    _, chosen = find_palette(target, os.fsdecode(layout.location), palette)
    if chosen is not None and os.path.exists(chosen) and not os.path.isdir(chosen):
        # The module opens the palette by name too, and would wait on a FIFO.
        why = is_regular(chosen)
        if why is not None:
            raise Failure(f"its palette {shown(chosen)}: {why}")
    if render:
        from duziv_tools.budget import LOADED, charge

        charge(LOADED * layout.pixels)
    oxa = duziv.OxaF()
    rendered = True
    try:
        with _render_cap(None if render else 1):
            result, problems = _captured_load(oxa, target, palette)
    except MemoryError as e:
        if render or CAP_VARIABLE not in str(e):
            raise Failure(TOO_LARGE) from None
        # The records are read; only the render was refused, as asked.
        result, rendered = None, False
        problems = _captured_lines
    except (RuntimeError, ValueError, UnicodeError) as e:
        raise Failure(f"cannot load: {shown(e)}") from None
    if not rendered:
        problems = problems + render_problems(oxa.data())
    if echo:
        for line in problems:
            print(f"ERROR: {shown(line)}", file=sys.stderr)
    data = oxa.data()
    records = data.frames
    frames = [
        Frame(i, kind_of(i, r.is_shadow, layout.background_flag), r.width, r.height, r.x_offset, r.y_offset, r.frame_size)
        for i, r in enumerate(records)
    ]
    buffers = take_frames(oxa.get_frame_buffer()) if result is not None else []
    load = Load(
        path=name, oxa=oxa, data=data, frames=frames, buffers=buffers,
        palette=describe_palette(target, os.fsdecode(layout.location), data, palette), problems=problems,
        truncation=layout.truncation, layout=layout, digest=hashlib.sha256(raw).hexdigest(), stat=st,
    )
    if layout.truncation is not None:
        load.warnings.append(str(layout.truncation))
    from duziv_tools.notes import attach

    attach(load, echo=echo)
    return load


def render_buffers(load: Load) -> None:
    """Render the records of a load opened without ``render`` into its
    ``buffers`` (the problems were found when it was opened, so the module's
    lines are not repeated); Failure when the render is refused."""
    sys.stderr.flush()
    with tempfile.TemporaryFile() as sink:
        saved = os.dup(2)
        try:
            os.dup2(sink.fileno(), 2)
            load.buffers = take_frames(duziv.OxaFrameBuffer(load.data).get_buffer())
        except MemoryError:
            raise Failure(TOO_LARGE) from None
        except ValueError as e:
            raise Failure(shown(e)) from None
        finally:
            os.dup2(saved, 2)
            os.close(saved)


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
