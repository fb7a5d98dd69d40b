#!/usr/bin/env python3
"""Render every frame of an animation to a PNG file.

Each frame is written at its own size as <out>/frame_NNN.png (NNN is the
frame's index; frames of width or height 0 are skipped). The frame offsets are
not applied here; export_gif.py places frames on one canvas.

Needs Pillow (pip install ".[examples]").
"""
from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

import duziv
from PIL import Image


def load(animation: Path, palette: str = "") -> tuple[duziv.OxaF, duziv.OxaData]:
    """Load an animation; exits with a readable message when nothing loaded.

    The OxaF is returned too: the frames live only as long as it does.
    """
    oxa = duziv.OxaF()
    data = oxa.load(os.fspath(animation), io_pal=palette)
    if data is None:
        if not animation.is_file():
            raise SystemExit(f"{animation}: no such file")
        raise SystemExit(f"{animation}: nothing to render (no frames, or no palette; see the ERROR lines above)")
    return oxa, data


def frame_image(frame: duziv.OxaFrameBufferObject) -> Image.Image:
    return Image.frombytes("RGBA", (frame.width, frame.height), frame.pixels)


def render_frames(animation: Path, out: Path, palette: str = "") -> list[Path]:
    """Write one PNG per non-empty frame; returns the paths written."""
    oxa, _ = load(animation, palette)
    out.mkdir(parents=True, exist_ok=True)
    written = []
    for index, frame in enumerate(oxa.get_frame_buffer()):
        if frame.width == 0 or frame.height == 0:
            print(f"frame {index} is empty ({frame.width}x{frame.height}); skipped")
            continue
        path = out / f"frame_{index:03d}.png"
        frame_image(frame).save(path)
        written.append(path)
    return written


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("animation", type=Path, help="animation file to render")
    parser.add_argument("--out", type=Path, default=Path("frames"), help="output folder (default: frames)")
    parser.add_argument("--palette", default="", help="palette file to use instead of the one the animation names")
    args = parser.parse_args(argv)
    written = render_frames(args.animation, args.out, args.palette)
    print(f"wrote {len(written)} PNG files to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
