#!/usr/bin/env python3
"""Render every frame of an animation to a PNG file, with duziv_tools.

Each frame is written at its own size as <out>/<name>_NNN.png (NNN is the
frame's index; frames of width or height 0 have no picture). The same as
`oxa render ANIM -o OUT`.

Needs Pillow and numpy (pip install ".[cli]").
"""
from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import List, Optional

from duziv_tools.formats import Options
from duziv_tools.model import Failure, load_pictures
from duziv_tools.render import write_pngs


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("animation", type=Path, help="animation file to render")
    parser.add_argument("--out", type=Path, default=Path("frames"), help="output folder (default: frames)")
    parser.add_argument("--palette", default="", help="palette file to use instead of the one the animation names")
    args = parser.parse_args(argv)
    try:
        loaded = load_pictures(os.fspath(args.animation), args.palette)  # keeps the OxaF alive with the frames
    except Failure as e:
        raise SystemExit(f"{args.animation}: {e}")
    args.out.mkdir(parents=True, exist_ok=True)
    written = write_pngs(loaded, args.out, args.animation.stem, Options())
    print(f"wrote {len(written)} PNG files to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
