"""Sprite sheets through their JSON atlas: this project's layout, and the
common hash and array texture-atlas layouts (a picture-keyed one is read
by ``atlases``). Needs Pillow and numpy."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Set, Tuple

import numpy as np

from duziv_tools.disk.reading import parse_json
from duziv_tools.failure import Failure
from duziv_tools.foreign.keyed_atlas import is_picture_keyed, read_picture_keyed
from duziv_tools.loading.load import BACKGROUND, FRAME, SHADOW
from duziv_tools.importing.reading import Source, SourceFrame, _cut, _number, _rect, _sheet_image, max_pixels, read_atlas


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

        if is_picture_keyed(doc):
            return "keyed"
    raise Failure(
        "not a sprite atlas this reads: expected this project's sheet JSON, a hash/array atlas "
        "(frames with frame, spriteSourceSize, sourceSize) or JSON keyed by picture ({picture: {name: [x, y, w, h]}})"
    )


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


@dataclass
class _Sprite:
    """One entry of a hash or array atlas: its picture (turned upright), where
    it lies on its source canvas, that canvas's size and its duration."""

    picture: np.ndarray
    at: Tuple[int, int]
    source: Tuple[int, int]
    duration: Optional[int]


def _sprite(sheet: np.ndarray, entry: Any, where: str, path: str) -> _Sprite:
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
    return _Sprite(sprite, (sx, sy), (source_w, source_h), duration)


def _entries(doc: Dict[str, Any], layout: str) -> List[Tuple[Optional[str], Any]]:
    """(name, entry) of each frame, in the atlas's order."""
    if layout == "hash":
        return list(doc["frames"].items())
    return [(e.get("filename") if isinstance(e, dict) else None, e) for e in doc["frames"]]


def _engine_sheet(path: str, doc: Dict[str, Any], layout: str) -> Source:
    found = doc.get("meta")
    meta: Dict[str, Any] = found if isinstance(found, dict) else {}
    sheet = _sheet_image(path, meta.get("image"))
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
    for number, (name, entry) in enumerate(_entries(doc, layout)):
        where = f"frame {name!r}" if isinstance(name, str) else f"frame {number}"
        if not isinstance(name, str):
            name = None
        sprite = _sprite(sheet, entry, where, path)
        (h, w), (sx, sy), (source_w, source_h) = sprite.picture.shape[:2], sprite.at, sprite.source
        kind = kinds[number] if number < len(kinds) and kinds[number] in (BACKGROUND, SHADOW, FRAME) else FRAME
        if ours is not None:
            decoded += w * h
            if decoded > max_pixels():
                raise Failure(f"{where}: the frames come to more than {max_pixels()} pixels", path)
            # The sprite is the stored frame itself: placed whole, as it was.
            frames.append(SourceFrame(sprite.picture.copy(), (origin[0] + sx, origin[1] + sy), kind, sprite.duration, name))
            continue
        canvases.add((source_w, source_h))
        if sx < 0 or sy < 0 or sx + w > source_w or sy + h > source_h:
            raise Failure(f"{where}: the sprite at ({sx}, {sy}) does not fit its {source_w}x{source_h} source", path)
        decoded += source_w * source_h
        if decoded > max_pixels():
            raise Failure(f"{where}: the frames' source canvases come to more than {max_pixels()} pixels", path)
        canvas = np.zeros((source_h, source_w, 4), dtype=np.uint8)
        canvas[sy : sy + h, sx : sx + w] = sprite.picture
        frames.append(SourceFrame(canvas, None, kind, sprite.duration, name))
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


def read_sheet(path: str) -> Source:
    """The frames of a sprite sheet, through its JSON atlas."""
    doc = atlas_document(path)
    try:
        layout = atlas_layout(doc)
    except Failure as e:
        raise Failure(str(e), path) from None
    if layout == "keyed":
        return read_picture_keyed(path, doc)
    return _oxa_sheet(path, doc) if layout == "oxa" else _engine_sheet(path, doc, layout)
