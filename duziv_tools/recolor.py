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

from duziv_tools.animation import Failure, load, os_reason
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


def _writable(path: Path) -> None:
    """Make the folder and create the file as a save would, so a refusal
    comes with its reason (the module's save skips a file it cannot open)."""
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "ab"):
            pass
    except OSError as e:
        raise Failure(f"cannot write: {os_reason(e)}") from None


def recolor(job: Recolor) -> Tuple[Path, str]:
    """Load, change the colours, save; returns the palette written and the
    location the animation stores for it."""
    if job.palette:
        check = duziv.PalF()
        if os.path.isdir(job.palette) or check.load(job.palette) != 1:
            raise Failure("not a palette file the module can load (see the ERROR line above)", job.palette)
    loaded = load(job.file, job.palette)
    data = loaded.data
    colors = rgba(data.palette)[:256]
    changed = colors
    if job.hue or job.saturation != 1.0:
        changed = [turned(c, job.hue, job.saturation) for c in changed]
    changed = swapped(changed, job.swaps)
    if changed != colors:
        set_colors(data.palette, changed)
    out = job.out
    palette_out = job.palette_out or out.parent / "pal" / f"{out.stem}.pal"
    project = job.project or out.parent
    try:
        palette_out.parent.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise Failure(f"cannot write: {os_reason(e)}") from None
    # The animation goes to a temporary name first: a failed save leaves OUT as it was.
    tmp = out.with_name(f".{out.name}.{os.getpid()}.tmp")
    _writable(tmp)
    try:
        try:
            loaded.oxa.save(os.fspath(tmp), os.fspath(project), os.fspath(palette_out))
        except OSError as e:
            raise Failure(f"cannot write: {out}: {e.strerror}") from None
        except (ValueError, RuntimeError) as e:
            raise Failure(f"cannot save: {e}") from None
        # The module reports a palette it could not write with an ERROR line only.
        if not palette_out.is_file() or palette_out.stat().st_size != 4 + 4 * len(data.palette.colors()):
            raise Failure(f"cannot write the palette {palette_out} (see the ERROR line above)")
        os.replace(tmp, out)
    finally:
        if tmp.exists():
            tmp.unlink()
    return palette_out, palette_location(os.fspath(palette_out), os.fspath(project))
