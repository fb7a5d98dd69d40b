"""Load time of the `oxa preview DIR` gallery in headless chromium.

    python3 bench/gallery.py                 # 500 small animations, 5 rounds
    python3 bench/gallery.py --files 200 --rounds 3

Generates a folder of small sprite animations (32x32 to 64x64, 4 to 12
frames, one shared palette), writes the gallery once (timed too), then opens
it in a fresh headless chromium per round and reads the time, from the start
of navigation, until every thumbnail in view is decoded and a frame has been
painted (the page records it in ``document.body.dataset.painted``). Reports
the median and the worst round; the target is under 2 s.
"""
from __future__ import annotations

import argparse
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parent / "tests"))

from browser import CHROMIUM, Browser  # noqa: E402
from duziv_tools.encode import FramePlan, encode_animation, encode_palette  # noqa: E402


def make_folder(folder: Path, files: int, seed: int = 5) -> None:
    rng = random.Random(seed)
    colors = [(rng.randrange(256), rng.randrange(256), rng.randrange(256), 255) for _ in range(48)]
    (folder / "pal").mkdir(parents=True)
    (folder / "pal" / "game.pal").write_bytes(encode_palette(colors))
    for n in range(files):
        side = rng.choice((32, 48, 64))
        frames = []
        for k in range(rng.randint(4, 12)):
            rows = []
            for y in range(side):
                r = side // 2 - abs(y - side // 2)
                x0, x1 = max(0, side // 2 - r - k % 3), min(side, side // 2 + r + k % 3)
                rows.append([None] * x0 + [rng.randrange(48) if rng.random() < 0.1 else (y // 4 + k) % 48 for _ in range(x1 - x0)])
            frames.append(FramePlan(rows, x_offset=k % 4, y_offset=0))
        sub = folder / f"set{n // 50:02d}"
        sub.mkdir(exist_ok=True)
        (sub / f"sprite{n:04d}.oxa").write_bytes(encode_animation(frames, location="../pal/game.pal", speed=80))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=500)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if CHROMIUM is None:
        print("needs chromium", file=sys.stderr)
        return 2
    work = Path(tempfile.mkdtemp(prefix="oxa-gallery-"))
    try:
        art = work / "art"
        make_folder(art, args.files)
        start = time.perf_counter()
        subprocess.run([sys.executable, "-m", "duziv_tools", "preview", str(art), "-o", str(work / "art.html")],
                       check=True, capture_output=True, cwd=HERE.parent)
        written = time.perf_counter() - start
        size = (work / "art.html").stat().st_size
        times = []
        for _ in range(args.rounds):
            with Browser(width=1280, height=900) as browser:
                browser.open((work / "art.html").as_uri())
                painted = int(browser.wait("document.body.dataset.painted", 60))
                cards = browser.run("document.querySelectorAll('.card').length")
                visible = browser.run(
                    "[...document.querySelectorAll('.card')].filter(c => c.getBoundingClientRect().top < innerHeight).length"
                )
                times.append(painted)
        print(f"{args.files} animations ({cards} thumbnails, {visible} in a 1280x900 view); gallery page {size / 1e6:.1f} MB, written in {written:.1f} s")
        print(f"every visible thumbnail painted after: median {statistics.median(times):.0f} ms, worst {max(times)} ms "
              f"over {len(times)} rounds (target: under 2000 ms)")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
