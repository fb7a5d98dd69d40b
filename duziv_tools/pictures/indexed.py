"""Palette pictures of the stored indices (``render --indexed``): PNG frames,
scene PNGs and sheets whose palette is the animation's as loaded (alpha
through tRNS) and whose pixels are the indices the runs store, so an
indexed editor sees the animation's own colour slots. Pixels no run paints
take the first palette entry whose alpha is 0. Needs Pillow and numpy.
"""
from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, BinaryIO, Callable, List, Optional, Sequence, Tuple

import numpy as np
from PIL import Image

from duziv_tools.disk.writing import write_atomic
from duziv_tools.failure import Failure
from duziv_tools.loading.load import Load, scene_frames
from duziv_tools.pictures.canvas import picked, scene_box
from duziv_tools.pictures.registry import Options

if TYPE_CHECKING:
    from pathlib import Path


class Table:
    """The animation's palette as a PNG carries it."""

    def __init__(self, load: Load) -> None:
        colors = load.colors
        clear = next((i for i, c in enumerate(colors) if c[3] == 0), None)
        if clear is None:
            raise Failure(
                "no transparent palette entry; --indexed needs one (alpha 0) for the pixels no run paints"
            )
        self.colors = colors
        self.clear = clear

    def picture(self, indices: np.ndarray, options: Options) -> Image.Image:
        """A mode-P picture of ``indices``, enlarged --scale times."""
        if options.scale != 1:
            indices = np.repeat(np.repeat(indices, options.scale, axis=0), options.scale, axis=1)
        image = Image.frombytes("P", (indices.shape[1], indices.shape[0]), np.ascontiguousarray(indices).tobytes())
        image.putpalette(bytes(v for c in self.colors for v in c[:3]), "RGB")
        image.info["transparency"] = bytes(c[3] for c in self.colors)
        return image


def frame_indices(load: Load, index: int, table: Table) -> Tuple[np.ndarray, np.ndarray]:
    """A stored frame's indices, (height, width), the transparent entry where
    no run paints, and where runs paint."""
    # The renderer's own indices and painted mask: the pixels it paints are
    # the ones written here, by construction.
    stored = np.asarray(load.door.indices(index))
    mask = np.asarray(load.door.painted(index)) != 0
    out = np.full(stored.shape, table.clear, dtype=np.uint8)
    out[mask] = stored[mask]
    return out, mask


def without_shadows(load: Load, picked: Sequence[int]) -> List[int]:
    """The picked frames less shadow frames, which hold no indices; a line
    of the load's warnings names those left out."""
    shadows = [i for i in picked if load.frames[i].kind == "shadow"]
    if shadows:
        shown = ", ".join(str(i) for i in shadows)
        load.warnings.append(f"--indexed: shadow frames hold no indices and are left out ({shown})")
    return [i for i in picked if i not in set(shadows)]


def save(image: Image.Image, options: Options) -> Callable[[BinaryIO], None]:
    return lambda f: image.save(f, format="PNG", compress_level=options.compress_level)


def write_pngs(load: Load, out: "Path", stem: str, options: Options) -> List["Path"]:
    """A palette PNG per picked frame, or with --canvas/--canvas-size per
    scene frame: the background frame's indices under the frame's."""
    if options.bg is not None:
        raise Failure("--indexed pictures keep the stored indices; a --bg colour cannot lie under them")
    table = Table(load)
    written: List["Path"] = []
    if not options.scene_pngs:
        for i in without_shadows(load, picked(options.frames, len(load.frames), "frames")):
            if load.frames[i].empty:
                continue
            indices, _ = frame_indices(load, i, table)
            written.append(out / f"{stem}_{i:03d}.png")
            write_atomic(written[-1], save(table.picture(indices, options), options))
        return written
    backdrop, shadows, order = scene_frames(load.frames)
    if shadows:
        raise Failure("--indexed scene pictures cannot hold shadow frames, which are drawn see-through over the scene")
    left, top, right, bottom = scene_box(load, options)
    base = np.full((bottom - top, right - left), table.clear, dtype=np.uint8)
    if backdrop is not None:
        _lay(base, load, backdrop, table, left, top)
    shown: Sequence[Optional[int]] = order or [None]
    for n in picked(options.frames, len(shown), "scene frames"):
        scene = base.copy()
        if shown[n] is not None:
            _lay(scene, load, shown[n], table, left, top)  # type: ignore[arg-type]
        written.append(out / f"{stem}_{n:03d}.png")
        write_atomic(written[-1], save(table.picture(scene, options), options))
    return written


def _lay(canvas: np.ndarray, load: Load, index: int, table: Table, left: int, top: int) -> None:
    """Frame ``index``'s painted indices onto ``canvas``, whose top-left is
    (left, top) in the frames' space; parts outside it are cut."""
    frame = load.frames[index]
    if frame.empty:
        return
    indices, mask = frame_indices(load, index, table)
    x0, y0 = frame.x_offset - left, frame.y_offset - top
    cx0, cy0 = max(x0, 0), max(y0, 0)
    cx1, cy1 = min(x0 + frame.width, canvas.shape[1]), min(y0 + frame.height, canvas.shape[0])
    if cx1 <= cx0 or cy1 <= cy0:
        return
    part = (slice(cy0 - y0, cy1 - y0), slice(cx0 - x0, cx1 - x0))
    area = canvas[cy0:cy1, cx0:cx1]
    area[mask[part]] = indices[part][mask[part]]


def sheet_picture(
    load: Load, table: Table, indices: Sequence[int], places: Sequence[Tuple[int, int]], stored: Sequence[int],
    size: Tuple[int, int], options: Options,
) -> Image.Image:
    """The sheet as a palette picture: each stored frame's indices at its
    place (times --scale), its edge indices repeated --sheet-extrude times
    round it, the transparent entry elsewhere."""
    width, height = size
    scale, extrude = options.scale, options.sheet_extrude
    sheet = np.full((height, width), table.clear, dtype=np.uint8)
    for n in stored:
        grid, _ = frame_indices(load, indices[n], table)
        if scale != 1:
            grid = np.repeat(np.repeat(grid, scale, axis=0), scale, axis=1)
        if extrude:
            grid = np.pad(grid, extrude, mode="edge")
        x, y = places[n]
        sheet[y - extrude : y - extrude + grid.shape[0], x - extrude : x - extrude + grid.shape[1]] = grid
    return table.picture(sheet, dataclasses.replace(options, scale=1))

