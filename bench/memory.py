"""Peak memory and wall time of `oxa` on files that declare far more than
they hold, and on real-sized animations, before and after a change.

    python3 bench/memory.py                        # against cd7f576
    python3 bench/memory.py --before COMMIT --rounds 3 --only normal

Each case is one whole `oxa` (or Pillow plugin) child process, measured by
`/usr/bin/time -v` (peak resident set size, wall clock). "before" runs the
`duziv_tools` of COMMIT (exported once into bench/.cache with `git archive`),
"after" the one in this tree; both use the `duziv` Python imports, so the
figures compare the Python side alone. Rounds alternate before and after;
medians are reported. The case files are made into bench/.cache/memory: a
few kilobytes each, whatever they declare.
"""
from __future__ import annotations

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT))

import generate  # noqa: E402
from pictures import growing_gif, png  # noqa: E402
from duziv_tools.encode import FramePlan, encode_animation, encode_palette  # noqa: E402

CACHE = HERE / ".cache"
PALETTE = [(i, (i * 7) & 255, 255 - i, 255) for i in range(256)]


def make_cases(folder: Path) -> None:
    import numpy as np

    (folder / "pal").mkdir(parents=True, exist_ok=True)
    (folder / "pal" / "p.pal").write_bytes(encode_palette(PALETTE))
    made = {
        "grow.gif": lambda: growing_gif(9000),
        "distinct.png": lambda: png(512, 512, lambda y: b"".join(
            bytes((x & 255, ((y * 512 + x) >> 8) & 255, (y * 512 + x) >> 16, 255)) for x in range(512))),
        "large.png": lambda: png(7999, 7999, lambda y: (
            bytes((0, 0, 0, 255)) * 100 + bytes((200, 0, 0, 255)) * 100 + bytes((0, 0, 0, 255)) * 7799
            if 100 <= y < 200 else bytes((0, 0, 0, 255)) * 7999)),
        "apart.oxa": lambda: encode_animation(
            [FramePlan([[1]]), FramePlan([[1]], x_offset=9400, y_offset=9400)], location="pal/p.pal"),
        "empty8k.oxa": lambda: encode_animation([FramePlan(np.full((8000, 8000), -1, np.int16))], location="pal/p.pal"),
        "empty12k.oxa": lambda: encode_animation([FramePlan(np.full((12000, 12000), -1, np.int16))], location="pal/p.pal"),
    }
    for name, make in made.items():
        if not (folder / name).exists():
            (folder / name).write_bytes(make())
    (folder / "gallery").mkdir(exist_ok=True)
    shutil.copy(folder / "apart.oxa", folder / "gallery" / "apart.oxa")
    (folder / "gallery" / "pal").mkdir(exist_ok=True)
    shutil.copy(folder / "pal" / "p.pal", folder / "gallery" / "pal" / "p.pal")


PLUGIN = (
    "import sys, warnings; warnings.simplefilter('ignore'); from PIL import Image; import duziv_tools.pillow; "
    "im = Image.open(sys.argv[1]); sys.argv[2:] and im.load()"
)


@dataclass
class Case:
    label: str
    args: List[str]  # oxa arguments, or ["-c", PLUGIN, ...] for the plugin
    group: str  # "issue" or "normal"
    folder: str = "memory"


def cases(medium: Path, large: Path) -> List[Case]:
    out = "out"
    issue = [
        Case("GIF 1x1 screen, 9000x9000 frame: import --max-pixels 1000000",
             ["import", "grow.gif", "-o", f"{out}/g.oxa", "--palette", "pal/p.pal", "--nearest", "--max-pixels", "1000000"],
             "issue"),
        Case("the same GIF: palette from", ["palette", "from", "grow.gif", "-o", f"{out}/g.pal"], "issue"),
        Case("PNG 512x512 distinct colours: import --palette auto",
             ["import", "distinct.png", "-o", f"{out}/d.oxa", "--palette", "auto"], "issue"),
        Case("the same PNG: import --palette P --nearest",
             ["import", "distinct.png", "-o", f"{out}/d2.oxa", "--palette", "pal/p.pal", "--nearest"], "issue"),
        Case("PNG 7999x7999: import --palette auto", ["import", "large.png", "-o", f"{out}/l.oxa", "--palette", "auto"], "issue"),
        Case("two 1x1 frames 9,400 apart: render --format gif", ["render", "apart.oxa", "-o", out, "--format", "gif"], "issue"),
        Case("the same: render --format apng", ["render", "apart.oxa", "-o", out, "--format", "apng"], "issue"),
        Case("the same: render --format webp", ["render", "apart.oxa", "-o", out, "--format", "webp"], "issue"),
        Case("the same, in a folder: preview DIR", ["preview", "gallery", "-o", f"{out}/gallery.html"], "issue"),
        Case("empty 8000x8000 frame: plugin Image.open", ["-c", PLUGIN, "empty8k.oxa"], "issue"),
        Case("the same: plugin open + load()", ["-c", PLUGIN, "empty8k.oxa", "load"], "issue"),
        Case("empty 12000x12000 frame: render", ["render", "empty12k.oxa", "-o", out], "issue"),
        Case("the same: info", ["info", "empty12k.oxa"], "issue"),
    ]
    normal = []
    for fmt in ("gif", "apng", "webp"):
        normal.append(Case(f"256x256x200: render --format {fmt}",
                           ["render", str(medium / "anim.oxa"), "-o", out, "--format", fmt], "normal"))
    normal.append(Case("640x480x120: render --format png,gif,apng,webp,sheet",
                       ["render", str(large / "anim.oxa"), "-o", out, "--format", "png,gif,apng,webp,sheet"], "normal"))
    return issue + normal


def measure(case: Case, tree: Path, folder: Path, timeout: float) -> Tuple[float, float, int, str]:
    """(peak MiB, wall seconds, exit status, last stderr line) of one run."""
    shutil.rmtree(folder / "out", ignore_errors=True)
    command = [sys.executable] + (case.args if case.args[0] == "-c" else ["-m", "duziv_tools", *case.args])
    env = dict(os.environ, PYTHONPATH=str(tree))
    try:
        proc = subprocess.run(["/usr/bin/time", "-v", *command], cwd=folder, env=env, capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return float("nan"), timeout, -1, "timed out"
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", proc.stderr).group(1)) / 1024
    clock = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", proc.stderr)
    hours, minutes, seconds = clock.groups()
    wall = int(hours or 0) * 3600 + int(minutes) * 60 + float(seconds)
    status = int(re.search(r"Exit status: (\d+)", proc.stderr).group(1))
    said = [line for line in proc.stderr.splitlines() if line.startswith("oxa:") and ": warning: " not in line]
    return peak, wall, status, said[-1] if said else ""


def before_tree(commit: str) -> Path:
    tree = CACHE / f"before-{commit}"
    if not (tree / "duziv_tools").is_dir():
        tree.mkdir(parents=True, exist_ok=True)
        archive = subprocess.run(["git", "-C", str(ROOT), "archive", commit, "duziv_tools"], check=True, capture_output=True)
        subprocess.run(["tar", "-x", "-C", str(tree)], input=archive.stdout, check=True)
    return tree


def main(argv: Optional[Sequence[str]] = None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--before", default="cd7f576", help="the commit to compare with (default: cd7f576)")
    p.add_argument("--rounds", type=int, default=1, help="runs of each case, before and after alternating")
    p.add_argument("--only", choices=("issue", "normal"), help="one group of cases")
    p.add_argument("--timeout", type=float, default=300, help="seconds before a run is given up")
    args = p.parse_args(argv)
    if not os.access("/usr/bin/time", os.X_OK):
        p.error("needs /usr/bin/time (Debian's time package)")
    folder = CACHE / "memory"
    make_cases(folder)
    medium = generate.ensure_corpus(CACHE, generate.PROFILES["medium"], 1, images=False)
    large = generate.ensure_corpus(CACHE, generate.PROFILES["large"], 1, images=False)
    trees = {"before": before_tree(args.before), "after": ROOT}
    print("| case | before: peak, wall | after: peak, wall | after says |")
    print("|---|---|---|---|")
    for case in cases(medium, large):
        if args.only and case.group != args.only:
            continue
        runs: Dict[str, List[Tuple[float, float, int, str]]] = {"before": [], "after": []}
        for round_ in range(args.rounds):
            for name in (("before", "after") if round_ % 2 == 0 else ("after", "before")):
                runs[name].append(measure(case, trees[name], folder, args.timeout))

        def shown(name: str) -> str:
            got = runs[name]
            peak = statistics.median(r[0] for r in got)
            wall = statistics.median(r[1] for r in got)
            status = got[-1][2]
            return f"{peak:,.0f} MiB, {wall:.2f} s" + ("" if status == 0 else f" (exit {status})")

        said = runs["after"][-1][3].split(": ", 2)[-1] if runs["after"][-1][3] else "done"
        print(f"| {case.label} | {shown('before')} | {shown('after')} | {said} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
