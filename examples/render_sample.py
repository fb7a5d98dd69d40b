#!/usr/bin/env python3
"""Make the sample animation and render it: PNG frames and an animated GIF.

Writes, all in one folder (--out, default "out"):
  sample.oxa, pal/sample.pal   the sample animation and its palette (make_sample.py)
  frame_NNN.png                every frame at its own size (render_frames.py)
  sample.gif                   the frames placed by their offsets (export_gif.py)

Needs duziv, Pillow and numpy: python3 -m pip install ".[examples]"
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

from export_gif import export_gif
from make_sample import write_sample
from render_frames import render_frames


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", type=Path, default=Path("out"), help="output folder (default: out)")
    args = parser.parse_args(argv)
    out: Path = args.out
    animation = write_sample(out)
    pngs = render_frames(animation, out)
    gif = out / "sample.gif"
    count = export_gif(animation, gif)
    print(f"wrote to {out.resolve()}:")
    print(f"  {pngs[0].name} .. {pngs[-1].name}  {len(pngs)} frames, one PNG each")
    print(f"  {gif.name}  animated GIF, {count} frames")
    print(f"  {animation.name}, pal/sample.pal  the sample animation and its palette")
    return 0


if __name__ == "__main__":
    sys.exit(main())
