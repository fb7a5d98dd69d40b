"""The native library's private door for ``duziv_tools``; not a public API.

What one load found, every pixel and every byte of an animation file come
from here, so that the command line and its Python package decide nothing
the library decides. Paths are ``str`` (passed on as UTF-8) or ``bytes``
(passed on unchanged) and come back as ``bytes``; error lines come back as
``str`` decoded as ``os.fsdecode`` does, so ``os.fsencode`` gives their bytes.
"""

import sys
from collections.abc import Sequence
from types import TracebackType
from typing import Literal, Optional

from typing_extensions import Buffer, Never

__version__: str

class _BoundType(type): ...

class Plane(metaclass=_BoundType):
    """Bytes of a load read through the buffer protocol, without a copy:
    ``numpy.asarray(plane)`` is a read-only view. A frame's pixels are
    ``(height, width, 4)`` RGBA; its indices and painted mask are
    ``(height, width)``, the mask 255 where a pixel is painted and 0 where
    it is transparent. The plane keeps its load alive."""

    def __init__(self, _: Never, /) -> None:
        """Not constructible: raises ``TypeError``."""
    if sys.version_info >= (3, 12):
        def __buffer__(self, flags: int, /) -> memoryview: ...

class Frame(metaclass=_BoundType):
    """One stored frame as the load read it."""

    def __init__(self, _: Never, /) -> None:
        """Not constructible: raises ``TypeError``."""
    @property
    def index(self) -> int: ...
    @property
    def kind(self) -> Literal["background", "shadow", "frame"]:
        """``background`` for the first frame when the flag byte is exactly 1,
        else ``shadow`` or ``frame`` by the frame's shadow bit."""
    @property
    def frame_size(self) -> int:
        """The stored size field, carried as read."""
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def x_offset(self) -> int: ...
    @property
    def y_offset(self) -> int: ...
    @property
    def is_shadow(self) -> bool: ...

class Load(metaclass=_BoundType):
    """What one load of an animation found, with its frames and pixels."""

    def __init__(self, _: Never, /) -> None:
        """Not constructible: raises ``TypeError``; see ``load``."""
    @property
    def flag_byte(self) -> int:
        """The header block's flag byte as stored; 0 without the block."""
    @property
    def speed(self) -> int: ...
    @property
    def frame_count(self) -> int:
        """Frame records the load read (the background record included)."""
    @property
    def frames(self) -> list[Frame]: ...
    @property
    def rendered(self) -> bool:
        """Whether the frames were rendered: there are frames and palette
        colours, and the load painted them (see ``paint``)."""
    def paint(self) -> None:
        """Renders the frames of a load made with ``paint=False`` (nothing
        when rendered already); its lines were collected by the load and are
        not repeated. MemoryError when the render is refused."""
    def rows(self, index: int, /) -> list[list[tuple[int, int, bytes]]]:
        """Frame ``index``'s stored rows as read: each row's runs as
        ``(offset, color_count, indices)``, the indices the run holds."""
    @property
    def lines(self) -> list[str]:
        """The load's ``ERROR: `` lines, in order, each without its newline:
        what ``duziv.OxaF.load`` writes to the standard error stream."""
    @property
    def cut_short(self) -> bool:
        """The data ends before its last frame record does; missing bytes read as zero."""
    @property
    def end_byte(self) -> Optional[int]:
        """When cut short, the byte count the data has; else None."""
    @property
    def end_frame(self) -> Optional[int]:
        """When cut short, the frame record it ends inside; None when it ends
        inside the header, or is whole."""
    @property
    def location(self) -> bytes:
        """The stored palette location, up to its first zero byte."""
    @property
    def location_size(self) -> int: ...
    @property
    def palette_candidates(self) -> list[bytes]:
        """The paths the palette search tried, nearest first (empty with an
        explicit palette)."""
    @property
    def palette_path(self) -> Optional[bytes]:
        """The palette file the load read; None when the search found none."""
    @property
    def palette_status(self) -> int:
        """What the palette load returned: 1 read, -1 not opened, -2 invalid
        colour count; 0 when it did not run."""
    @property
    def palette_problem(self) -> Optional[str]:
        """Why the load holds no palette colours, or None."""
    @property
    def palette_colors(self) -> bytes:
        """The palette's colours as loaded, 4 bytes R G B A each."""
    @property
    def palette_declared_colors(self) -> Optional[int]:
        """The colour count field of the palette file the load read (valid
        or not); None when no file was read."""
    @property
    def refused(self) -> Optional[str]:
        """Why the load stopped before reading the frames (a palette
        candidate that cannot be queried, such as a loop of links), or None."""
    def pixels(self, index: int, /) -> Plane:
        """Frame ``index`` rendered, ``(height, width, 4)`` RGBA; ValueError
        when nothing was rendered."""
    def indices(self, index: int, /) -> Plane:
        """Frame ``index``'s palette indices, ``(height, width)``, by the
        renderer's own rules (a shadow frame's are 0)."""
    def painted(self, index: int, /) -> Plane:
        """Frame ``index``'s painted mask, ``(height, width)``: 255 where the
        renderer paints, 0 elsewhere."""
    def copy_frame(self, index: int, out: Buffer, /) -> None:
        """Copies frame ``index``'s pixels into ``out``, a writable
        ``(height, width, 4)`` array of bytes."""
    @property
    def scene_count(self) -> int:
        """Scene frames: one per frame shown in turn, or the backdrop alone."""
    def scene_shown(self, index: int, /) -> Optional[int]:
        """The frame scene frame ``index`` shows over the backdrop; None for none."""
    @property
    def scene_box(self) -> Optional[tuple[int, int, int, int]]:
        """(left, top, right, bottom) around every rendered frame with pixels;
        None when none has any."""
    def draw_scene(self, out: Buffer, index: int, left: int, top: int, shadow_alpha: int = 128, shown: bool = True) -> None:
        """Draws scene frame ``index`` into ``out``, a writable ``(height,
        width, 4)`` array of bytes whose top-left pixel stands at (left, top):
        cleared, then the background frame, the shadow frames at
        ``shadow_alpha``, and the frame shown (left out without ``shown``),
        each blended over what is below."""

def load(path: str | bytes, palette: str | bytes = "", paint: bool = True) -> Load:
    """Loads the animation at ``path`` as ``duziv.OxaF.load`` does (``palette``
    is its ``io_pal``), once; OSError when it cannot be opened. Without
    ``paint`` nothing is rendered until ``Load.paint``, and ``lines`` holds
    what the render would write all the same, found a row at a time."""

def load_bytes(
    data: Buffer,
    name: str | bytes,
    palette: str | bytes = "",
    paint: bool = True,
    palette_data: Optional[Buffer] = None,
) -> Load:
    """Loads an animation from bytes in one piece (C-contiguous); ``name``
    is the path the palette search starts from. ``palette_data``, when
    given, is a palette file's bytes read in place of any search
    (``palette_candidates`` empty, ``palette_path`` None)."""

def encode_animation(
    frames: Sequence[tuple[Buffer, Buffer, int, int, bool] | tuple[Load, int, int, int, bool]],
    location: str | bytes,
    speed: int = 0,
    background: bool = False,
) -> bytes:
    """The animation file ``duziv.OxaF.save`` writes for these frames, each
    ``(indices, painted, x_offset, y_offset, shadow)`` with indices and
    painted ``(height, width)`` arrays of bytes (painted nonzero where a
    pixel is painted), or ``(load, index, x_offset, y_offset, shadow)``: a
    ``Load``'s stored frame kept as read (runs and size field). ValueError
    for a frame the format cannot hold."""

class Writer(metaclass=_BoundType):
    """A whole file written a chunk at a time: ``write`` as often as needed,
    then ``commit`` makes it the file's contents, or ``abort`` leaves the old
    file as it was. The rule of every file the library writes holds (owner,
    mode, links, devices). As a context manager it commits unless the block
    raises. OSError when the path cannot be written or a write fails."""

    def __init__(self, path: str | bytes, durable: bool = True) -> None:
        """Without ``durable`` the new file and its folder are not flushed
        to the disk: whole or absent whatever happens to the process, not
        to the machine (for a caller that flushes many files at once)."""
    def write(self, chunk: Buffer, /) -> None:
        """Adds ``chunk``, bytes in one piece (C-contiguous)."""
    def commit(self) -> None: ...
    def stage(self) -> None:
        """Ends the writing without publishing: the new file waits, unseen,
        for ``publish_together`` (a file written in place is done here)."""
    def abort(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def staged(self) -> bool: ...
    @property
    def size(self) -> int:
        """Bytes written so far."""
    def __enter__(self) -> Writer: ...
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
        /,
    ) -> Literal[False]: ...

def publish_together(writers: list[Writer], durable: bool = True) -> None:
    """Publishes staged writers as one: the new files flushed to the disk
    together, each renamed over its target in order, each folder flushed
    once. A writer that fails leaves its target as it was and the others
    still publish; the first failure is raised after."""

def cached_bytes() -> tuple[int, int]:
    """Bytes held now by the process's caches of pixel buffers and of record
    blocks, which the door shares with ``duziv``."""
