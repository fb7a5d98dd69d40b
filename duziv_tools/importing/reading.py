"""One command's reading of its inputs under --max-pixels and the memory
budget, and what an input gives: a Source of RGBA frames. Every reader
(stills and animations, each atlas dialect, grids) builds on this.
Needs Pillow and numpy."""
from __future__ import annotations

import io
import math
import os
import sys
import warnings
from contextlib import contextmanager
from contextvars import ContextVar
from dataclasses import dataclass, field
from typing import Any, Iterator, List, Optional, Sequence, Tuple

import numpy as np
from PIL import Image, UnidentifiedImageError

from duziv_tools.disk.reading import read_regular
from duziv_tools.disk.paths import shown
from duziv_tools.failure import Failure
from duziv_tools.failure import pillow_errors
from duziv_tools.loading.budget import charge
from duziv_tools.loading.load import FRAME
from duziv_tools.defaults import MAX_PIXELS as DEFAULT_MAX_PIXELS


@dataclass
class Reading:
    """One command's reading of its inputs. Decoded frames are held whole
    (RGBA) until the command has them all, so the frames it reads may come
    to at most ``max_pixels`` (--max-pixels), and ``decoded`` counts those
    read so far, every input together."""

    max_pixels: int = DEFAULT_MAX_PIXELS
    decoded: int = 0


_current: "ContextVar[Optional[Reading]]" = ContextVar("duziv_tools_reading", default=None)


def current() -> Reading:
    """The reading in progress; outside one, a reading of its own with the
    default cap (so nothing is carried from one caller to the next)."""
    found = _current.get()
    return found if found is not None else Reading()


@contextmanager
def reading(max_pixels: int = DEFAULT_MAX_PIXELS) -> Iterator[Reading]:
    """Read inputs under ``max_pixels``, counting decoded pixels from zero.
    Every image is checked against this cap before it is decoded, so
    Pillow's own limit, which would speak first with another number, is
    lifted meanwhile and put back after."""
    state = Reading(max_pixels)
    token = _current.set(state)
    before = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = None
    try:
        yield state
    finally:
        Image.MAX_IMAGE_PIXELS = before
        _current.reset(token)


def max_pixels() -> int:
    return current().max_pixels


# Bytes a pixel costs: kept as RGBA until its frame is planned, and while it
# is decoded Pillow's picture, its conversion to RGBA and the array made of it.
HELD, DECODING = 4, 12


def charge_decode(pixels: int) -> None:
    """Charge the budget for decoding a frame of ``pixels`` on top of every
    frame held, before it is decoded."""
    state = current()
    charge(HELD * state.decoded + DECODING * pixels)
    state.decoded += pixels


@contextmanager
def canvas_cap(path: str) -> Iterator[None]:
    """Pillow grows an animation's canvas at ``seek`` when a frame reaches
    past it, and fills it at once: its own size check, made an error at
    --max-pixels, refuses that before the canvas is made."""
    cap = max_pixels()
    before = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = cap
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", Image.DecompressionBombWarning)
            yield
    except (Image.DecompressionBombWarning, Image.DecompressionBombError):
        raise Failure(f"a frame grows the canvas above --max-pixels {cap}", path) from None
    finally:
        Image.MAX_IMAGE_PIXELS = before


def check_frame(image: Image.Image, path: str, index: int, before: int) -> int:
    """After a seek, before the frame is decoded: the input's frames, the
    ``before`` pixels of those decoded already and this one's canvas, within
    --max-pixels together, and the memory charged; returns the new total."""
    total = before + image.width * image.height
    if total > max_pixels():
        raise Failure(
            f"frame {index} is {image.width}x{image.height}; the frames come to {total} pixels, "
            f"above --max-pixels {max_pixels()}", path
        )
    charge_decode(image.width * image.height)
    return total


@dataclass
class SourceFrame:
    rgba: np.ndarray  # (height, width, 4) uint8
    offset: Optional[Tuple[int, int]] = None  # placed whole here; None: cut to its visible box
    kind: str = FRAME
    duration: Optional[int] = None  # milliseconds, when the source says
    name: Optional[str] = None  # the sprite's name, when the source gives one


@dataclass
class Source:
    path: str
    frames: List[SourceFrame] = field(default_factory=list)
    speed: Optional[int] = None  # a stored speed the source carries (this project's atlas)
    canvas: Optional[Tuple[int, int]] = None  # (w, h) the frames were cut from, when the source says
    tags: List[Tuple[str, int, int]] = field(default_factory=list)  # (name, first, last) frame ranges
    loop: Optional[int] = None  # how often an animation plays (0: for ever), when the source says


BAD_IMAGE = pillow_errors()


def image_failure(path: str, error: BaseException) -> Failure:
    """The one-line reason for a picture Pillow could not read."""
    if isinstance(error, UnidentifiedImageError):
        return Failure("not an image Pillow can read", path)
    if isinstance(error, OSError) and error.strerror:
        return Failure(error.strerror, path)
    if isinstance(error, Image.DecompressionBombError):
        return Failure(str(error), path)
    detail = str(error).strip() or type(error).__name__
    return Failure(f"a damaged or unreadable image ({detail})", path)


@contextmanager
def pillow_warnings(path: str) -> Iterator[None]:
    """Warnings Pillow gives while reading ``path`` (a decompression bomb, an
    invalid APNG) as one line each on stderr, naming the file, not Pillow's
    source line."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
    said = set()
    for w in caught:
        text = str(w.message)
        if text not in said:
            said.add(text)
            print(f"oxa: {shown(path)}: warning: {shown(text)}", file=sys.stderr)


def _number(value: Any, what: str, where: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value != int(value):
        raise Failure(f"{what} is {value!r}, not a whole number", where)
    return int(value)


def _rect(entry: Any, keys: Sequence[str], what: str, where: str) -> Tuple[int, ...]:
    if not isinstance(entry, dict):
        raise Failure(f"{what} is not an object", where)
    try:
        return tuple(_number(entry[k], f"{what}.{k}", where) for k in keys)
    except KeyError as e:
        raise Failure(f"{what} has no {e.args[0]!r}", where) from None


def _sheet_image(json_path: str, name: Any) -> np.ndarray:
    if not isinstance(name, str) or not name:
        raise Failure("the atlas names no image", json_path)
    if "\0" in name:
        raise Failure("the atlas's image name holds a NUL character", json_path)
    path = os.path.join(os.path.dirname(json_path), name)
    try:
        # Read here, not opened by name: a FIFO must be refused, not waited on.
        raw, _ = read_regular(path)
    except Failure as e:
        raise Failure(str(e), path) from None
    try:
        with pillow_warnings(path), Image.open(io.BytesIO(raw)) as image:
            check_size(image, path)
            charge_decode(image.width * image.height)
            return np.array(rgba_of(image), dtype=np.uint8)
    except BAD_IMAGE as e:
        raise image_failure(path, e) from None


def _cut(sheet: np.ndarray, x: int, y: int, w: int, h: int, where: str) -> np.ndarray:
    if min(x, y, w, h) < 0 or y + h > sheet.shape[0] or x + w > sheet.shape[1]:
        raise Failure(f"{where}: rectangle {w}x{h} at ({x}, {y}) is outside the {sheet.shape[1]}x{sheet.shape[0]} sheet")
    return sheet[y : y + h, x : x + w]


def read_atlas(path: str) -> bytes:
    """An atlas's bytes, read from a regular file only; a failure names it."""
    try:
        raw, _ = read_regular(path)
    except Failure as e:
        raise Failure(str(e), path) from None
    return raw


def check_size(image: Image.Image, path: str, frames: int = 1) -> None:
    """Refuse, before decoding, an image (all its frames) above the pixel cap."""
    pixels = image.width * image.height * max(1, frames)
    if pixels > max_pixels():
        what = f"{image.width}x{image.height}" + (f", {frames} frames," if frames > 1 else "")
        raise Failure(f"{what} is {pixels} pixels, above --max-pixels {max_pixels()}", path)


def to_8_bits(wide: np.ndarray) -> np.ndarray:
    """16-bit values as 8 bits, round(v / 257) with halves up (v / 257 is
    never exactly a half)."""
    return ((wide * 2 + 257) // 514).astype(np.uint8)


def rgba_of(image: Image.Image) -> np.ndarray:
    """The image (the frame it is at) as a (height, width, 4) RGBA array.
    16-bit grey becomes 8 bits as round(v / 257); Pillow's own conversion
    would clip every value above 255 to white."""
    if image.mode in ("I;16", "I;16L", "I;16B", "I;16N", "I"):
        grey = to_8_bits(np.clip(np.asarray(image, dtype=np.int64), 0, 65535))
        out = np.empty(grey.shape + (4,), dtype=np.uint8)
        out[..., :3] = grey[..., None]
        out[..., 3] = 255
        return out
    # An RGBA picture is read as it is: a conversion would copy it first.
    return np.asarray(image if image.mode == "RGBA" else image.convert("RGBA"), dtype=np.uint8)
