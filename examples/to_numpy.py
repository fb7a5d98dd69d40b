#!/usr/bin/env python3
"""View an animation's rendered frames as numpy arrays.

Each frame becomes an array of shape (height, width, 4), dtype uint8, channels
R, G, B, A (duziv_tools.render.frame_array: numpy.frombuffer over the frame's
pixel bytes). For every frame this prints its shape, offsets, how many pixels
are opaque, and the box around them. With --npz the arrays are saved as
frame_000, frame_001, ...

Needs numpy (pip install ".[cli]").
"""
from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import Any, Dict, List, Optional

import numpy as np

from duziv_tools.model import Failure, load_pictures
from duziv_tools.render import frame_array


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("animation", type=Path, help="animation file")
    parser.add_argument("--npz", type=Path, help="save every frame's array into this .npz file")
    args = parser.parse_args(argv)
    try:
        loaded = load_pictures(os.fspath(args.animation))
    except Failure as e:
        raise SystemExit(f"{args.animation}: {e}")
    # Any: savez also takes a keyword allow_pickle, which a str-keyed dict could hit.
    arrays: Dict[str, Any] = {}
    for index, frame in enumerate(loaded.buffers):
        array = frame_array(frame)
        arrays[f"frame_{index:03d}"] = array
        opaque = array[:, :, 3] > 0
        text = f"frame {index}: shape {array.shape}, offset ({frame.offset_x}, {frame.offset_y}), {int(opaque.sum())} opaque pixels"
        if opaque.any():
            rows, cols = np.flatnonzero(opaque.any(axis=1)), np.flatnonzero(opaque.any(axis=0))
            text += f" in x {cols[0]}..{cols[-1]}, y {rows[0]}..{rows[-1]}"
        print(text)
    if args.npz is not None:
        np.savez(args.npz, **arrays)
        print(f"wrote {args.npz}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
