#!/usr/bin/env python3
"""Encode a picture drawn in text as an animation, with duziv_tools.encode.

Each line of the text file is one row: "." is a transparent pixel, "0"-"9"
and "a"-"f" are palette indices 0 to 15. A line holding only "---" starts the
next frame. Writes <out>.oxa and its palette <folder>/pal/<name>.pal (a
16-colour grey ramp), so the animation loads without naming the palette.

Needs only duziv_tools.encode, which uses the standard library alone.
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import List, Optional

from duziv_tools.encode import FramePlan, encode_animation, encode_palette


def frames_of(text: str) -> List[FramePlan]:
    frames: List[FramePlan] = []
    rows: List[List[Optional[int]]] = []
    for line in text.splitlines() + ["---"]:
        if line.strip() == "---":
            frames.append(FramePlan(rows))
            rows = []
        elif line.strip():
            rows.append([None if ch == "." else int(ch, 16) for ch in line.strip()])
    return frames


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("picture", type=Path, help="text file with the frames")
    parser.add_argument("--out", type=Path, default=Path("picture.oxa"), help="animation file to write")
    args = parser.parse_args(argv)
    out: Path = args.out
    location = f"pal/{out.stem}.pal"
    (out.parent / "pal").mkdir(parents=True, exist_ok=True)
    (out.parent / location).write_bytes(encode_palette([(17 * i, 17 * i, 17 * i, 255) for i in range(16)]))
    frames = frames_of(args.picture.read_text(encoding="utf-8"))
    out.write_bytes(encode_animation(frames, location=location))
    print(f"wrote {out} ({len(frames)} frames) and {out.parent / location}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
