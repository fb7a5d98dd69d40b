#!/usr/bin/env python3
"""Export an animation's scene as an animated GIF, with duziv_tools.

The frames are placed by their offsets on one canvas; the background frame
lies under every other frame and shadow frames are drawn on it at
--shadow-alpha. Colours stay exact up to 255 of them. The same as
`oxa render ANIM -o FOLDER --format gif`.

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
from duziv_tools.render import write_gif


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("animation", type=Path, help="animation file to export")
    parser.add_argument("--out", type=Path, default=Path("."), help="folder for <name>.gif (default: .)")
    parser.add_argument("--ms", type=int, default=100, help="milliseconds per GIF frame (default: 100)")
    parser.add_argument("--shadow-alpha", type=int, default=128, help="opacity of shadow frames, 0..255 (default: 128)")
    args = parser.parse_args(argv)
    try:
        loaded = load_pictures(os.fspath(args.animation))
        args.out.mkdir(parents=True, exist_ok=True)
        options = Options(ms=args.ms, shadow_alpha=args.shadow_alpha)
        (gif,) = write_gif(loaded, args.out, args.animation.stem, options)
    except Failure as e:
        raise SystemExit(f"{args.animation}: {e}")
    print(f"wrote {gif}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
