"""XML ``TextureAtlas`` files: one picture, a ``SubTexture`` a sprite, with
its place on the picture and on its original frame. Needs numpy."""
from __future__ import annotations

import math
from typing import Any, Dict, List, Optional, Tuple
from xml.parsers import expat

from duziv_tools.failure import Failure
from duziv_tools.foreign.atlas_sprites import _Budget, _one_canvas, _placed
from duziv_tools.importing.reading import Source, SourceFrame, _cut, _sheet_image, read_atlas


XML_FORMAT = "XML TextureAtlas"


def _xml_elements(path: str) -> List[Tuple[str, Dict[str, str]]]:
    """Every element's name and attributes, in document order. A document
    with a DOCTYPE is refused before anything in it is read: no entity it
    could declare is ever expanded, and nothing outside it is fetched."""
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
