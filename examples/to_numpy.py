#!/usr/bin/env python3
"""View an animation's rendered frames as numpy arrays.

Each frame becomes an array of shape (height, width, 4), dtype uint8, channels
R, G, B, A, built with numpy.frombuffer over the frame's pixel bytes. For every
frame this prints its shape, offsets, how many pixels are opaque, and the box
around them. With --npz the arrays are saved as frame_000, frame_001, ...

Needs numpy (pip install ".[examples]").
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

import duziv
import numpy as np
import numpy.typing as npt

from render_frames import load


def frame_array(frame: duziv.OxaFrameBufferObject) -> npt.NDArray[np.uint8]:
    """A read-only (height, width, 4) view of one copy of the frame's pixels.

    Call .copy() on it before writing to it.
    """
    return np.frombuffer(frame.pixels, dtype=np.uint8).reshape(frame.height, frame.width, 4)


def describe(index: int, frame: duziv.OxaFrameBufferObject, array: npt.NDArray[np.uint8]) -> str:
    opaque = array[:, :, 3] > 0
    text = f"frame {index}: shape {array.shape}, offset ({frame.offset_x}, {frame.offset_y}), {int(opaque.sum())} opaque pixels"
    if opaque.any():
        rows = np.flatnonzero(opaque.any(axis=1))
        cols = np.flatnonzero(opaque.any(axis=0))
        text += f" in x {cols[0]}..{cols[-1]}, y {rows[0]}..{rows[-1]}"
    return text


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("animation", type=Path, help="animation file")
    parser.add_argument("--palette", default="", help="palette file to use instead of the one the animation names")
    parser.add_argument("--npz", type=Path, help="save every frame's array into this .npz file")
    args = parser.parse_args(argv)
    oxa, _ = load(args.animation, args.palette)
    # Any: savez also takes a keyword allow_pickle, which a str-keyed dict could hit.
    arrays: dict[str, Any] = {}
    for index, frame in enumerate(oxa.get_frame_buffer()):
        array = frame_array(frame)
        arrays[f"frame_{index:03d}"] = array
        print(describe(index, frame, array))
    if args.npz is not None:
        np.savez(args.npz, **arrays)
        print(f"wrote {args.npz}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
