"""Loading an animation for the command line: a reason when nothing loads,
where the palette came from, and the problems a render reports."""
from __future__ import annotations

import os
import struct
import sys
import tempfile
from dataclasses import dataclass
from typing import List, Optional

import duziv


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


def os_reason(error: OSError) -> str:
    """'<file>: <strerror>' for an OS error, without Python's decorations."""
    text = error.strerror or str(error)
    if error.filename is not None:
        return f"{os.fsdecode(error.filename)}: {text}"
    return text


def _open_reason(path: str) -> str:
    if os.path.isdir(path):
        return "is a directory"
    try:
        with open(path, "rb"):
            pass
    except OSError as e:
        return e.strerror or str(e)
    return "cannot be opened"


@dataclass
class Loaded:
    """An animation as the module loaded it. Keep ``oxa``: the frames live
    only as long as it does."""

    path: str
    oxa: duziv.OxaF
    data: duziv.OxaData
    frames: List[duziv.OxaFrameBufferObject]


def load(path: str, palette: str = "") -> Loaded:
    """Load and render ``path``; raises Failure with the reason when nothing
    could be rendered. The module's own ERROR lines reach stderr as they are."""
    if os.path.isdir(path):
        raise Failure("is a directory")
    oxa = duziv.OxaF()
    try:
        data = oxa.load(path, io_pal=palette)
    except MemoryError:
        raise Failure(TOO_LARGE) from None
    except (RuntimeError, ValueError, UnicodeError) as e:
        raise Failure(f"cannot load: {e}") from None
    if data is None:
        if not os.path.isfile(path):
            raise Failure(_open_reason(path))
        stored = oxa.data()
        if not stored.frames:
            raise Failure("nothing to render: no frames")
        raise Failure("nothing to render: no palette colours (see the ERROR lines above)")
    return Loaded(path, oxa, data, oxa.get_frame_buffer())


def load_model(path: str, palette: str = "") -> duziv.OxaF:
    """Load ``path`` whether or not anything renders: the model is what the
    file holds. Raises Failure only when the file cannot be read at all."""
    if os.path.isdir(path):
        raise Failure("is a directory")
    if not os.path.isfile(path):
        raise Failure(_open_reason(path))
    oxa = duziv.OxaF()
    try:
        oxa.load(path, io_pal=palette)
    except MemoryError:
        raise Failure(TOO_LARGE) from None
    except (RuntimeError, ValueError, UnicodeError) as e:
        raise Failure(f"cannot load: {e}") from None
    return oxa


@dataclass
class PaletteSource:
    """Which palette file a load reads, and what is in it."""

    tried: List[str]
    path: Optional[str]  # the file a load reads, None when nothing was found
    stored_colors: Optional[int]  # its colour count field, None when unreadable
    problem: Optional[str]


def stored_location(data: duziv.OxaData) -> str:
    try:
        location = data.palette.location()
    except UnicodeDecodeError:
        return ""
    return location.split("\0", 1)[0]


def find_palette(animation: str, location: str, palette: str = "") -> PaletteSource:
    """The palette file a load of ``animation`` reads: ``palette`` when given
    (relative to the working directory), else ``location`` searched for under
    the animation's folder and each folder above it, nearest first. A bare
    file name has no folder, so nothing is searched."""
    if palette:
        path = palette if os.path.isabs(palette) else os.path.join(os.getcwd(), palette)
        return _describe_palette([path], path)
    tried: list[str] = []
    folder = os.path.dirname(animation)
    while folder:
        candidate = os.path.join(folder, location)
        tried.append(candidate)
        if os.path.exists(candidate):
            return _describe_palette(tried, os.path.realpath(candidate))
        up = os.path.dirname(folder)
        if up == folder:
            break
        folder = up
    if not tried:
        problem = "not found: the animation's path names no folder to search from"
    else:
        problem = f"not found (tried {', '.join(tried)})"
    return PaletteSource(tried, None, None, problem)


def _describe_palette(tried: list[str], path: str) -> PaletteSource:
    try:
        with open(path, "rb") as f:
            head = f.read(2)
    except OSError as e:
        return PaletteSource(tried, path, None, f"cannot be read: {e.strerror}")
    count = struct.unpack("<H", head.ljust(2, b"\0"))[0]
    if not 1 <= count <= 256:
        return PaletteSource(tried, path, count, f"invalid colour count {count}")
    return PaletteSource(tried, path, count, None)


def render_problems(data: duziv.OxaData) -> list[str]:
    """The lines a render of ``data`` writes, without their "ERROR: " prefix.

    The renderer writes them straight to file descriptor 2, so that is
    pointed at a temporary file while it runs."""
    sys.stderr.flush()
    with tempfile.TemporaryFile() as sink:
        saved = os.dup(2)
        try:
            os.dup2(sink.fileno(), 2)
            try:
                duziv.OxaFrameBuffer(data)
            except MemoryError:
                return ["the frames need more memory than this machine has"]
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        sink.seek(0)
        lines = sink.read().decode("utf-8", "replace").splitlines()
    return [line[len("ERROR: "):] if line.startswith("ERROR: ") else line for line in lines]
