"""The writers' differential: random small animations rendered as GIF, APNG,
WebP and PNG, each output decoded back with Pillow and compared with the
scene pictures it was made from.

    python3 fuzz/writers_differential.py --count 20000 --seed 1
    python3 fuzz/writers_differential.py --replay writers-differential-failures/1-417

What must match, format by format:

- GIF: each frame at the alpha threshold (alpha at or above it opaque, below
  it clear), the colour of every opaque pixel exactly. Scenes of more than
  255 colours are compared with the colours their reduction chose.
- APNG and WebP (lossless): every pixel's alpha, and its colour wherever it
  is not fully clear.
- PNG: with a canvas, one picture per picked scene frame; without one, one
  per picked non-empty frame at its own size; the bytes of each exactly.

Animated outputs are compared as timelines: runs of equal frames are joined
and their durations added, on both sides, since a writer may join equal
frames into one. GIF durations are in hundredths of a second.

Each case is made from (seed, number) alone. A case that mismatches is
written to ``--keep`` (its animation, palette and options, in a folder named
SEED-NUMBER) for ``--replay``; the script prints one line per mismatch and a
summary, and exits 1 when any case mismatched.
"""
from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

from duziv_tools.encode import FramePlan, encode_animation, encode_palette  # noqa: E402
from duziv_tools.pictures.registry import Options  # noqa: E402
from duziv_tools.loading.load import open_animation  # noqa: E402
from duziv_tools.failure import Failure
from duziv_tools.pictures.render import (
    GIF_TRANSPARENT, DrawnScene, finished, frame_image, gif_frames, render, scene_pictures,
)
from duziv_tools.pictures.canvas import picked, scene_box

FORMATS = ("gif", "apng", "webp", "png")
STEM = "a"

# Few channel values, so colours repeat across entries and frames share pixels.
CHANNELS = (0, 0, 40, 128, 255, 255)
ALPHAS = (255, 255, 255, 255, 0, 1, 127, 128, 254, 200)


@dataclass
class Case:
    """One animation and the options it is rendered with."""

    palette: List[Tuple[int, int, int, int]]
    frames: List[FramePlan]
    background: bool
    options: Dict[str, Any]

    def files(self) -> Tuple[bytes, bytes]:
        return encode_animation(self.frames, location="pal/p.pal", background=self.background), encode_palette(self.palette)


SMALL, LARGE = ((1, 5), (1, 4)), ((24, 40), (12, 20))  # (width range, height range)


def random_frame(rng: random.Random, colors: int, shadow: bool, size: Tuple[Tuple[int, int], Tuple[int, int]] = SMALL) -> FramePlan:
    width, height = rng.randint(*size[0]), rng.randint(*size[1])
    holes = rng.choice((0.0, 0.2, 0.5))
    rows = [[None if rng.random() < holes else rng.randrange(colors) for _ in range(width)] for _ in range(height)]
    return FramePlan(rows, x_offset=rng.randint(-2, 3), y_offset=rng.randint(-2, 3), shadow=shadow)


def make_case(seed: int, number: int) -> Case:
    rng = random.Random(f"{seed}:{number}")
    # One case in twenty has more colours than a GIF's table holds, from
    # frames large enough to show them (drawn apart, so the other cases of a
    # seed stay what they were).
    many = random.Random(f"{seed}:{number}:many").random() < 0.05
    if many:
        palette = [
            (rng.randrange(256), rng.randrange(256), rng.randrange(256), rng.choice((255, 255, 255, 0, 128)))
            for _ in range(256)
        ]
    else:
        palette = [
            (rng.choice(CHANNELS), rng.choice(CHANNELS), rng.choice(CHANNELS), rng.choice(ALPHAS))
            for _ in range(rng.choice((1, 2, 3, 4, 6, 10, 40)))
        ]
    size = LARGE if many else SMALL
    background = rng.random() < 0.3
    frames: List[FramePlan] = []
    if background:
        frames.append(random_frame(rng, len(palette), False, size))
    for _ in range(rng.randint(1, 6)):
        roll = rng.random()
        if frames and roll < 0.15:
            frames.append(rng.choice(frames))  # the same frame again
        elif roll < 0.25:
            frames.append(random_frame(rng, len(palette), True, size))
        elif roll < 0.3:
            frames.append(FramePlan([]))  # no pixels
        else:
            frames.append(random_frame(rng, len(palette), False, size))
    plain = sum(1 for f in frames[1 if background else 0 :] if not f.shadow)
    scene_count = max(1, plain)
    options: Dict[str, Any] = {
        "formats": list(FORMATS),
        "ms": rng.choice((10, 20, 50, 100, 130)),
        "shadow_alpha": rng.choice((0, 64, 128, 255)),
        "canvas": rng.random() < 0.5,
    }
    if rng.random() < 0.2:
        options["scale"] = 2
    if rng.random() < 0.2:
        options["bg"] = [rng.choice(CHANNELS), rng.choice(CHANNELS), rng.choice(CHANNELS), rng.choice(ALPHAS)]
    if rng.random() < 0.2:
        options["canvas_size"] = [rng.randint(1, 7), rng.randint(1, 6)]
    if rng.random() < 0.2:
        # Scene frames for the scene pictures, stored frames too for PNG
        # frames alone: picks that both have.
        count = scene_count if options["canvas"] or "canvas_size" in options else min(scene_count, len(frames))
        first = rng.randrange(count)
        options["frames"] = [[first, rng.randrange(first, count)], [rng.randrange(count)] * 2]
    return Case(palette, frames, background, options)


def options_of(case_options: Dict[str, Any]) -> Options:
    settings = dict(case_options)
    for name in ("canvas_size", "bg"):
        if name in settings:
            settings[name] = tuple(settings[name])
    if "frames" in settings:
        settings["frames"] = [tuple(r) for r in settings["frames"]]
    return Options(**settings)


# ---------------------------------------------------------------- decoding


def decoded(path: Path) -> List[Tuple[np.ndarray, Optional[int]]]:
    """Every frame of a picture as RGBA, with its duration when it has one."""
    out = []
    with Image.open(path) as image:
        for index in range(getattr(image, "n_frames", 1)):
            image.seek(index)
            out.append((np.array(image.convert("RGBA")), image.info.get("duration")))
    return out


def visible(pixels: np.ndarray, threshold: Optional[int] = None) -> np.ndarray:
    """Pixels as they show: alpha cut at ``threshold`` when given, and the
    colour of a fully clear pixel dropped."""
    pixels = pixels.copy()
    if threshold is not None:
        pixels[..., 3] = np.where(pixels[..., 3] >= threshold, 255, 0)
    pixels[pixels[..., 3] == 0] = 0
    return pixels


def reduced(frame: Image.Image) -> np.ndarray:
    """A palette frame of the GIF mapping as RGBA: its palette's colours,
    index 255 clear."""
    index = np.asarray(frame)
    table = np.frombuffer(bytes(frame.getpalette() or b"")[: 3 * 256].ljust(3 * 256, b"\0"), dtype=np.uint8)
    pixels = np.dstack((table.reshape(256, 3)[index], np.full(index.shape, 255, np.uint8)))
    pixels[index == GIF_TRANSPARENT] = 0
    return pixels


def timeline(frames: Sequence[Tuple[np.ndarray, Optional[int]]]) -> List[Tuple[np.ndarray, Optional[int]]]:
    """Runs of equal frames joined, their durations added."""
    out: List[Tuple[np.ndarray, Optional[int]]] = []
    for pixels, duration in frames:
        if out and out[-1][0].shape == pixels.shape and (out[-1][0] == pixels).all():
            last = out[-1][1]
            out[-1] = (out[-1][0], None if last is None or duration is None else last + duration)
        else:
            out.append((pixels, duration))
    return out


def first_difference(want: np.ndarray, got: np.ndarray) -> str:
    if want.shape != got.shape:
        return f"size {got.shape[1]}x{got.shape[0]}, not {want.shape[1]}x{want.shape[0]}"
    y, x = (int(v) for v in np.argwhere((want != got).any(axis=2))[0])
    return f"({x}, {y}) is {tuple(int(v) for v in got[y, x])}, not {tuple(int(v) for v in want[y, x])}"


def compare_timelines(
    fmt: str, want: Sequence[Tuple[np.ndarray, Optional[int]]], got: Sequence[Tuple[np.ndarray, Optional[int]]]
) -> List[str]:
    want, got = timeline(want), timeline(got)
    if len(want) != len(got):
        return [f"{fmt}: {len(got)} distinct frames, not {len(want)}"]
    problems = []
    for index, ((w, wd), (g, gd)) in enumerate(zip(want, got)):
        if w.shape != g.shape or (w != g).any():
            problems.append(f"{fmt}: shown frame {index}: {first_difference(w, g)}")
            break
        # A picture of one frame may carry no duration at all.
        if len(want) > 1 and wd != gd:
            problems.append(f"{fmt}: shown frame {index} lasts {gd} ms, not {wd}")
            break
    return problems


def check(animation: Path, options: Options, out: Path) -> Tuple[List[str], List[str]]:
    """Render ``animation`` into ``out`` and compare every output; returns
    (mismatches, formats not compared and why)."""
    load = open_animation(animation, echo=False)
    try:
        render(load, out, STEM, options)
        scenes = scene_pictures(load, options)
    except Failure as e:
        return [], [f"all: {e}"]
    duration = options.duration(load.speed)
    problems: List[str] = []
    skipped: List[str] = []
    if "gif" in options.formats:
        delay = duration // 10 * 10
        mapping = gif_frames(scenes, options.alpha_threshold)
        if mapping.colors > GIF_TRANSPARENT:
            # Against the colours the reduction chose, index 255 clear.
            want = [(reduced(frame), delay) for frame in mapping.frames]
            fmt = "gif (reduced)"
        else:
            want = [(visible(np.asarray(s), options.alpha_threshold), delay) for s in scenes]
            fmt = "gif"
        got = [(visible(p, options.alpha_threshold), d) for p, d in decoded(out / f"{STEM}.gif")]
        problems += compare_timelines(fmt, want, got)
    for fmt in ("apng", "webp"):
        if fmt in options.formats:
            want = [(visible(np.asarray(s)), duration) for s in scenes]
            got = [(visible(p), d) for p, d in decoded(out / f"{STEM}.{fmt}")]
            problems += compare_timelines(fmt, want, got)
    if "png" in options.formats:
        problems += compare_pngs(load, options, out)
    return problems, skipped


def compare_pngs(load: Any, options: Options, out: Path) -> List[str]:
    if options.scene_pngs:
        layered = DrawnScene(load, options.shadow_alpha, scene_box(load, options))
        indices = picked(options.frames, layered.count, "scene frames")
        want = {i: finished(layered.frame(i), options) for i in indices}
    else:
        indices = picked(options.frames, len(load.buffers), "frames")
        want = {i: finished(frame_image(load.buffers[i]), options) for i in indices if not load.frames[i].empty}
    names = {f"{STEM}_{i:03d}.png" for i in want}
    present = {p.name for p in out.glob(f"{STEM}_*.png")}
    if present != names:
        return [f"png: files {sorted(present)}, not {sorted(names)}"]
    for i, image in want.items():
        got = decoded(out / f"{STEM}_{i:03d}.png")
        w = np.asarray(image)
        if len(got) != 1 or got[0][0].shape != w.shape or (got[0][0] != w).any():
            return [f"png: {STEM}_{i:03d}.png: {first_difference(w, got[0][0])}"]
    return []


# ---------------------------------------------------------------- cases on disk


def write_case(case: Case, folder: Path) -> Path:
    """The case's files in ``folder``: a.oxa, pal/p.pal and options.json."""
    oxa, pal = case.files()
    (folder / "pal").mkdir(parents=True, exist_ok=True)
    (folder / "pal" / "p.pal").write_bytes(pal)
    (folder / f"{STEM}.oxa").write_bytes(oxa)
    (folder / "options.json").write_text(json.dumps(case.options, indent=1) + "\n")
    return folder / f"{STEM}.oxa"


def check_folder(folder: Path) -> Tuple[List[str], List[str]]:
    """Check a case written by ``write_case``; its outputs go to a fresh
    folder that is removed afterwards."""
    options = options_of(json.loads((folder / "options.json").read_text()))
    out = Path(tempfile.mkdtemp(prefix="out-", dir=folder))
    try:
        return check(folder / f"{STEM}.oxa", options, out)
    finally:
        shutil.rmtree(out)


def run_case(seed: int, number: int, work: Path) -> Tuple[List[str], List[str]]:
    folder = work / f"{seed}-{number}"
    if folder.exists():
        shutil.rmtree(folder)
    write_case(make_case(seed, number), folder)
    try:
        return check_folder(folder)
    finally:
        shutil.rmtree(folder)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=1000, help="cases to run (default 1000)")
    parser.add_argument("--seed", type=int, default=0, help="the run's seed; case N of seed S is the same everywhere (default 0)")
    parser.add_argument("--first", type=int, default=0, help="number of the first case, to go on from an earlier run (default 0)")
    parser.add_argument("--keep", type=Path, default=Path("writers-differential-failures"),
                        help="folder for the cases that mismatch (default ./writers-differential-failures)")
    parser.add_argument("--replay", type=Path, nargs="+", metavar="CASE", help="check saved case folders instead")
    args = parser.parse_args(argv)

    if args.replay:
        bad = 0
        for folder in args.replay:
            problems, passed_over = check_folder(folder)
            print(f"{folder}: " + ("; ".join(problems) if problems else "ok" + "".join(f" ({s})" for s in passed_over)))
            bad += bool(problems)
        return 1 if bad else 0

    mismatched = 0
    skipped: Dict[str, int] = {}
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="writers-differential-") as work:
        for number in range(args.first, args.first + args.count):
            problems, passed_over = run_case(args.seed, number, Path(work))
            for reason in passed_over:
                skipped[reason] = skipped.get(reason, 0) + 1
            if problems:
                mismatched += 1
                kept = args.keep / f"{args.seed}-{number}"
                write_case(make_case(args.seed, number), kept)
                print(f"{kept}: " + "; ".join(problems), flush=True)
    elapsed = time.monotonic() - started
    notes = "".join(f"; {n} not compared ({reason})" for reason, n in sorted(skipped.items()))
    print(f"{args.count} cases (seed {args.seed}), {mismatched} mismatched{notes}; {elapsed:.0f} s")
    return 1 if mismatched else 0


if __name__ == "__main__":
    sys.exit(main())
