"""New colours for an animation (``oxa recolor``): another palette's colours,
turned hues, swapped entries; the frames keep their palette indices."""
from __future__ import annotations

import colorsys
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional, Sequence, Tuple, Union

import duziv

from duziv_tools.disk.writing import write_bytes, written_together
from duziv_tools.disk.paths import is_regular, os_reason, shown
from duziv_tools.loading.load import Load, load_pictures
from duziv_tools.failure import Failure
from duziv_tools.encode import Color, encode_palette, palette_location
from duziv_tools.foreign.palettes import foreign_palette
from duziv_tools.loading.notes import carry


def turned(color: Color, hue: float, saturation: float = 1.0) -> Color:
    """``color`` with its hue turned by ``hue`` degrees and its saturation scaled."""
    r0, g0, b0, a = color
    h, s, v = colorsys.rgb_to_hsv(r0 / 255, g0 / 255, b0 / 255)
    r, g, b = colorsys.hsv_to_rgb((h + hue / 360) % 1.0, min(1.0, s * saturation), v)
    return (round(r * 255), round(g * 255), round(b * 255), a)


def rgba(palette: duziv.PalF) -> List[Color]:
    return [(c.r, c.g, c.b, c.a) for c in palette.colors()]


def swapped(colors: Sequence[Color], swaps: Sequence[Tuple[int, int]]) -> List[Color]:
    out = list(colors)
    for i, j in swaps:
        if max(i, j) >= len(out):
            raise Failure(f"--swap {i}:{j}: the palette has {len(out)} colours")
        out[i], out[j] = out[j], out[i]
    return out


@dataclass
class Recolor:
    file: str
    out: Path
    palette: str = ""  # take this palette file's colours
    swaps: List[Tuple[int, int]] = field(default_factory=list)
    hue: float = 0.0
    saturation: float = 1.0
    palette_out: Optional[Path] = None  # default: pal/<out stem>.pal beside out
    project: Optional[Path] = None  # default: out's folder

    def palette_target(self) -> Path:
        return self.palette_out or self.out.parent / "pal" / f"{self.out.stem}.pal"


def recolor(job: Recolor, opened: Union[Load, Failure, None] = None) -> Tuple[Path, str]:
    """Load, change the colours, save with OxaF.save (whole or absent, mode,
    owner and symlinks kept); returns the palette written and the location
    the animation stores for it."""
    if job.palette:
        foreign = foreign_palette(job.palette)
        if foreign is not None:
            raise Failure(foreign)
        check = duziv.PalF()
        if is_regular(job.palette) is not None or check.load(os.fsencode(job.palette)) != 1:
            raise Failure("not a palette file the module can load (see the ERROR line above)", job.palette)
    if isinstance(opened, Failure):
        raise opened
    if opened is not None:
        # Opened quietly by the caller (to claim its palette): said and drawn now.
        load = opened
        load.say_and_render()
    else:
        load = load_pictures(job.file, job.palette)
    colors = load.colors[:256]
    changed = colors
    if job.hue or job.saturation != 1.0:
        changed = [turned(c, job.hue, job.saturation) for c in changed]
    changed = swapped(changed, job.swaps)
    out = job.out
    palette_out = job.palette_target()
    project = job.project or out.parent
    try:
        out.parent.mkdir(parents=True, exist_ok=True)
        palette_out.parent.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise Failure(f"cannot write: {os_reason(e)}") from None
    for path, what in ((out, "animation"), (palette_out, "palette")):
        if os.path.isdir(os.fsencode(path)):
            raise Failure(f"cannot write the {what} {shown(path)}: is a directory")
    location = palette_location(os.fspath(palette_out), os.fspath(project))
    try:
        data = saved_bytes(load, location)
    except ValueError as e:
        raise Failure(f"cannot save: {shown(e)}") from None
    # As OxaF.save: the animation, then its palette, each whole or not at all.
    try:
        with written_together():
            write_bytes(out, data)
            write_bytes(palette_out, encode_palette(changed))
    except OSError as e:
        raise Failure(f"cannot write: {os_reason(e)}") from None

    # The frames are the same; the bytes, and so the notes' hash, are new.
    carry(load.notes, len(load.frames), out)
    return palette_out, location


def saved_bytes(load: Load, location: str) -> bytes:
    """The animation file ``OxaF.save`` writes for ``load``: every stored
    record as read, the header block when the flag byte is exactly 1."""
    import _duziv_tools

    frames = [(load.door, f.index, f.x_offset, f.y_offset, f.is_shadow) for f in load.frames]
    return _duziv_tools.encode_animation(frames, os.fsencode(location), load.speed, load.layout.background_flag == 1)
