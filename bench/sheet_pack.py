"""How snugly `--sheet-pack` packs: sheet area over the frames' own area.

    python3 bench/sheet_pack.py              # a dozen frames, 200 sets
    python3 bench/sheet_pack.py --frames 500 --sets 20

Each set is frames of mixed sizes (sides 4 to 64 pixels, drawn at random
from a seeded generator, so every run sees the same sets); the figure is
the worst and the median, over the sets, of the packed sheet's area divided
by the sum of the frames' areas (target for a dozen frames: at most 1.25),
with the time a packing takes. Every packing is checked: no rectangle
overlaps another or leaves the sheet.
"""
from __future__ import annotations

import argparse
import random
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from duziv_tools.pictures.packing import layout  # noqa: E402


def checked(sizes, done) -> None:
    taken = set()
    for n in done.stored:
        (x, y), (w, h) = done.places[n], sizes[n]
        assert 0 <= x and 0 <= y and x + w <= done.width and y + h <= done.height, n
        cells = {(i, j) for i in range(x, x + w) for j in range(y, y + h)}
        assert not cells & taken, n
        taken |= cells


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=12)
    parser.add_argument("--sets", type=int, default=200)
    args = parser.parse_args()
    rng = random.Random(32)
    ratios, seconds = [], []
    for _ in range(args.sets):
        sizes = [(rng.randint(4, 64), rng.randint(4, 64)) for _ in range(args.frames)]
        start = time.perf_counter()
        done = layout(sizes, packed=True)
        seconds.append(time.perf_counter() - start)
        checked(sizes, done)
        ratios.append(done.width * done.height / sum(w * h for w, h in sizes))
    print(f"{args.frames} frames, {args.sets} sets: sheet area / frames' area "
          f"median {statistics.median(ratios):.3f}, worst {max(ratios):.3f}; "
          f"{1000 * statistics.median(seconds):.1f} ms a packing (median)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
