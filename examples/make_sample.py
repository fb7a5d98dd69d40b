#!/usr/bin/env python3
"""Write a small sample animation: a ball bouncing over a meadow.

Frames: a background frame (sky, hills and grass), a shadow frame (the ball's
shadow on the grass), then eight frames of the ball, placed by their offsets.
Files written: <out>/sample.oxa and its palette <out>/pal/sample.pal. The
animation stores the location "pal/sample.pal", which the loader finds by
searching upward from the animation's folder.

Needs only duziv_tools.encode, which uses the standard library alone.
"""
from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path
from typing import Optional

from duziv_tools.encode import Color, FramePlan, encode_animation, encode_palette

WIDTH, HEIGHT = 96, 64
GROUND = 50  # first row of grass
BALL_X = 40
SPEED = 100
PALETTE_LOCATION = "pal/sample.pal"

# Palette layout; every index is used by some frame.
SKY = list(range(0, 12))  # light at the horizon, deeper blue above
HILL = [12, 13]
GRASS = [14, 15, 16]
CLOUD = 17
BALL = [18, 19, 20, 21]  # dark rim .. bright body
SHINE = 22


def palette() -> list[Color]:
    colors: list[Color] = []
    for i in range(12):  # sky: from (70, 120, 210) at the top to (190, 220, 250)
        t = i / 11
        colors.append((int(70 + 120 * t), int(120 + 100 * t), int(210 + 40 * t), 255))
    colors += [(70, 150, 80, 255), (60, 130, 70, 255)]  # hills
    colors += [(60, 170, 60, 255), (80, 190, 70, 255), (50, 150, 50, 255)]  # grass
    colors.append((250, 250, 250, 255))  # cloud
    colors += [(120, 20, 30, 255), (170, 30, 40, 255), (210, 50, 50, 255), (240, 90, 80, 255)]  # ball
    colors.append((255, 235, 220, 255))  # shine
    return colors


def background() -> FramePlan:
    rows: list[list[Optional[int]]] = []
    for y in range(HEIGHT):
        row: list[Optional[int]] = []
        for x in range(WIDTH):
            if y >= GROUND:
                row.append(GRASS[(x // 3 + y) % 3])
            elif y >= GROUND - 10 + int(6 * math.sin(x / 9)):
                row.append(HILL[(x + y) % 2])
            elif _in_cloud(x, y):
                row.append(CLOUD)
            else:
                row.append(SKY[min(11, y * 12 // GROUND)])
        rows.append(row)
    return FramePlan(rows)


def _in_cloud(x: int, y: int) -> bool:
    for cx, cy, r in ((18, 10, 5), (25, 8, 6), (31, 11, 4), (70, 16, 4), (76, 14, 5)):
        if (x - cx) ** 2 + 2 * (y - cy) ** 2 <= r * r:
            return True
    return False


def shadow() -> FramePlan:
    w, h = 22, 5
    rows: list[list[Optional[int]]] = []
    for y in range(h):
        dy = (y - (h - 1) / 2) / (h / 2)
        rows.append([1 if ((x - (w - 1) / 2) / (w / 2)) ** 2 + dy * dy <= 1 else None for x in range(w)])
    return FramePlan(rows, x_offset=BALL_X - 3, y_offset=GROUND - 1, shadow=True)


def ball(width: int, height: int) -> list[list[Optional[int]]]:
    rows: list[list[Optional[int]]] = []
    rx, ry = width / 2, height / 2
    for y in range(height):
        row: list[Optional[int]] = []
        for x in range(width):
            nx, ny = (x + 0.5 - rx) / rx, (y + 0.5 - ry) / ry
            d = nx * nx + ny * ny
            if d > 1:
                row.append(None)
            elif (nx + 0.35) ** 2 + (ny + 0.4) ** 2 < 0.05:
                row.append(SHINE)
            else:
                # Lit from the upper left: brighter there, darker at the rim.
                light = 1 - d * 0.6 - (nx + ny) * 0.25
                row.append(BALL[max(0, min(3, int(light * 4)))])
        rows.append(row)
    return rows


def ball_frames() -> list[FramePlan]:
    frames = []
    for i in range(8):
        t = i / 8
        lift = abs(math.cos(math.pi * t))  # 1 at the top of the bounce, 0 on the grass
        squash = i == 4
        w, h = (20, 12) if squash else (16, 16)
        bottom = GROUND + 1 - int(34 * lift)
        frames.append(FramePlan(ball(w, h), x_offset=BALL_X + (16 - w) // 2, y_offset=bottom - h))
    return frames


def frames() -> list[FramePlan]:
    return [background(), shadow(), *ball_frames()]


def write_sample(out: Path) -> Path:
    """Write the sample into ``out``; returns the animation's path."""
    (out / "pal").mkdir(parents=True, exist_ok=True)
    (out / PALETTE_LOCATION).write_bytes(encode_palette(palette()))
    animation = out / "sample.oxa"
    animation.write_bytes(
        encode_animation(frames(), location=PALETTE_LOCATION, speed=SPEED, background=True)
    )
    return animation


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", type=Path, default=Path("out"), help="output folder (default: out)")
    args = parser.parse_args(argv)
    animation = write_sample(args.out)
    print(f"wrote {animation} and {args.out / PALETTE_LOCATION}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
