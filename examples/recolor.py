#!/usr/bin/env python3
"""Turn the hues of an animation's palette and save it, with duziv_tools.

Saves the animation as <project>/<name>.oxa with its palette as
<project>/pal/<name>.pal (through OxaF.save, which stores the palette's path
relative to <project>, so it loads again without naming the palette). The
same as `oxa recolor ANIM --hue DEG -o PROJECT/NAME.oxa`.

Needs only duziv and duziv_tools.
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import List, Optional

from duziv_tools.model import Failure
from duziv_tools.recolor import Recolor, recolor


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("animation", help="animation file to recolour")
    parser.add_argument("--project", type=Path, default=Path("recolored"), help="project folder to save into")
    parser.add_argument("--name", default="recolored", help="file name stem of the saved files (default: recolored)")
    parser.add_argument("--hue", type=float, default=180.0, help="degrees to turn every hue (default: 180)")
    parser.add_argument("--saturation", type=float, default=1.0, help="saturation factor (default: 1)")
    args = parser.parse_args(argv)
    out = args.project / f"{args.name}.oxa"
    try:
        palette, location = recolor(Recolor(args.animation, out, hue=args.hue, saturation=args.saturation))
    except Failure as e:
        raise SystemExit(f"{e.path or args.animation}: {e}")
    print(f"wrote {out} and {palette} (stored as {location!r})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
