#!/usr/bin/env python3
"""Recolour an animation's palette and save the animation with it.

Loads the animation, turns every palette colour's hue by --hue degrees (and
scales its saturation by --saturation), and saves the animation as
<project>/<name>.oxa with its palette as <project>/pal/<name>.pal. The saved
animation stores the location "pal/<name>.pal" relative to <project>, so it
loads again without naming the palette.

Colours cannot be created from Python (PalFColor has no constructor), so the
new colours reach the palette the way the loader's do: written as a palette
file and read with PalF.load.

Needs only duziv.
"""
from __future__ import annotations

import argparse
import colorsys
import os
import sys
import tempfile
from pathlib import Path

import duziv

from oxa_encode import Color, encode_palette


def recolored(color: duziv.PalFColor, hue: float, saturation: float) -> Color:
    h, s, v = colorsys.rgb_to_hsv(color.r / 255, color.g / 255, color.b / 255)
    r, g, b = colorsys.hsv_to_rgb((h + hue / 360) % 1.0, min(1.0, s * saturation), v)
    return (round(r * 255), round(g * 255), round(b * 255), color.a)


def replace_colors(palette: duziv.PalF, colors: list[Color]) -> None:
    """Give ``palette`` exactly these colours, through a palette file."""
    model = palette.color_model()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "colors.pal")
        with open(path, "wb") as f:
            f.write(encode_palette(colors))
        palette.color_model(0)  # the file is written red byte first
        try:
            if palette.load(path) != 1:
                raise SystemExit("could not read back the new colours")
        finally:
            palette.color_model(model)


def recolor(animation: Path, project: Path, name: str, hue: float, saturation: float = 1.0, palette: str = "") -> Path:
    """Save a recoloured copy; returns the new animation's path."""
    oxa = duziv.OxaF()
    data = oxa.load(os.fspath(animation), io_pal=palette)
    if data is None:
        raise SystemExit(f"{animation}: could not load (missing file, or no frames or palette)")
    # Indices are single bytes, so no more than 256 colours are ever used.
    colors = data.palette.colors()[:256]
    replace_colors(data.palette, [recolored(c, hue, saturation) for c in colors])
    project.mkdir(parents=True, exist_ok=True)
    (project / "pal").mkdir(exist_ok=True)
    out = project / f"{name}.oxa"
    oxa.save(os.fspath(out), os.fspath(project), os.fspath(project / "pal" / f"{name}.pal"))
    return out


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("animation", type=Path, help="animation file to recolour")
    parser.add_argument("--project", type=Path, default=Path("recolored"), help="project folder to save into")
    parser.add_argument("--name", default="recolored", help="file name stem of the saved files (default: recolored)")
    parser.add_argument("--hue", type=float, default=180.0, help="degrees to turn every hue (default: 180)")
    parser.add_argument("--saturation", type=float, default=1.0, help="saturation factor (default: 1)")
    parser.add_argument("--palette", default="", help="palette file to use instead of the one the animation names")
    args = parser.parse_args(argv)
    out = recolor(args.animation, args.project, args.name, args.hue, args.saturation, args.palette)
    reader = duziv.OxaF()
    if reader.load(os.fspath(out)) is None:
        raise SystemExit(f"{out} was saved but does not load again")
    print(f"wrote {out} and {args.project / 'pal' / (args.name + '.pal')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
