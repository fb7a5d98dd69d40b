"""Sprite atlases beside the JSON ones of ``sources``, each told by its
content, not its name: the JSON atlas keyed by picture (y counted from the
sheet's bottom), the text atlas of pages and regions, and the XML
``TextureAtlas``. Each gives its sprites' names and, where every sprite
was cut from one size of picture, that canvas. Needs numpy.
"""
from __future__ import annotations

import math
import os
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from duziv_tools.failure import Failure
from duziv_tools.importing.reading import Source, SourceFrame, _cut, _number, _sheet_image, max_pixels, read_atlas
from duziv_tools.disk.paths import module_path

JSON, TEXT, XML, PICTURE = "json", "text", "xml", "picture"
# Enough of a file to tell an atlas from a picture.
SNIFF = 4096
# The keys a text atlas's page or region lines carry: a first line followed
# by one of these is a page of such an atlas.
TEXT_KEYS = frozenset(
    ("size", "format", "filter", "repeat", "pma", "scale", "rotate", "xy", "bounds", "orig", "offset", "offsets", "index",
     "split", "pad")
)


def input_kind(path: str) -> str:
    """What an import input is, from its first bytes: JSON, TEXT or XML for
    an atlas, else PICTURE (the picture reader says what is wrong with a file
    that is neither). A name ending in .json is always read as JSON."""
    if path.lower().endswith(".json"):
        return JSON

    try:
        fd = os.open(module_path(path), os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return PICTURE
    try:
        import stat

        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return PICTURE
        head = os.read(fd, SNIFF)
    except OSError:
        return PICTURE
    finally:
        os.close(fd)
    if head.startswith(b"\xef\xbb\xbf"):
        head = head[3:]
    if b"\0" in head:
        return PICTURE
    start = head.lstrip(b" \t\r\n")[:1]
    if start == b"{":
        return JSON
    if start == b"<":
        return XML
    lines = [line.strip() for line in head.decode("utf-8", "replace").splitlines() if line.strip()]
    if len(lines) >= 2 and ":" not in lines[0] and lines[1].split(":", 1)[0].strip() in TEXT_KEYS and ":" in lines[1]:
        return TEXT
    return PICTURE


def _placed(sprite: np.ndarray, canvas: Tuple[int, int], at: Tuple[int, int], where: str, path: str) -> np.ndarray:
    """``sprite`` on a clear canvas of ``canvas`` (w, h) with its top-left at ``at``."""
    (cw, ch), (x, y) = canvas, at
    h, w = sprite.shape[:2]
    if x < 0 or y < 0 or x + w > cw or y + h > ch:
        raise Failure(f"{where}: the {w}x{h} sprite at ({x}, {y}) does not fit its {cw}x{ch} original", path)
    out = np.zeros((ch, cw, 4), dtype=np.uint8)
    out[y : y + h, x : x + w] = sprite
    return out


class _Budget:
    """Pixels an atlas's frames come to, within --max-pixels together."""

    def __init__(self, path: str) -> None:
        self.path, self.pixels = path, 0

    def take(self, w: int, h: int, where: str) -> None:
        self.pixels += max(w, 0) * max(h, 0)
        if self.pixels > max_pixels():
            raise Failure(f"{where}: the frames come to more than {max_pixels()} pixels", self.path)


def _one_canvas(canvases: List[Tuple[int, int]]) -> Optional[Tuple[int, int]]:
    return canvases[0] if canvases and all(c == canvases[0] for c in canvases) else None


# ---------------------------------------------------------------- JSON keyed by picture


def _is_rect(value: Any) -> bool:
    return isinstance(value, list) and len(value) == 4 and all(
        isinstance(v, (int, float)) and not isinstance(v, bool) for v in value
    )


def is_picture_keyed(doc: Any) -> bool:
    """A JSON object of pictures, each an object of sprite names to [x, y, w, h]."""
    return (
        isinstance(doc, dict) and bool(doc)
        and all(isinstance(page, dict) and all(_is_rect(r) for r in page.values()) for page in doc.values())
    )


def picture_keyed_pictures(doc: Dict[str, Any]) -> List[str]:
    return [name for name in doc if isinstance(name, str)]


def read_picture_keyed(path: str, doc: Dict[str, Any]) -> Source:
    """Each sprite of each picture, in the order given, named; its rectangle's
    y is counted from the bottom of its picture."""
    frames: List[SourceFrame] = []
    budget = _Budget(path)
    for picture, sprites in doc.items():
        sheet = _sheet_image(path, picture)
        height = sheet.shape[0]
        for name, rect in sprites.items():
            where = f"sprite {name!r}"
            x, y, w, h = (_number(v, f"{where}[{i}]", path) for i, v in enumerate(rect))
            budget.take(w, h, where)
            top = height - y - h
            frames.append(SourceFrame(_cut(sheet, x, top, w, h, where).copy(), name=name))
    return Source(path, frames)


# ---------------------------------------------------------------- text atlas

TEXT_FORMAT = "text atlas"


def _text_pages(path: str) -> List[Tuple[str, Dict[str, str], List[Tuple[str, Dict[str, str], int]]]]:
    """(picture, its properties, [(region name, its properties, line)]) per
    page. A page begins with its picture's name after a blank line (or at the
    top); its property lines follow; then each region is a name line and its
    property lines, indented or not."""
    try:
        text = read_atlas(path).decode("utf-8-sig")
    except UnicodeDecodeError as e:
        raise Failure(f"not a {TEXT_FORMAT}: not UTF-8 text ({e.reason} at byte {e.start})", path) from None
    pages: List[Tuple[str, Dict[str, str], List[Tuple[str, Dict[str, str], int]]]] = []
    new_page = True
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if not stripped:
            new_page = True
            continue
        key, colon, value = stripped.partition(":")
        if new_page:
            if colon and not pages:
                raise Failure(f"line {number}: a {TEXT_FORMAT} begins with its picture's name", path)
            if not colon:
                pages.append((stripped, {}, []))
                new_page = False
                continue
            new_page = False
        if not colon:
            pages[-1][2].append((stripped, {}, number))
            continue
        regions = pages[-1][2]
        target = regions[-1][1] if regions else pages[-1][1]
        target[key.strip()] = value.strip()
    if not pages:
        raise Failure(f"an empty {TEXT_FORMAT}", path)
    return pages


def _numbers(value: Optional[str], count: int, what: str, path: str) -> Optional[Tuple[int, ...]]:
    if value is None:
        return None
    parts = [p.strip() for p in value.split(",")]
    try:
        numbers = tuple(int(p) for p in parts)
    except ValueError:
        numbers = ()
    if len(numbers) != count:
        raise Failure(f"{what} is {value!r}, not {count} whole numbers", path)
    return numbers


def text_pictures(path: str) -> List[str]:
    return [page for page, _, _ in _text_pages(path)]


def read_text_atlas(path: str) -> Source:
    """Each region of each page in the order given, on its original picture:
    ``xy`` and ``size`` (or ``bounds``) place it on the page from the top-left,
    ``orig`` and ``offset`` (or ``offsets``) place it on its original, the
    offset counted from the original's bottom-left. A region with ``index``
    0 or more is one of a numbered run and is named NAME_INDEX."""
    frames: List[SourceFrame] = []
    canvases: List[Tuple[int, int]] = []
    budget = _Budget(path)
    for picture, _, regions in _text_pages(path):
        sheet = _sheet_image(path, picture)
        for name, props, line in regions:
            where = f"region {name!r} (line {line})"
            rotate = props.get("rotate", "false").lower()
            if rotate not in ("false", "0"):
                raise Failure(f"{where} is stored rotated; the {TEXT_FORMAT}'s rotated regions are not read", path)
            bounds = _numbers(props.get("bounds"), 4, f"{where} bounds", path)
            if bounds is not None:
                x, y, w, h = bounds
            else:
                xy = _numbers(props.get("xy"), 2, f"{where} xy", path)
                size = _numbers(props.get("size"), 2, f"{where} size", path)
                if xy is None or size is None:
                    raise Failure(f"{where} has no xy and size (or bounds)", path)
                (x, y), (w, h) = xy, size
            offsets = _numbers(props.get("offsets"), 4, f"{where} offsets", path)
            if offsets is not None:
                ox, oy, ow, oh = offsets
            else:
                orig = _numbers(props.get("orig"), 2, f"{where} orig", path) or (w, h)
                ox, oy = _numbers(props.get("offset"), 2, f"{where} offset", path) or (0, 0)
                ow, oh = orig
            budget.take(ow, oh, where)
            sprite = _cut(sheet, x, y, w, h, where)
            # The offset reaches from the original's bottom-left to the sprite's.
            frame = _placed(sprite, (ow, oh), (ox, oh - oy - h), where, path)
            index = _numbers(props.get("index"), 1, f"{where} index", path) or (-1,)
            frames.append(SourceFrame(frame, name=f"{name}_{index[0]}" if index[0] >= 0 else name))
            canvases.append((ow, oh))
    return Source(path, frames, canvas=_one_canvas(canvases))


# ---------------------------------------------------------------- XML atlas

XML_FORMAT = "XML TextureAtlas"


def _xml_elements(path: str) -> List[Tuple[str, Dict[str, str]]]:
    """Every element's name and attributes, in document order. A document
    with a DOCTYPE is refused before anything in it is read: no entity it
    could declare is ever expanded, and nothing outside it is fetched."""
    from xml.parsers import expat

    raw = read_atlas(path)
    elements: List[Tuple[str, Dict[str, str]]] = []

    class Refused(Exception):
        pass

    def doctype(*_: Any) -> None:
        raise Refused("holds a DOCTYPE; an atlas needs none, and none is read")

    def entity(*_: Any) -> None:
        raise Refused("declares an entity; none is read")

    parser = expat.ParserCreate()
    parser.StartDoctypeDeclHandler = doctype
    parser.EntityDeclHandler = entity
    parser.StartElementHandler = lambda name, attrs: elements.append((name, dict(attrs)))
    try:
        parser.Parse(raw, True)
    except Refused as e:
        raise Failure(f"{XML_FORMAT}: {e}", path) from None
    except expat.ExpatError as e:
        raise Failure(f"not XML this reads: {expat.ErrorString(e.code)} at line {e.lineno}", path) from None
    if not elements or elements[0][0] != "TextureAtlas":
        raise Failure(f"not a sprite atlas this reads: an XML document whose root is not TextureAtlas", path)
    return elements


def _attribute(attrs: Dict[str, str], key: str, where: str, path: str, default: Optional[int] = None) -> int:
    value = attrs.get(key)
    if value is None:
        if default is None:
            raise Failure(f"{where} has no {key}", path)
        return default
    try:
        number = float(value)
    except ValueError:
        number = math.nan
    if not math.isfinite(number) or number != int(number):
        raise Failure(f"{where} {key} is {value!r}, not a whole number", path)
    return int(number)


def xml_pictures(path: str) -> List[str]:
    name = _xml_elements(path)[0][1].get("imagePath")
    return [name] if name else []


def read_xml_atlas(path: str) -> Source:
    """Each SubTexture in the order given, named: ``x``, ``y``, ``width``,
    ``height`` on the picture, and, when given, a frame of ``frameWidth`` x
    ``frameHeight`` in which the sprite sits at (-frameX, -frameY)."""
    elements = _xml_elements(path)
    sheet = _sheet_image(path, elements[0][1].get("imagePath"))
    frames: List[SourceFrame] = []
    canvases: List[Tuple[int, int]] = []
    budget = _Budget(path)
    for tag, attrs in elements[1:]:
        if tag != "SubTexture":
            continue
        name = attrs.get("name", str(len(frames)))
        where = f"SubTexture {name!r}"
        if attrs.get("rotated", "false").lower() not in ("false", "0"):
            raise Failure(f"{where} is stored rotated; the {XML_FORMAT}'s rotated sprites are not read", path)
        x, y, w, h = (_attribute(attrs, k, where, path) for k in ("x", "y", "width", "height"))
        fx, fy = (_attribute(attrs, k, where, path, 0) for k in ("frameX", "frameY"))
        fw, fh = _attribute(attrs, "frameWidth", where, path, w), _attribute(attrs, "frameHeight", where, path, h)
        budget.take(fw, fh, where)
        frame = _placed(_cut(sheet, x, y, w, h, where), (fw, fh), (-fx, -fy), where, path)
        frames.append(SourceFrame(frame, name=name))
        canvases.append((fw, fh))
    return Source(path, frames, canvas=_one_canvas(canvases))


# ---------------------------------------------------------------- any of them


def atlas_pictures(path: str) -> List[str]:
    """The pictures a text or XML atlas names, as paths beside it; empty when
    it does not read (reading it says why)."""
    kind = input_kind(path)
    try:
        names = text_pictures(path) if kind == TEXT else xml_pictures(path) if kind == XML else []
    except Failure:
        return []
    return [os.path.join(os.path.dirname(path), n) for n in names if n and "\0" not in n]
