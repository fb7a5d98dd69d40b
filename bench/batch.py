"""Benchmark of `oxa batch --format png` on a tree of small animations.

    python3 bench/batch.py                 # 1,000 files, 5 rounds
    python3 bench/batch.py --files 200 --rounds 3

It times three contenders, each a whole child process from start to exit,
wall clock, in interleaved rounds (the order rotates from round to round),
and reports medians:

- floor: one plain loop in one process, `OxaF().load()` of each file and
  `Image.frombytes(...).save(...)` of each frame as PNG, into the same
  mirrored folders: the work itself, with nothing around it;
- `oxa batch SRC -o DST --format png --jobs 1`;
- the same with `--jobs 2`.

Figures: the speed-up of 2 jobs over 1 job (throughput), and the overhead per
file of 1 job over the floor, also in CPU time (user + system of the child
and its workers), which other work on a shared machine does not inflate.
Before timing, the outputs of both are checked against the module's rendered
frames for a sample of files.

The tree is generated once into bench/.cache (bench/generate.py: sprite-like
frames with a background frame and shadow frames), spread over nested
folders, all sharing one palette at the top.
"""
from __future__ import annotations

import argparse
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List, Tuple

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import generate as gen  # noqa: E402

FLOOR = r"""
import os, sys
from pathlib import Path
import duziv
from PIL import Image

src, dst = Path(sys.argv[1]), Path(sys.argv[2])
files = []
for folder, dirs, names in os.walk(src):
    dirs.sort()
    files += [os.path.join(folder, n) for n in sorted(names) if n.endswith(".oxa")]
for path in files:
    rel = os.path.relpath(path, src)
    out = dst / os.path.dirname(rel)
    out.mkdir(parents=True, exist_ok=True)
    stem = Path(rel).stem
    oxa = duziv.OxaF()
    if oxa.load(path) is None:
        sys.exit(f"{path} did not load")
    for i, f in enumerate(oxa.get_frame_buffer()):
        if f.width and f.height:
            Image.frombytes("RGBA", (f.width, f.height), f.pixels).save(out / f"{stem}_{i:03d}.png")
"""


def make_tree(root: Path, files: int, side: int, frames: int) -> Path:
    """The source tree, made once per shape and kept in bench/.cache."""
    src = root / f"batch-v{gen.GENERATOR_VERSION}-{files}x{side}x{frames}"
    done = src / ".complete"
    if done.is_file():
        return src
    if src.exists():
        shutil.rmtree(src)
    (src / "pal").mkdir(parents=True)
    (src / gen.LOCATION).write_bytes(gen.palette_file_bytes())
    rng = random.Random(1)
    for n in range(files):
        # Folders two deep, some files right at the top, like an asset tree.
        parts = [] if n % 10 == 0 else [f"set{n % 7}", f"group{n % 13}"][: 1 + n % 2]
        folder = src.joinpath(*parts)
        folder.mkdir(parents=True, exist_ok=True)
        model = gen.build_frames(gen.Profile("batch", side, side, frames), seed=rng.randrange(1 << 30))
        (folder / f"anim{n:04d}.oxa").write_bytes(gen.encode_animation(model))
    done.write_text("")
    return src


def run(argv: List[str]) -> Tuple[float, float]:
    """Wall and CPU seconds of one child process and everything it started."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    proc = subprocess.run(argv, capture_output=True, text=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        sys.exit(f"{' '.join(argv[:6])} ... failed:\n{proc.stdout}\n{proc.stderr}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def check(src: Path, floor_dst: Path, oxa_dst: Path, sample: int = 25) -> None:
    """Both outputs hold the module's rendered frames, for a sample of files."""
    import duziv
    from PIL import Image

    files = sorted(src.rglob("*.oxa"))
    for path in random.Random(2).sample(files, min(sample, len(files))):
        rel = path.relative_to(src)
        oxa = duziv.OxaF()
        assert oxa.load(os.fspath(path)) is not None, path
        for i, frame in enumerate(oxa.get_frame_buffer()):
            for dst in (floor_dst, oxa_dst):
                with Image.open(dst / rel.parent / f"{rel.stem}_{i:03d}.png") as png:
                    assert png.tobytes() == frame.pixels, (dst, rel, i)


def tree_bytes(root: Path) -> int:
    return sum(p.stat().st_size for p in root.rglob("*.png"))


def compress_levels(args: argparse.Namespace, levels: List[int]) -> int:
    """The speed/size table of `oxa batch --format png --compress-level L`."""
    src = make_tree(HERE / ".cache", args.files, args.side, args.frames)
    out = HERE / ".cache" / "batch-levels"
    py = sys.executable
    print(f"{args.files} animations of {args.frames} frames of {args.side}x{args.side}, --jobs 1, {args.rounds} rounds")
    walls: Dict[int, List[float]] = {level: [] for level in levels}
    cpus: Dict[int, List[float]] = {level: [] for level in levels}
    size: Dict[int, int] = {}
    for r in range(args.rounds):
        order = levels[r % len(levels):] + levels[: r % len(levels)]
        for level in order:
            dst = out / str(level)
            shutil.rmtree(dst, ignore_errors=True)
            argv = [py, "-m", "duziv_tools", "batch", str(src), "-o", str(dst), "--format", "png",
                    "--jobs", "1", "--compress-level", str(level)]
            wall, cpu = run(argv)
            walls[level].append(wall)
            cpus[level].append(cpu)
            size[level] = tree_bytes(dst)
        print(f"round {r + 1}: " + ", ".join(f"level {lv} {walls[lv][-1]:.2f} s" for lv in levels), flush=True)
    shutil.rmtree(out, ignore_errors=True)
    print()
    print(f"{'level':<7}{'wall (median)':>14}{'CPU (median)':>14}{'PNG bytes':>12}{'vs level 6':>12}")
    base = size.get(6, size[levels[0]])
    for level in levels:
        print(f"{level:<7}{statistics.median(walls[level]):>12.2f} s{statistics.median(cpus[level]):>12.2f} s"
              f"{size[level]:>12}{size[level] / base:>11.2f}x")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=1000, help="animations in the tree (default: 1000)")
    parser.add_argument("--side", type=int, default=48, help="frame width and height (default: 48)")
    parser.add_argument("--frames", type=int, default=8, help="frames per animation, background included (default: 8)")
    parser.add_argument("--rounds", type=int, default=5, help="timed rounds (default: 5)")
    parser.add_argument(
        "--levels", metavar="L,L,...",
        help="instead: time --jobs 1 at each PNG --compress-level given and report the output size",
    )
    args = parser.parse_args()
    if args.levels:
        return compress_levels(args, [int(v) for v in args.levels.split(",")])

    cache = HERE / ".cache"
    src = make_tree(cache, args.files, args.side, args.frames)
    out = cache / "batch-out"
    py = sys.executable
    contenders: Dict[str, List[str]] = {
        "floor": [py, "-c", FLOOR, str(src), str(out / "floor")],
        "oxa, 1 job": [py, "-m", "duziv_tools", "batch", str(src), "-o", str(out / "oxa1"), "--format", "png", "--jobs", "1"],
        "oxa, 2 jobs": [py, "-m", "duziv_tools", "batch", str(src), "-o", str(out / "oxa2"), "--format", "png", "--jobs", "2"],
    }
    dst = {"floor": out / "floor", "oxa, 1 job": out / "oxa1", "oxa, 2 jobs": out / "oxa2"}

    print(f"{args.files} animations of {args.frames} frames of {args.side}x{args.side} under {src}")
    print(f"python {sys.version.split()[0]}, {os.cpu_count()} cores; checking the outputs ...")
    shutil.rmtree(out, ignore_errors=True)
    for name, argv in contenders.items():
        run(argv)
    check(src, dst["floor"], dst["oxa, 1 job"])
    check(src, dst["floor"], dst["oxa, 2 jobs"])

    walls: Dict[str, List[float]] = {name: [] for name in contenders}
    cpus: Dict[str, List[float]] = {name: [] for name in contenders}
    names = list(contenders)
    for r in range(args.rounds):
        order = names[r % len(names):] + names[: r % len(names)]
        for name in order:
            shutil.rmtree(dst[name], ignore_errors=True)  # every round writes every file anew
            wall, cpu = run(contenders[name])
            walls[name].append(wall)
            cpus[name].append(cpu)
        print(f"round {r + 1}: " + ", ".join(f"{n} {walls[n][-1]:.2f} s" for n in names), flush=True)
    shutil.rmtree(out, ignore_errors=True)

    wall = {n: statistics.median(v) for n, v in walls.items()}
    cpu = {n: statistics.median(v) for n, v in cpus.items()}
    print()
    print(f"{'':<14}{'wall (median)':>14}{'per file':>11}{'CPU (median)':>14}")
    for n in names:
        print(f"{n:<14}{wall[n]:>12.2f} s{1000 * wall[n] / args.files:>8.2f} ms{cpu[n]:>12.2f} s")
    print()
    speedup = wall["oxa, 1 job"] / wall["oxa, 2 jobs"]
    over_wall = wall["oxa, 1 job"] / wall["floor"] - 1
    over_cpu = cpu["oxa, 1 job"] / cpu["floor"] - 1
    print(f"2 jobs against 1 job: {speedup:.2f}x the throughput (target: at least 1.7x)")
    print(f"overhead per file of 1 job over the floor: {100 * over_wall:+.1f}% wall, {100 * over_cpu:+.1f}% CPU (target: under 20%)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
