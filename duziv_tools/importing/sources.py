"""Where imported frames come from: still images, animated GIF, APNG and
WebP (every frame, composited) read here, and sprite sheets handed to the
reader of their atlas's dialect, told by the atlas's content.
Needs Pillow and numpy.
"""
from __future__ import annotations

import os
from collections import Counter
from dataclasses import dataclass
from typing import List, Optional, Sequence

import numpy as np
from PIL import Image

from duziv_tools.failure import Failure
from duziv_tools.foreign.atlases import JSON, TEXT, XML, atlas_pictures, input_kind
from duziv_tools.foreign.json_atlas import _picture_names, atlas_document, atlas_layout, read_sheet
from duziv_tools.foreign.png import own_png, png_frames
from duziv_tools.foreign.text_atlas import read_text_atlas
from duziv_tools.foreign.xml_atlas import read_xml_atlas
from duziv_tools.importing.reading import (
    BAD_IMAGE, Source, SourceFrame, _current, canvas_cap, charge_decode, check_frame, check_size, image_failure,
    pillow_warnings, reading, rgba_of,
)

def _loop(image: Image.Image) -> Optional[int]:
    loop = image.info.get("loop")
    return loop if isinstance(loop, int) and 0 <= loop <= 0xFFFF else None


def read_image(path: str) -> Source:
    """Every frame of an image: one for a still, each composited frame (as
    Pillow applies the format's disposal and blending, or for animated PNGs
    the import itself) for an animation."""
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


def sheet_pictures(path: str) -> List[str]:
    """The pictures an atlas names, as paths beside the atlas; empty when
    the atlas does not read or names none (reading it says why)."""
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


def read_source(path: str) -> Source:
    """The frames of one import input, told by its content: an atlas (JSON,
    text or XML) or an image; within the reading in progress, else one of
    its own with the default cap."""
    if _current.get() is None:
        with reading():
            return _read_source(path)
    return _read_source(path)


def _read_source(path: str) -> Source:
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


def read_rgba(path: str) -> np.ndarray:
    """One image as a (height, width, 4) RGBA array."""
    try:
        with Image.open(os.fsencode(path)) as image:
            check_size(image, path)
            frames = getattr(image, "n_frames", 1)
            if frames != 1:
                raise Failure(f"holds {frames} frames; give one image per frame", path)
            keyed_grey = image.mode in ("1", "L", "I", "I;16") and "transparency" in image.info
            if image.format == "PNG" and (image.mode in ("RGB", "RGBA", "LA") or keyed_grey):
                own = own_png(path)
                if own is not None:
                    return own
            return rgba_of(image)
    except BAD_IMAGE as e:
        raise image_failure(path, e) from None
