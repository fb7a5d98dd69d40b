"""OX1 animation graphics parser for Python.

Read an Oxa animation and its palette into an editable model, render every
frame to RGBA, edit palettes, and write animations back.

Conventions that hold everywhere:

* Paths are ``str`` (passed on as UTF-8) or ``bytes`` (passed on unchanged).
  Path objects are not accepted: pass ``os.fspath(path)``.
* Integer arguments take an ``int`` or anything with ``__index__`` (numpy
  integers included); floats are refused with ``TypeError``, and so is a value
  outside the field's native range.
* File problems are results and ``ERROR: `` lines on the process's standard
  error stream, not exceptions.
* Frames, rows and runs reached through properties are views into their
  owner. After the owning ``OxaF`` loads again or is released, an old view
  raises ``ReferenceError``; take it again from ``OxaData.frames``.
"""

from collections.abc import Sequence
from typing import Literal, SupportsIndex, overload

from typing_extensions import Never

__version__: str

# Every class's runtime metaclass is the binding layer's own type (not
# importable by name); declaring one here keeps the stub faithful to that.
class _BoundType(type): ...

class OxaInfo(metaclass=_BoundType):
    """The header record of an animation. Only reached as ``OxaData.info``."""

    def __init__(self, _: Never, /) -> None:
        """Not constructible: raises ``TypeError``."""

    @property
    def speed(self) -> int:
        """Speed value as stored in the file (unsigned 32-bit, never interpreted)."""
    @speed.setter
    def speed(self, value: SupportsIndex, /) -> None: ...
    @property
    def frame_count(self) -> int:
        """Number of frame records, background frame included (unsigned 32-bit).

        Setting it does not add or remove frames.
        """
    @frame_count.setter
    def frame_count(self, value: SupportsIndex, /) -> None: ...

class OxaData(metaclass=_BoundType):
    """One parsed animation, shared by its ``OxaF`` and every Python reference.

    Obtained only from ``OxaF.load`` or ``OxaF.data``; every load refills the
    same object in place.
    """

    def __init__(self, _: Never, /) -> None:
        """Not constructible: raises ``TypeError``."""

    @property
    def info(self) -> OxaInfo:
        """A view of the header record; setting its fields changes this data."""
    @property
    def frames(self) -> list[OxaFrame]:
        """A new list of frame views on every access.

        Adding to or removing from the list changes nothing stored. Empty once
        the owning ``OxaF`` has been released.
        """
    @property
    def palette(self) -> PalF:
        """The palette that colours every frame: the shared object, not a copy."""
    @property
    def has_background(self) -> bool:
        """True when the file declares a background frame, stored as one extra frame record."""
    @has_background.setter
    def has_background(self, value: bool, /) -> None: ...

class OxaFrame(metaclass=_BoundType):
    """One frame: a size, offsets and ``height`` rows of runs. A view into ``OxaData.frames``."""

    def __init__(self, _: Never, /) -> None:
        """Not constructible: raises ``TypeError``."""

    @property
    def frame_size(self) -> int:
        """The stored size field (unsigned 32-bit); carried, never checked."""
    @frame_size.setter
    def frame_size(self, value: SupportsIndex, /) -> None: ...
    @property
    def height(self) -> int:
        """Number of rows (unsigned 16-bit); the writer uses this, not ``len(pixel_sets)``."""
    @height.setter
    def height(self, value: SupportsIndex, /) -> None: ...
    @property
    def is_shadow(self) -> int:
        """1 for a shadow frame (runs without palette indices, drawn opaque black); any non-zero value counts."""
    @is_shadow.setter
    def is_shadow(self, value: SupportsIndex, /) -> None: ...
    @property
    def width(self) -> int:
        """Frame width in pixels (unsigned 16-bit)."""
    @width.setter
    def width(self, value: SupportsIndex, /) -> None: ...
    @property
    def y_offset(self) -> int:
        """Vertical placement offset (signed 16-bit)."""
    @y_offset.setter
    def y_offset(self, value: SupportsIndex, /) -> None: ...
    @property
    def x_offset(self) -> int:
        """Horizontal placement offset (signed 16-bit)."""
    @x_offset.setter
    def x_offset(self, value: SupportsIndex, /) -> None: ...
    @property
    def unk1(self) -> int:
        """Stored byte of no known meaning; ``OxaF.save`` writes and sets 0."""
    @unk1.setter
    def unk1(self, value: SupportsIndex, /) -> None: ...
    @property
    def unk2(self) -> int:
        """Stored byte of no known meaning; ``OxaF.save`` writes and sets 1."""
    @unk2.setter
    def unk2(self, value: SupportsIndex, /) -> None: ...
    @property
    def pixel_sets(self) -> list[OxaPixelSet]:
        """The rows, top first: a new list of row views on every access."""

class OxaPixelSet(metaclass=_BoundType):
    """One row of runs. A view into ``OxaFrame.pixel_sets``."""

    def __init__(self, _: Never, /) -> None:
        """Not constructible: raises ``TypeError``."""

    @property
    def block_count(self) -> int:
        """Number of runs as written to the file (unsigned 8-bit); the renderer uses ``len(blocks)``."""
    @block_count.setter
    def block_count(self, value: SupportsIndex, /) -> None: ...
    @property
    def blocks(self) -> list[OxaPixelBlock]:
        """The runs, left to right: a new list of run views on every access."""

class OxaPixelBlock(metaclass=_BoundType):
    """One run: skip ``offset`` transparent pixels, then paint ``colors``. A view into ``OxaPixelSet.blocks``."""

    def __init__(self, _: Never, /) -> None:
        """Not constructible: raises ``TypeError``."""

    @property
    def offset(self) -> int:
        """Transparent pixels to skip, counted from the end of the previous run (unsigned 8-bit)."""
    @offset.setter
    def offset(self, value: SupportsIndex, /) -> None: ...
    @property
    def color_count(self) -> int:
        """Run length in pixels (unsigned 8-bit); the number of indices the writer writes."""
    @color_count.setter
    def color_count(self, value: SupportsIndex, /) -> None: ...
    @property
    def colors(self) -> list[int]:
        """Palette indices (0..255), a new list of copies on every access; empty in a shadow frame.

        Editing the list changes nothing stored: the indices are read-only from Python.
        """

class OxaFrameBufferObject(metaclass=_BoundType):
    """One rendered frame: RGBA pixels plus the frame's size and offsets. Always a copy."""

    def __init__(self, _: Never, /) -> None:
        """Not constructible: raises ``TypeError``."""

    @property
    def pixels(self) -> bytes:
        """``width * height * 4`` bytes, R G B A, rows from the top; a new copy on every read."""
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def offset_x(self) -> int:
        """The frame's ``x_offset``; may be negative. Not applied to ``pixels``."""
    @property
    def offset_y(self) -> int:
        """The frame's ``y_offset``; may be negative. Not applied to ``pixels``."""
    @property
    def channels(self) -> int:
        """Bytes per pixel: always 4."""

class OxaFrameBuffer(metaclass=_BoundType):
    """Renders every frame of an ``OxaData`` once, when constructed."""

    def __init__(self, data: OxaData, /) -> None:
        """Render ``data`` now, with its palette as it is; ``data`` is not kept.

        Problems inside a frame are reported as ``ERROR: `` lines and rendering
        carries on. Raises ``MemoryError`` when all frames together need more
        bytes than the machine's physical memory.
        """
    def get_buffer(self) -> list[OxaFrameBufferObject]:
        """A new list of copies of the rendered frames, in frame order; empty when there were no frames or no palette colours."""

class PalFColor(metaclass=_BoundType):
    """One palette entry, four bytes. Always a copy."""

    def __init__(self, _: Never, /) -> None:
        """Not constructible: raises ``TypeError``. Get colours from ``PalF.colors()`` or ``PalF.get_color()``."""

    @property
    def r(self) -> int: ...
    @property
    def g(self) -> int: ...
    @property
    def b(self) -> int: ...
    @property
    def a(self) -> int:
        """Alpha of the pixels painted with this entry (0 is fully transparent)."""

class PalF(metaclass=_BoundType):
    """A palette of up to 256 colours, its location text and its colour model.

    Each accessor is one method: called with an argument it sets, without one it reads.
    """

    def __init__(self) -> None:
        """An empty palette: no colours, empty location, location size 0, colour model 0."""
    @overload
    def location(self, value: str | bytes, /) -> None:
        """Set the location text (the palette's path relative to the project root)."""
    @overload
    def location(self) -> str:
        """The location text; ``UnicodeDecodeError`` if it is not valid UTF-8."""
    @overload
    def location_size(self, value: SupportsIndex, /) -> None:
        """Set the stored length of the location field (does not change the text)."""
    @overload
    def location_size(self) -> int:
        """The length of the location field as the animation file gave it."""
    @overload
    def color_model(self, value: SupportsIndex, /) -> None:
        """Set the colour model: 1 makes ``load`` read records blue byte first; any other value red first."""
    @overload
    def color_model(self) -> int:
        """The colour model (signed 32-bit)."""
    @overload
    def colors(self, value: Sequence[PalFColor], /) -> None:
        """Replace the colours with copies of ``value`` (any number, none included)."""
    @overload
    def colors(self) -> list[PalFColor]:
        """A new list of copies of the colours."""
    def get_color(self, index: SupportsIndex, /) -> PalFColor:
        """A copy of entry ``index``.

        Raises ``IndexError("Color index out of bounds")`` (after an ``ERROR: ``
        line) when the index is negative or not below the number of colours.
        """
    def load(self, path: str | bytes, /) -> Literal[1, -1, -2]:
        """Read a palette file: 1 on success (then exactly 256 colours, padded
        with opaque black), -1 when it cannot be opened, -2 when its colour
        count is 0 or above 256. Failures leave the colours unchanged and
        write an ``ERROR: `` line.
        """
    def save(self, path: str | bytes, /) -> None:
        """Write the palette file, replacing a regular file whole (in place for
        files with several links, pipes and devices); failure shows only as an
        ``ERROR: `` line, and a file that was there keeps its old bytes."""

class OxaF(metaclass=_BoundType):
    """An animation file: loads into one shared ``OxaData``, renders, saves."""

    def __init__(self) -> None: ...
    def load(
        self, file_name: str | bytes, color_profile: SupportsIndex = 0, io_pal: str | bytes = ""
    ) -> OxaData | None:
        """Load an animation, find and load its palette, render every frame.

        Returns the same ``OxaData`` as ``data()``, refilled in place, or None
        when the file cannot be opened (nothing changes) or nothing could be
        rendered (no frames, or a palette without colours). ``io_pal`` names the
        palette file instead of the location stored in the animation; a relative
        one is taken under the working directory. ``color_profile`` has no
        effect. Raises ``MemoryError`` when the file declares more frames than
        it could hold or its frames need more memory than the machine has.
        What a signal handler raises while the load waits on a pipe comes out
        at once, the animation then as if the file had ended there;
        ``RuntimeError`` when a load or save of this ``OxaF`` is under way.
        """
    def save(self, file_name: str | bytes, project_root: str | bytes, palette_path: str | bytes) -> None:
        """Write the animation to ``file_name`` and its palette to ``palette_path``.

        The stored palette location is ``palette_path`` relative to
        ``project_root``. Raises ``ValueError``, before touching any file, when
        ``info.frame_count`` exceeds ``len(frames)`` or a run of a non-shadow
        frame holds fewer colours than its ``color_count``. A ``file_name`` that
        cannot be opened is skipped silently, palette included. Raises
        ``OSError`` when the animation cannot be written out in full (no space,
        the file-size limit); a file that was there keeps its old bytes and no
        palette is written. A palette that cannot be written is reported by an
        ``ERROR: `` line and keeps its old bytes. Each file is replaced whole
        (a new file renamed over it, mode and owner kept, links followed), or
        written in place where a rename would change what callers see (several
        hard links, pipes and devices, a folder that takes no new file, an
        owner that cannot be set). ``RuntimeError`` when a load or save of this
        ``OxaF`` is under way, or a signal handler changed the frame count.
        """
    def data(self) -> OxaData:
        """The shared ``OxaData``, also before any load."""
    def get_frame_buffer(self) -> list[OxaFrameBufferObject]:
        """Copies of the frames rendered by the last load that opened its file."""
