#!/usr/bin/env python3
"""Copy a palette with one more entry, fully transparent, at its end.

`oxa render --indexed` writes palette PNGs whose background is the first
palette entry with alpha 0; a palette made for opaque sprites has none. The
entry goes after every existing one, so the indices the animation stores
keep their colours:

    python3 examples/clear_entry.py demo/pal/sample.pal -o demo/pal/clear.pal
    oxa render demo/sample.oxa -o demo/indexed --indexed --palette demo/pal/clear.pal

Needs only duziv_tools (no Pillow for this project's .pal files).
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import List, Optional

from duziv_tools.encode import encode_palette
from duziv_tools.palettes import PaletteError, read_palette


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("palette", help="palette file to copy (any format `oxa palette convert` reads)")
    parser.add_argument("-o", "--out", type=Path, required=True, help="palette file to write (this project's .pal)")
    args = parser.parse_args(argv)
    try:
        colors = read_palette(args.palette).colors
    except (PaletteError, OSError) as e:
        raise SystemExit(f"{args.palette}: {e}")
    clear = next((i for i, c in enumerate(colors) if c[3] == 0), None)
    if clear is None:
        if len(colors) >= 256:
            raise SystemExit(f"{args.palette}: 256 colours already; there is no room for another")
        colors, clear = list(colors) + [(0, 0, 0, 0)], len(colors)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_bytes(encode_palette(colors))
    print(f"wrote {args.out}: {len(colors)} colours, entry {clear} transparent")
    return 0


if __name__ == "__main__":
    sys.exit(main())
