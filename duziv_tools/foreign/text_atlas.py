"""Text atlases of pages and regions: a page's picture name, its key lines,
then each region's name and key lines. Needs numpy."""
from __future__ import annotations

from typing import Dict, List, Optional, Tuple

from duziv_tools.failure import Failure
from duziv_tools.foreign.atlas_sprites import _Budget, _one_canvas, _placed
from duziv_tools.importing.reading import Source, SourceFrame, _cut, _sheet_image, read_atlas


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
