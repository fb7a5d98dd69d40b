"""JSON atlases keyed by picture: {picture: {sprite: [x, y, w, h]}}, y
counted from the sheet's bottom. Needs numpy."""
from __future__ import annotations

from typing import Any, Dict, List

from duziv_tools.foreign.atlas_sprites import _Budget
from duziv_tools.importing.reading import Source, SourceFrame, _cut, _number, _sheet_image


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
