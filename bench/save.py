"""Benchmark of `OxaF.save`: what replacing files whole costs.

    python3 bench/save.py                        # this interpreter's duziv
    python3 bench/save.py --vs /other/python     # two builds, round for round

Saves, each to a new file and over the file the last save wrote: the medium
(256x256 x 200) and large (640x480 x 120) corpora of bench/run.py, and 1,000
small animations (bench/batch.py's tree: 8 frames of 48x48), all saved in one
go. Wall clock, since flushing a file to the disk is waiting, not computing;
the palette step is part of every save, as it is of the call.

Each round is one child process per interpreter, in turns (the order swaps
from round to round), which loads everything and then times each case once;
the figures are medians over the rounds. With --vs, the ratio of the two
medians is printed too (this interpreter over the other).
"""
from __future__ import annotations

import argparse
import json
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
CASES = ["medium", "large", "1000 small"]


def child(out: Path) -> None:
    """One round: every case to new files, then over the files just written."""
    sys.path.insert(0, str(HERE))
    import batch
    import duziv
    import generate as gen

    cache = HERE / ".cache"
    loads = {}
    for name in ("medium", "large"):
        folder = gen.ensure_corpus(cache, gen.PROFILES[name], 1, images=False)
        f = duziv.OxaF()
        assert f.load(str(folder / "anim.oxa")) is not None
        loads[name] = [(f, folder / "anim.oxa")]
    tree = batch.make_tree(cache, 1000, 48, 8)
    small = []
    for path in sorted(tree.rglob("*.oxa")):
        f = duziv.OxaF()
        assert f.load(str(path)) is not None
        small.append((f, path))
    loads["1000 small"] = small

    shutil.rmtree(out, ignore_errors=True)
    figures = {}
    for name, items in loads.items():
        folder = out / name.replace(" ", "-")
        (folder / "pal").mkdir(parents=True)
        for how in ("new", "over"):
            start = time.perf_counter()
            for i, (f, _) in enumerate(items):
                f.save(str(folder / f"{i}.oxa"), str(folder), str(folder / "pal" / "p.pal"))
            seconds = time.perf_counter() - start
            size = sum((folder / f"{i}.oxa").stat().st_size for i in range(len(items)))
            figures[f"{name}, {how}"] = (seconds, size)
    shutil.rmtree(out, ignore_errors=True)
    print(json.dumps(figures))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--vs", help="a second interpreter, with the other build of duziv installed")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--child", type=Path, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        child(a.child)
        return 0
    pythons = {"this": sys.executable}
    if a.vs:
        pythons["other"] = a.vs
    runs: dict[str, list[dict]] = {k: [] for k in pythons}
    for r in range(a.rounds):
        order = list(pythons) if r % 2 == 0 else list(reversed(pythons))
        for label in order:
            out = HERE / ".cache" / f"save-out-{label}"
            proc = subprocess.run([pythons[label], str(Path(__file__).resolve()), "--child", str(out)],
                                  capture_output=True, text=True, check=True)
            runs[label].append(json.loads(proc.stdout))
        print(f"round {r + 1} of {a.rounds} done", file=sys.stderr, flush=True)

    header = "| save | " + " | ".join(f"{k} ms | {k} MB/s" for k in pythons)
    print(header + (" | this/other |" if a.vs else " |"))
    print("|---" * (1 + 2 * len(pythons) + (1 if a.vs else 0)) + "|")
    for key in runs["this"][0]:
        cells = []
        medians = {}
        for label in pythons:
            seconds = statistics.median(run[key][0] for run in runs[label])
            size = runs[label][0][key][1]
            medians[label] = seconds
            cells.append(f"{seconds * 1e3:.1f} | {size / 1e6 / seconds:.0f}")
        ratio = f" | {medians['this'] / medians['other']:.2f}×" if a.vs else ""
        print(f"| {key} | " + " | ".join(cells) + ratio + " |")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
