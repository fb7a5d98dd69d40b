"""Where imported frames come from: still images, animated GIF, APNG and
WebP (every frame, composited), and sprite sheets through their JSON atlas
(this project's, and the common hash and array texture-atlas layouts).
Needs Pillow and numpy.
"""
from __future__ import annotations

import io
import math
import os
import sys
import warnings
from collections import Counter
from contextlib import contextmanager
from contextvars import ContextVar
from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Optional, Sequence, Set, Tuple

import numpy as np
from PIL import Image, UnidentifiedImageError

from duziv_tools.pictures.registry import MAX_PIXELS as DEFAULT_MAX_PIXELS
from duziv_tools.disk.reading import parse_json
from duziv_tools.failure import Failure
from duziv_tools.foreign.palettes import pillow_errors

BACKGROUND, SHADOW, FRAME = "background", "shadow", "frame"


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
    from duziv_tools.loading.budget import charge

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
    from duziv_tools.disk.writing import shown

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
    said = set()
    for w in caught:
        text = str(w.message)
        if text not in said:
            said.add(text)
            print(f"oxa: {shown(path)}: warning: {shown(text)}", file=sys.stderr)


def _loop(image: Image.Image) -> Optional[int]:
    loop = image.info.get("loop")
    return loop if isinstance(loop, int) and 0 <= loop <= 0xFFFF else None


def read_image(path: str) -> Source:
    """Every frame of an image: one for a still, each composited frame (as
    Pillow applies the format's disposal and blending, or for animated PNGs
    the import itself) for an animation."""
    from duziv_tools.importing.plan import check_size, png_frames, read_rgba, rgba_of

    try:
        with pillow_warnings(path), Image.open(os.fsencode(path)) as image:
            check_size(image, path)
            count = getattr(image, "n_frames", 1)
            check_size(image, path, count)
            if count == 1:
                charge_decode(image.width * image.height)
                image.close()
                # Stills go the import's own way (its rules for deep channels).
                return Source(path, [SourceFrame(read_rgba(path))])
            if image.format == "PNG":
                # Every frame lies inside the canvas the header gives.
                charge_decode(image.width * image.height * (count + 1))
                composited = png_frames(path)
                if composited is not None:
                    return Source(
                        path, [SourceFrame(rgba, duration=ms) for rgba, ms in composited],
                        canvas=(image.width, image.height), loop=_loop(image),
                    )
            frames = []
            decoded = 0
            # An APNG's default image shown by plain PNG readers is not part
            # of the animation when no frame control comes before it.
            first = 1 if image.format == "PNG" and image.info.get("default_image") else 0
            for index in range(first, count):
                with canvas_cap(path):
                    image.seek(index)
                decoded = check_frame(image, path, index, decoded)
                rgba = np.array(rgba_of(image), dtype=np.uint8)
                # Some formats know a frame's duration only once it is decoded.
                duration = image.info.get("duration")
                frames.append(SourceFrame(rgba, duration=int(duration) if isinstance(duration, (int, float)) else None))
            # Frames are composited on the canvas, so each has its size.
            canvas = (frames[0].rgba.shape[1], frames[0].rgba.shape[0]) if frames else None
            return Source(path, frames, canvas=canvas, loop=_loop(image))
    except BAD_IMAGE as e:
        raise image_failure(path, e) from None


# ---------------------------------------------------------------- sheets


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


def atlas_layout(doc: Any) -> str:
    """"oxa", "hash" or "array": which atlas a JSON document is."""
    if isinstance(doc, dict):
        frames = doc.get("frames")
        if isinstance(frames, dict):
            return "hash"
        if isinstance(frames, list):
            if frames and all(isinstance(f, dict) and "frame" in f for f in frames):
                return "array"
            if all(isinstance(f, dict) and "offset_x" in f for f in frames) and "image" in doc:
                return "oxa"
            if not frames and isinstance(doc.get("meta"), dict):
                return "array"
        from duziv_tools.foreign.atlases import is_picture_keyed

        if is_picture_keyed(doc):
            return "keyed"
    raise Failure(
        "not a sprite atlas this reads: expected this project's sheet JSON, a hash/array atlas "
        "(frames with frame, spriteSourceSize, sourceSize) or JSON keyed by picture ({picture: {name: [x, y, w, h]}})"
    )


def _sheet_image(json_path: str, name: Any) -> np.ndarray:
    from duziv_tools.disk.reading import read_regular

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
            from duziv_tools.importing.plan import check_size, rgba_of

            check_size(image, path)
            charge_decode(image.width * image.height)
            return np.array(rgba_of(image), dtype=np.uint8)
    except BAD_IMAGE as e:
        raise image_failure(path, e) from None


def _cut(sheet: np.ndarray, x: int, y: int, w: int, h: int, where: str) -> np.ndarray:
    if min(x, y, w, h) < 0 or y + h > sheet.shape[0] or x + w > sheet.shape[1]:
        raise Failure(f"{where}: rectangle {w}x{h} at ({x}, {y}) is outside the {sheet.shape[1]}x{sheet.shape[0]} sheet")
    return sheet[y : y + h, x : x + w]


def _stored_speed(speed: Any, path: str) -> Optional[int]:
    if not isinstance(speed, int) or isinstance(speed, bool):
        return None
    if not 0 <= speed <= 0xFFFFFFFF:
        raise Failure(f"speed {speed} does not fit 32 bits", path)
    return speed


def _oxa_sheet(path: str, doc: Dict[str, Any]) -> Source:
    sheet = _sheet_image(path, doc.get("image"))
    frames: List[SourceFrame] = []
    decoded = 0
    for number, entry in enumerate(doc["frames"]):
        where = f"frame {number}"
        x, y, w, h, ox, oy = _rect(entry, ("x", "y", "w", "h", "offset_x", "offset_y"), where, path)
        decoded += max(w, 0) * max(h, 0)
        if decoded > max_pixels():
            raise Failure(f"{where}: the frames come to more than {max_pixels()} pixels", path)
        kind = entry.get("kind")
        if kind not in (BACKGROUND, SHADOW, FRAME):
            kind = BACKGROUND if entry.get("background") else SHADOW if entry.get("shadow") else FRAME
        frames.append(SourceFrame(_cut(sheet, x, y, w, h, where).copy(), offset=(ox, oy), kind=kind))
    speed = doc.get("speed")
    return Source(path, frames, speed=_stored_speed(speed, path))


def _engine_sheet(path: str, doc: Dict[str, Any], layout: str) -> Source:
    found = doc.get("meta")
    meta: Dict[str, Any] = found if isinstance(found, dict) else {}
    sheet = _sheet_image(path, meta.get("image"))
    entries: List[Tuple[Optional[str], Any]]
    if layout == "hash":
        entries = list(doc["frames"].items())
    else:
        entries = [(e.get("filename") if isinstance(e, dict) else None, e) for e in doc["frames"]]
    # This project's own atlases say where the canvas lies and what each frame is.
    ours = meta.get("oxa") if isinstance(meta.get("oxa"), dict) else None
    origin = (0, 0)
    kinds: Sequence[Any] = ()
    if ours is not None:
        origin = _rect(ours.get("origin"), "xy", "meta.oxa.origin", path)  # type: ignore[assignment]
        kinds = ours.get("kinds") if isinstance(ours.get("kinds"), list) else ()
    frames: List[SourceFrame] = []
    canvases: Set[Tuple[int, int]] = set()
    decoded = 0
    for number, (name, entry) in enumerate(entries):
        where = f"frame {name!r}" if isinstance(name, str) else f"frame {number}"
        if not isinstance(name, str):
            name = None
        if not isinstance(entry, dict):
            raise Failure(f"{where} is not an object", path)
        x, y, w, h = _rect(entry.get("frame"), "xywh", f"{where}.frame", path)
        sx, sy = 0, 0
        if "spriteSourceSize" in entry:
            sx, sy = _rect(entry["spriteSourceSize"], "xy", f"{where}.spriteSourceSize", path)
        if entry.get("rotated") is True:
            sprite = _turned_back(sheet, entry, x, y, w, h, where, path)
            h, w = sprite.shape[:2]
        elif entry.get("rotated") not in (None, False):
            raise Failure(f"{where}.rotated is {entry.get('rotated')!r}, not true or false", path)
        else:
            sprite = _cut(sheet, x, y, w, h, where)
        source_w, source_h = w, h
        if "sourceSize" in entry:
            source_w, source_h = _rect(entry["sourceSize"], "wh", f"{where}.sourceSize", path)
        duration = entry.get("duration")
        duration = _number(duration, f"{where}.duration", path) if duration is not None else None
        kind = kinds[number] if number < len(kinds) and kinds[number] in (BACKGROUND, SHADOW, FRAME) else FRAME
        if ours is not None:
            decoded += w * h
            if decoded > max_pixels():
                raise Failure(f"{where}: the frames come to more than {max_pixels()} pixels", path)
            # The sprite is the stored frame itself: placed whole, as it was.
            frames.append(SourceFrame(sprite.copy(), (origin[0] + sx, origin[1] + sy), kind, duration, name))
            continue
        canvases.add((source_w, source_h))
        if sx < 0 or sy < 0 or sx + w > source_w or sy + h > source_h:
            raise Failure(f"{where}: the sprite at ({sx}, {sy}) does not fit its {source_w}x{source_h} source", path)
        decoded += source_w * source_h
        if decoded > max_pixels():
            raise Failure(f"{where}: the frames' source canvases come to more than {max_pixels()} pixels", path)
        canvas = np.zeros((source_h, source_w, 4), dtype=np.uint8)
        canvas[sy : sy + h, sx : sx + w] = sprite
        frames.append(SourceFrame(canvas, None, kind, duration, name))
    speed = ours.get("speed") if ours is not None else None
    return Source(
        path, frames, speed=_stored_speed(speed, path),
        # One source size for every sprite is the canvas they were cut from.
        canvas=canvases.pop() if len(canvases) == 1 else None,
        tags=frame_tags(meta.get("frameTags"), len(frames), path),
    )


def _turned_back(sheet: np.ndarray, entry: Dict[str, Any], x: int, y: int, w: int, h: int, where: str, path: str) -> np.ndarray:
    """A sprite stored turned 90 degrees clockwise, upright again. Its
    upright size is spriteSourceSize's; its region on the sheet is that size
    turned, whichever of the two ``frame.w``/``frame.h`` give (writers
    differ: some give the upright size, some the turned one)."""
    if "spriteSourceSize" not in entry:
        raise Failure(f"{where} is stored rotated but has no spriteSourceSize to give its upright size", path)
    up_w, up_h = _rect(entry["spriteSourceSize"], "wh", f"{where}.spriteSourceSize", path)
    if (w, h) not in ((up_w, up_h), (up_h, up_w)):
        raise Failure(
            f"{where} is stored rotated as {w}x{h}, neither its upright size {up_w}x{up_h} nor that size turned", path
        )
    # Turned back counter-clockwise: the stored region's right column is the sprite's top row.
    return np.rot90(_cut(sheet, x, y, up_h, up_w, where))


def frame_tags(found: Any, count: int, path: str) -> List[Tuple[str, int, int]]:
    """Named frame ranges (name, first, last) from an atlas's ``meta.frameTags``."""
    if found is None:
        return []
    if not isinstance(found, list):
        raise Failure("meta.frameTags is not a list", path)
    tags: List[Tuple[str, int, int]] = []
    for number, tag in enumerate(found):
        where = f"meta.frameTags[{number}]"
        if not isinstance(tag, dict) or not isinstance(tag.get("name"), str):
            raise Failure(f"{where} has no name", path)
        first, last = _rect(tag, ("from", "to"), where, path)
        if not 0 <= first <= last < count:
            raise Failure(f"{where} ({tag['name']!r}) spans frames {first} to {last}; the atlas has {count}, counted 0..{count - 1}", path)
        tags.append((tag["name"], first, last))
    return tags


def read_atlas(path: str) -> bytes:
    """An atlas's bytes, read from a regular file only; a failure names it."""
    from duziv_tools.disk.reading import read_regular

    try:
        raw, _ = read_regular(path)
    except Failure as e:
        raise Failure(str(e), path) from None
    return raw


def atlas_document(path: str) -> Any:
    """The parsed JSON of an atlas, read from a regular file only."""
    raw = read_atlas(path)
    try:
        return parse_json(raw)
    except ValueError as e:
        raise Failure(f"not JSON: {e}", path) from None


def _picture_names(doc: Any, layout: str) -> List[Any]:
    if layout == "oxa":
        return [doc.get("image")]
    if layout == "keyed":
        return list(doc)
    meta = doc.get("meta")
    return [meta.get("image")] if isinstance(meta, dict) else []


def sheet_pictures(path: str) -> List[str]:
    """The pictures an atlas names, as paths beside the atlas; empty when
    the atlas does not read or names none (reading it says why)."""
    from duziv_tools.foreign.atlases import JSON, atlas_pictures, input_kind

    if input_kind(path) != JSON:
        return atlas_pictures(path)
    try:
        doc = atlas_document(path)
        names = _picture_names(doc, atlas_layout(doc))
    except Failure:
        return []
    return [os.path.join(os.path.dirname(path), n) for n in names if isinstance(n, str) and n and "\0" not in n]


def with_pictures(inputs: Sequence[str]) -> List[str]:
    """The import inputs and, after them, the pictures each atlas among them
    names: every file the import reads."""
    pictures = [p for path in inputs for p in sheet_pictures(path)]
    return list(inputs) + pictures


def read_sheet(path: str) -> Source:
    """The frames of a sprite sheet, through its JSON atlas."""
    doc = atlas_document(path)
    try:
        layout = atlas_layout(doc)
    except Failure as e:
        raise Failure(str(e), path) from None
    if layout == "keyed":
        from duziv_tools.foreign.atlases import read_picture_keyed

        return read_picture_keyed(path, doc)
    return _oxa_sheet(path, doc) if layout == "oxa" else _engine_sheet(path, doc, layout)


def read_source(path: str) -> Source:
    """The frames of one import input, told by its content: an atlas (JSON,
    text or XML) or an image; within the reading in progress, else one of
    its own with the default cap."""
    if _current.get() is None:
        with reading():
            return _read_source(path)
    return _read_source(path)


def _read_source(path: str) -> Source:
    from duziv_tools.foreign.atlases import JSON, TEXT, XML, input_kind, read_text_atlas, read_xml_atlas

    kind = input_kind(path)
    if kind == JSON:
        return read_sheet(path)
    if kind == TEXT:
        return read_text_atlas(path)
    if kind == XML:
        return read_xml_atlas(path)
    return read_image(path)


# ---------------------------------------------------------------- timing


@dataclass
class Timing:
    speed: int
    note: Optional[str]  # set when the durations differed, or say what was done


def collapse_durations(durations: Sequence[int], ms_per_speed: float) -> Timing:
    """The one speed a file stores for frames of many durations: the most
    common duration (the first seen among equally common ones) divided by
    ``ms_per_speed``, rounded."""
    counts = Counter(durations)
    common = max(counts, key=lambda d: (counts[d], -durations.index(d)))
    speed = max(0, round(common / ms_per_speed))
    note = None
    if len(counts) > 1:
        shown = ", ".join(f"{d} ms x{n}" for d, n in sorted(counts.items()))
        note = (
            f"frame durations differ ({shown}); the file holds one speed: {speed}, "
            f"from the most common, {common} ms"
        )
    return Timing(speed, note)
