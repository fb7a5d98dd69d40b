"""What a picture shows: the frames --frames picks, and the scene's canvas
(the box round every frame, the notes' canvas or --canvas-size). Rules on
a load alone, drawn by nothing here, so the colour and the palette
pictures share them."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import List, Optional, Sequence, Tuple

from duziv_tools.failure import Failure
from duziv_tools.loading.load import Load, scene_frames
from duziv_tools.pictures.registry import Options


@dataclass
class Scene:
    left: int
    top: int
    width: int
    height: int
    backdrop: Optional[int]  # index of the background frame
    shadows: List[int] = field(default_factory=list)
    order: List[int] = field(default_factory=list)  # the frames shown in turn

    @property
    def box(self) -> Tuple[int, int, int, int]:
        """(left, top, right, bottom)."""
        return (self.left, self.top, self.left + self.width, self.top + self.height)


def scene_of(load: Load) -> Scene:
    box = load.box
    if box is None:
        raise Failure("every frame is empty; there is no scene to draw")
    left, top, right, bottom = box
    backdrop, shadows, order = scene_frames(load.frames)
    return Scene(left, top, right - left, bottom - top, backdrop, shadows, order)


def picked(ranges: Optional[Sequence[Tuple[int, int]]], count: int, what: str) -> List[int]:
    """The indices ``--frames`` picks among ``count`` (all when None), in the
    order given; Failure for one that does not exist."""
    if ranges is None:
        return list(range(count))
    out: List[int] = []
    for first, last in ranges:
        last = count - 1 if last < 0 else last
        if first >= count or last >= count:
            raise Failure(f"--frames {first}-{last}: there are {count} {what}, counted 0..{count - 1}")
        out += range(first, last + 1)
    return out


def scene_box(load: Load, options: Options) -> Tuple[int, int, int, int]:
    """The canvas (left, top, right, bottom): W x H from (0, 0) with
    --canvas-size, else the canvas the notes give, else the box around
    every frame."""
    noted = load.notes.box() if load.notes is not None and options.canvas_size is None else None
    if noted is not None:
        width, height = noted[2] - noted[0], noted[3] - noted[1]
        if width * height * options.scale * options.scale > options.max_pixels:
            raise Failure(f"the notes' canvas {width}x{height} at --scale {options.scale} is above {options.max_pixels} pixels")
        return noted
    if options.canvas_size is not None:
        width, height = options.canvas_size
        if width * height * options.scale * options.scale > options.max_pixels:
            raise Failure(f"--canvas-size {width}x{height} at --scale {options.scale} is above {options.max_pixels} pixels")
        return (0, 0, width, height)
    return scene_of(load).box
