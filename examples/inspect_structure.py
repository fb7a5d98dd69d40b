#!/usr/bin/env python3
"""Print an animation's structure: header, palette, frames, rows and runs.

By default one line per frame; --rows adds a line per row with its runs as
"+skip×length", --runs also lists each run's palette indices. Shadow frames
show their runs as "+skip×length shadow".

Needs only duziv.
"""
from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

import duziv


def run_text(run: duziv.OxaPixelBlock, shadow: bool, indices: bool) -> str:
    text = f"+{run.offset}×{run.color_count}"
    if shadow:
        return text + " shadow"
    if indices:
        text += " [" + " ".join(str(i) for i in run.colors) + "]"
    return text


def describe(data: duziv.OxaData, rows: bool = False, runs: bool = False) -> list[str]:
    palette = data.palette
    lines = [
        f"speed {data.info.speed}, {data.info.frame_count} frames"
        + (" (the first is the background frame)" if data.has_background else ""),
        f"palette location {palette.location()!r} (field of {palette.location_size()} bytes), "
        f"{len(palette.colors())} colours, colour model {palette.color_model()}",
    ]
    for index, frame in enumerate(data.frames):
        pixel_sets = frame.pixel_sets
        run_total = sum(len(row.blocks) for row in pixel_sets)
        kind = "shadow frame" if frame.is_shadow else "frame"
        lines.append(
            f"{kind} {index}: {frame.width}x{frame.height} at ({frame.x_offset}, {frame.y_offset}), "
            f"size field {frame.frame_size}, {len(pixel_sets)} rows, {run_total} runs"
        )
        if not (rows or runs):
            continue
        for y, row in enumerate(pixel_sets):
            parts = [run_text(run, bool(frame.is_shadow), runs) for run in row.blocks]
            lines.append(f"  row {y} (block_count {row.block_count}): " + "  ".join(parts))
    return lines


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("animation", type=Path, help="animation file")
    parser.add_argument("--palette", default="", help="palette file to use instead of the one the animation names")
    parser.add_argument("--rows", action="store_true", help="list every row's runs")
    parser.add_argument("--runs", action="store_true", help="list every run's palette indices too")
    args = parser.parse_args(argv)
    oxa = duziv.OxaF()
    # Inspecting works even when nothing renders (load then returns None):
    # data() holds whatever the file provided.
    if oxa.load(os.fspath(args.animation), io_pal=args.palette) is None and not args.animation.is_file():
        raise SystemExit(f"{args.animation}: no such file")
    print(f"{args.animation}:")
    for line in describe(oxa.data(), args.rows, args.runs):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
