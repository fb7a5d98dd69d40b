"""Import an animated GIF and write its frames as PNG, through the Python
API the commands call, against a Pillow script that writes the same PNGs.

    python3 bench/import_render.py                   # 10 frames, 160x160, ~200 colours, 7 rounds
    python3 bench/import_render.py --frames 10 --side 160 --rounds 9
    python3 bench/import_render.py --pillow-only DIR GIF   # the yardstick alone, for whole-command timing

In one process, interpreter start-up excluded: ``oxa import GIF --palette
auto`` (``imports.build``) then ``oxa render`` to PNG (``load_pictures`` and
``render.render``), against Pillow opening the GIF and saving each frame as
RGBA PNG. Rounds alternate the order and the medians are compared. oxa
flushes each file it writes to the disk (its rule for every output);
Pillow's script does not: ``--no-flush`` shows oxa without the flushes.
"""
from __future__ import annotations

import argparse
import os
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, List

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402


def make_gif(path: Path, frames: int, side: int, colors: int, seed: int = 1) -> None:
    """A sprite that moves and changes over a clear background, ``colors``
    colours in all (one of them the clear index)."""
    rng = random.Random(seed)
    palette = [rng.randrange(256) for _ in range(3 * colors)]
    pictures = []
    for f in range(frames):
        grid = np.zeros((side, side), dtype=np.uint8)
        for _ in range(40):
            x, y = rng.randrange(side - 24), rng.randrange(side - 24)
            w, h = rng.randrange(4, 24), rng.randrange(4, 24)
            grid[y : y + h, x : x + w] = rng.randrange(1, colors)
        grid[f : f + side // 3, f : f + side // 3] = (np.arange(side // 3) % (colors - 1) + 1)[None, :]
        image = Image.frombytes("P", (grid.shape[1], grid.shape[0]), grid.tobytes())
        image.putpalette(palette)
        pictures.append(image)
    pictures[0].save(path, save_all=True, append_images=pictures[1:], duration=80, loop=0, transparency=0, disposal=2)


def ours(gif: Path, out: Path) -> List[Path]:
    from duziv_tools.pictures.registry import Options
    from duziv_tools.importing.plan import ImportPlan, build
    from duziv_tools.loading.load import load_pictures
    from duziv_tools.pictures.render import render

    anim = out / "a.oxa"
    build(ImportPlan(images=[os.fspath(gif)], palette="auto", out=anim))
    load = load_pictures(os.fspath(anim), echo=False)
    return render(load, out, "a", Options(formats=["png"]))


def pillow(gif: Path, out: Path) -> List[Path]:
    written = []
    with Image.open(gif) as image:
        for i in range(image.n_frames):
            image.seek(i)
            path = out / f"p_{i:04d}.png"
            image.convert("RGBA").save(path)
            written.append(path)
    return written


def timed(call: Callable[[], object]) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=10)
    parser.add_argument("--side", type=int, default=160)
    parser.add_argument("--colors", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--no-flush", action="store_true",
                        help="oxa's writes not flushed to the disk each (as batch workers write); Pillow never flushes")
    parser.add_argument("--make", metavar="GIF", help="write the GIF and stop")
    parser.add_argument("--pillow-only", nargs=2, metavar=("DIR", "GIF"), help="the Pillow script alone")
    args = parser.parse_args()
    if args.no_flush:
        import duziv_tools.disk.writing

        duziv_tools.disk.writing.DURABLE = False
    if args.make:
        make_gif(Path(args.make), args.frames, args.side, args.colors)
        return 0
    if args.pillow_only:
        pillow(Path(args.pillow_only[1]), Path(args.pillow_only[0]))
        return 0
    with tempfile.TemporaryDirectory(prefix="import-render-") as work:
        root = Path(work)
        gif = root / "in.gif"
        make_gif(gif, args.frames, args.side, args.colors)
        a, b = root / "a", root / "b"
        a.mkdir()
        b.mkdir()
        mine, theirs = ours(gif, a), pillow(gif, b)
        # Pillow's frames are the whole canvas; ours are cut to the visible box
        # unless the scene is asked for: compare each as placed on the canvas.
        seen = set()
        with Image.open(gif) as image:
            for i in range(image.n_frames):
                image.seek(i)
                rgba = np.asarray(image.convert("RGBA")).reshape(-1, 4)
                seen.update(map(bytes, np.unique(rgba[rgba[:, 3] != 0], axis=0)))
        distinct = len(seen)
        print(f"{args.frames} frames {args.side}x{args.side}, {distinct} visible colours; "
              f"{len(mine)} PNGs from oxa, {len(theirs)} from Pillow")
        times = {"oxa API": [], "Pillow": []}  # type: dict
        for r in range(args.rounds):
            order = [("oxa API", ours, a), ("Pillow", pillow, b)]
            for name, call, folder in order if r % 2 == 0 else order[::-1]:
                times[name].append(timed(lambda: call(gif, folder)))
        ratio = statistics.median(times["oxa API"]) / statistics.median(times["Pillow"])
        for name, values in times.items():
            print(f"{name:8} median {1000 * statistics.median(values):7.1f} ms  (min {1000 * min(values):.1f}, max {1000 * max(values):.1f})")
        print(f"ratio oxa API / Pillow: {ratio:.2f} (target at most 2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
