"""New colours for an animation (``oxa recolor``): another palette's colours,
turned hues, swapped entries; the frames keep their palette indices."""
from __future__ import annotations

import colorsys
import os
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional, Sequence, Tuple

import duziv

from duziv_tools.files import is_regular, module_path, os_reason, shown
from duziv_tools.model import Failure, load_pictures
from duziv_tools.encode import Color, encode_palette, palette_location


def turned(color: Color, hue: float, saturation: float = 1.0) -> Color:
    """``color`` with its hue turned by ``hue`` degrees and its saturation scaled."""
    r0, g0, b0, a = color
    h, s, v = colorsys.rgb_to_hsv(r0 / 255, g0 / 255, b0 / 255)
    r, g, b = colorsys.hsv_to_rgb((h + hue / 360) % 1.0, min(1.0, s * saturation), v)
    return (round(r * 255), round(g * 255), round(b * 255), a)


def rgba(palette: duziv.PalF) -> List[Color]:
    return [(c.r, c.g, c.b, c.a) for c in palette.colors()]


def set_colors(palette: duziv.PalF, colors: Sequence[Color]) -> None:
    """Give ``palette`` exactly these colours (at most 256; a loaded palette
    fills up to 256 with opaque black). A PalFColor cannot be made from
    Python, so the colours go in the way a load's do: through a palette file."""
    model = palette.color_model()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "colors.pal")
        with open(path, "wb") as f:
            f.write(encode_palette(colors))
        palette.color_model(0)  # the file is written red byte first
        try:
            if palette.load(path) != 1:
                raise Failure("could not read back the new colours")
        finally:
            palette.color_model(model)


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


def _status(path: Path) -> Optional[Tuple[int, int, int, int]]:
    try:
        st = os.stat(os.fsencode(path))
    except OSError:
        return None
    return (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def _saved(path: Path, before: Optional[Tuple[int, int, int, int]], what: str) -> None:
    """The module's save skips a file it cannot open without a word (or
    with an ERROR line only, for the palette): check that one was written."""
    if os.path.exists(os.fsencode(path)) and not os.path.isfile(os.fsencode(path)):
        return  # a pipe or device shows no sign of a write in its status
    after = _status(path)
    if after is None or after == before:
        raise Failure(f"cannot write the {what} {shown(path)} (see the ERROR line above)")


def recolor(job: Recolor) -> Tuple[Path, str]:
    """Load, change the colours, save with OxaF.save (whole or absent, mode,
    owner and symlinks kept); returns the palette written and the location
    the animation stores for it."""
    if job.palette:
        from duziv_tools.palettes import foreign_palette

        foreign = foreign_palette(job.palette)
        if foreign is not None:
            raise Failure(foreign)
        check = duziv.PalF()
        if is_regular(job.palette) is not None or check.load(os.fsencode(job.palette)) != 1:
            raise Failure("not a palette file the module can load (see the ERROR line above)", job.palette)
    load = load_pictures(job.file, job.palette)
    data = load.data
    colors = rgba(data.palette)[:256]
    changed = colors
    if job.hue or job.saturation != 1.0:
        changed = [turned(c, job.hue, job.saturation) for c in changed]
    changed = swapped(changed, job.swaps)
    if changed != colors:
        set_colors(data.palette, changed)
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
    before_out, before_pal = _status(out), _status(palette_out)
    try:
        load.oxa.save(module_path(out), module_path(project), module_path(palette_out))
    except OSError as e:
        # Name the file as the user did, not as the module was given it.
        named = palette_out if e.filename is not None and os.fsencode(e.filename) == module_path(palette_out) else out
        raise Failure(f"cannot write: {shown(named)}: {e.strerror or e}") from None
    except (ValueError, RuntimeError) as e:
        raise Failure(f"cannot save: {shown(e)}") from None
    _saved(out, before_out, "animation")
    _saved(palette_out, before_pal, "palette")
    from duziv_tools.notes import carry

    # The frames are the same; the bytes, and so the notes' hash, are new.
    carry(load.notes, len(load.frames), out)
    return palette_out, palette_location(os.fspath(palette_out), os.fspath(project))
