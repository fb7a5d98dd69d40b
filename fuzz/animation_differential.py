"""The ``Animation`` differential: random small animation files opened as
``duziv_tools.Animation`` and by the module, compared pixel for pixel and
byte for byte.

    python3 fuzz/animation_differential.py --count 20000 --seed 1
    python3 fuzz/animation_differential.py --seconds 300 --seed 7

What must match, case by case:

- every frame's ``rgba()`` and the Pillow plugin's ``stored_frames()``
  (palette image under its mask) against the module's rendered frame;
- ``Animation.save`` against ``OxaF.save`` of the same file into a folder of
  the same shape: the animation's bytes and the palette's, or both refusing.

Files are built field by field from (seed, number) alone, by their own
writer (no code of the package makes them): any flag byte, shadow bits on
any frame (the first included, under a background flag), runs that reach
past the right edge, indices the palette lacks, rows the height has and the
records lack, and now and then a file cut short. The script prints one line
per mismatch and a summary, and exits 1 when any case mismatched.
"""
from __future__ import annotations

import argparse
import os
import random
import struct
import sys
import tempfile
import time
from pathlib import Path
from typing import List, Optional, Tuple

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

import _duziv_tools  # noqa: E402
import duziv  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

import duziv_tools.pillow  # noqa: E402,F401  (registers the plugin)
from duziv_tools.loading.animation import Animation  # noqa: E402

LOCATION = b"pal/p.pal"
MAX_PIXELS = 1 << 20  # a case whose frames declare more is passed over


def frame_record(rng: random.Random, shadow: bool) -> bytes:
    """One frame record: random size, offsets and rows of runs."""
    width = rng.choice((0, 1, 2, 3, 5, 8))
    height = rng.choice((0, 1, 2, 3, 4))
    rows = height if rng.random() < 0.85 else rng.randrange(0, height + 1)
    body = bytearray()
    for _ in range(rows):
        runs = rng.randrange(0, 4)
        body.append(runs)
        for _ in range(runs):
            count = rng.choice((0, 1, 1, 2, 3, 4, 9))
            body += bytes((rng.choice((0, 0, 1, 2, 7)), count))
            if not shadow:
                body += bytes(rng.choice((0, 1, 2, 3, 5, 200, 255)) for _ in range(count))
    word = (0x8000 | (height & 0xFF)) if shadow else height
    x, y = rng.randrange(-4, 5), rng.randrange(-4, 5)
    size = rng.choice((0, 14 + len(body), 12345))
    return struct.pack("<IHHhhBB", size, word, width, y, x, rng.choice((0, 7)), rng.choice((0, 1))) + bytes(body)


def random_case(rng: random.Random, bg_shadow: bool = False) -> Tuple[bytes, bytes]:
    """(animation bytes, palette bytes) of one case; ``bg_shadow`` forces a
    background flag whose first frame has the shadow bit."""
    flag = 1 if bg_shadow else rng.choice((None, None, 0, 1, 1, 2))
    count = rng.randrange(1 if flag == 1 else 0, 5)
    records = [frame_record(rng, (bg_shadow and i == 0) or rng.random() < 0.25) for i in range(count)]
    out = bytearray()
    if flag is not None:
        out += b"FAXO\0\0\0\0" + bytes((flag,))
    out += struct.pack("<II", rng.choice((0, 3, 100)), len(LOCATION) + 1) + LOCATION + b"\0"
    out += struct.pack("<I", count - (1 if flag == 1 else 0))
    for record in records:
        out += record
    if not bg_shadow and rng.random() < 0.1:
        out = out[: rng.randrange(len(out) + 1)]
    colors = rng.choice((3, 6, 256))
    palette = struct.pack("<HH", colors, 0) + bytes(
        rng.choice((0, 40, 128, 255)) for _ in range(4 * colors)
    )
    return bytes(out), palette


def _quiet(call):  # type: ignore[no-untyped-def]
    """``call()`` with file descriptor 2 pointed at /dev/null: the module's
    ERROR lines are expected here and would drown the report."""
    sys.stderr.flush()
    saved = os.dup(2)
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 2)
        return call()
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(null)


def check(folder: Path, anim_bytes: bytes, pal_bytes: bytes, quiet: bool = True) -> Optional[List[str]]:
    """Every mismatch between ``Animation`` and the module for one file;
    None for a case passed over (frames above MAX_PIXELS)."""
    run = _quiet if quiet else (lambda call: call())
    (folder / "pal").mkdir(parents=True, exist_ok=True)
    (folder / "pal" / "p.pal").write_bytes(pal_bytes)
    path = folder / "a.oxa"
    path.write_bytes(anim_bytes)
    wrong: List[str] = []
    # Rows the records lack take the next record's bytes, and sizes grow
    # wild: such a case costs the render hundreds of megabytes and tells
    # nothing small cases do not.
    try:
        parsed = _duziv_tools.load_bytes(anim_bytes, os.fsencode(path), paint=False)
    except MemoryError:
        # Counts the bytes cannot back: the module refuses, and so must open.
        try:
            run(lambda: duziv.OxaF().load(os.fsencode(path)))
        except MemoryError:
            pass
        else:
            return ["the module loaded a file the door refused"]
        try:
            Animation.open(path)
        except OSError:
            return []
        return ["Animation.open took a file the module refuses"]
    if sum(f.width * f.height for f in parsed.frames) > MAX_PIXELS:
        return None

    module = duziv.OxaF()
    run(lambda: module.load(os.fsencode(path)))
    frames = module.data().frames
    rendered = module.get_frame_buffer()
    if not module.data().palette.colors():
        try:
            Animation.open(path)
        except ValueError:
            return []
        return ["Animation.open gave an animation without palette colours"]
    anim = Animation.open(path)
    if len(anim.frames) != len(frames):
        return [f"{len(anim.frames)} frames, the module {len(frames)}"]
    for i, (frame, buffer) in enumerate(zip(anim.frames, rendered)):
        want = np.frombuffer(buffer.pixels, dtype=np.uint8).reshape(buffer.height, buffer.width, 4)
        if not np.array_equal(frame.rgba(), want):
            wrong.append(f"frame {i}: rgba() differs from the module's pixels")
    try:
        opened = Image.open(path) if any(f.width and f.height for f in frames) else _nothing()
    except Image.DecompressionBombError:
        opened = _nothing()  # a canvas the plugin rightly refuses to hold
    with opened as image:
        if image is not None:
            for i, (stored, buffer) in enumerate(zip(image.stored_frames(), rendered)):
                pixels = np.array(stored.image.convert("RGBA"))
                pixels[np.array(stored.mask) == 0] = 0
                want = np.frombuffer(buffer.pixels, dtype=np.uint8).reshape(buffer.height, buffer.width, 4)
                if not np.array_equal(pixels, want):
                    wrong.append(f"frame {i}: stored_frames() differs from the module's pixels")

    ours, theirs = folder / "ours", folder / "theirs"
    results = []
    for out, save in (
        (ours, lambda: anim.save(ours / "b.oxa", project_root=ours, palette_path=ours / "pal" / "p.pal")),
        (theirs, lambda: module.save(
            os.fsencode(theirs / "b.oxa"), os.fsencode(theirs), os.fsencode(theirs / "pal" / "p.pal"))),
    ):
        (out / "pal").mkdir(parents=True, exist_ok=True)
        try:
            run(save)
        except ValueError:
            results.append(None)
            continue
        results.append(((out / "b.oxa").read_bytes(), (out / "pal" / "p.pal").read_bytes()))
    if (results[0] is None) != (results[1] is None):
        wrong.append("save: " + ("Animation.save refused, OxaF.save wrote" if results[0] is None else
                                 "OxaF.save refused, Animation.save wrote"))
    elif results[0] is not None and results[1] is not None:
        if results[0][0] != results[1][0]:
            wrong.append("save: the animation's bytes differ from OxaF.save's")
        if results[0][1] != results[1][1]:
            wrong.append("save: the palette's bytes differ from OxaF.save's")
    return wrong


class _nothing:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: object) -> None:
        return None


def run_cases(seed: int, count: Optional[int], seconds: Optional[float]) -> Tuple[int, int, int]:
    """(cases run, cases passed over, cases that mismatched)."""
    done = bad = over = 0
    start = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="animation-differential-") as work:
        while (count is None or done < count) and (seconds is None or time.monotonic() - start < seconds):
            rng = random.Random(f"{seed}-{done}")
            anim_bytes, pal_bytes = random_case(rng, bg_shadow=done % 10 == 0)
            folder = Path(work) / str(done)
            wrong = check(folder, anim_bytes, pal_bytes)
            if wrong is None:
                over += 1
            elif wrong:
                bad += 1
                print(f"{seed}-{done}: " + "; ".join(wrong))
            for p in sorted(folder.rglob("*"), key=lambda p: -len(p.parts)):
                p.unlink() if not p.is_dir() else p.rmdir()
            folder.rmdir()
            done += 1
    return done, over, bad


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=None)
    parser.add_argument("--seconds", type=float, default=None)
    args = parser.parse_args()
    if args.count is None and args.seconds is None:
        args.count = 1000
    done, over, bad = run_cases(args.seed, args.count, args.seconds)
    print(f"{done} animations ({over} passed over as too large), {bad} mismatched "
          "(every tenth with a background frame stored as shadow)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
