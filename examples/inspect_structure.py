#!/usr/bin/env python3
"""Print an animation's structure: header, palette, frames, rows and runs.

One line per frame; --rows adds a line per row with its runs as
"+skip×length [indices]" ("+skip×length shadow" in shadow frames). The same
as `oxa info ANIM`, which also takes --json.

Needs only duziv and duziv_tools.
"""
from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import List, Optional

from duziv_tools.model import Failure, open_animation
from duziv_tools.structure import info, info_lines


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("animation", type=Path, help="animation file")
    parser.add_argument("--rows", action="store_true", help="list every row's runs")
    args = parser.parse_args(argv)
    path = os.fspath(args.animation)
    try:
        # The model is there even when nothing renders (no palette, say).
        load = open_animation(path)
    except Failure as e:
        raise SystemExit(f"{path}: {e}")
    print("\n".join(info_lines(info(load, rows=args.rows), rows=args.rows)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
