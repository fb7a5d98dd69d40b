"""What a load costs while many other objects are alive.

    python3 bench/retire.py              # about a minute
    python3 bench/retire.py --loads 500 --rounds 5

A reload or the release of an OxaF retires the views taken into its frames.
That must cost in proportion to those views, never to anything else alive in
the process. This times one load of a small file (10 frames of 1x1) into an
OxaF that already holds an animation, and one load into a new OxaF followed
by its release, in three settings:

  none       nothing else alive
  unrelated  1,000,000 other module objects alive (rendered frames)
  views      300,000 live views (runs, rows, frames) into another animation

and prints the medians with each setting's ratio to `none`; the target is at
most 1.2. A fourth line, `own views`, reloads an animation whose 1,000 own run
views are alive, for scale: that retirement is the work proportional to views.

It runs against whichever `duziv` Python imports (an installed wheel, or a
build folder on PYTHONPATH). Times are this thread's CPU time (--clock wall
for the wall clock), medians over --rounds rounds of --loads loads each; the
settings take turns round by round, so drift on a shared machine hits them
alike.
"""
from __future__ import annotations

import argparse
import gc
import statistics
import struct
import sys
import tempfile
import time
from pathlib import Path

try:
    import duziv
except ImportError as e:  # pragma: no cover - a message for the person running it
    sys.exit(f"cannot import duziv ({e}); install it or put a build directory on PYTHONPATH")

UNRELATED = 1_000_000
VIEWS = 300_000


def frame(width: int, rows: list[list[tuple[int, bytes]]]) -> bytes:
    out = bytearray(struct.pack("<IHHhhBB", 0, len(rows), width, 0, 0, 0, 1))
    for runs in rows:
        out.append(len(runs))
        for offset, colors in runs:
            out += struct.pack("<BB", offset, len(colors)) + colors
    return bytes(out)


def animation(frames: list[bytes]) -> bytes:
    location = b"pal/p.pal\0"
    return struct.pack("<II", 0, len(location)) + location + struct.pack("<I", len(frames)) + b"".join(frames)


def write_files(folder: Path) -> dict[str, str]:
    (folder / "pal").mkdir()
    (folder / "pal" / "p.pal").write_bytes(struct.pack("<HH", 2, 0) + bytes([0, 0, 0, 0, 255, 0, 0, 255]))
    one_pixel = frame(1, [[(0, b"\x01")]])
    # 100 frames x 12 rows x 250 one-pixel runs: 300,000 runs.
    many_runs = frame(500, [[(1, b"\x01")] * 250] * 12)
    files = {
        "small": animation([one_pixel] * 10),
        "runs": animation([many_runs] * (VIEWS // 3000)),
        "own": animation([frame(500, [[(1, b"\x01")] * 250] * 4)]),
        "unrelated": animation([one_pixel] * 1000),
    }
    paths = {}
    for name, data in files.items():
        (folder / f"{name}.oxa").write_bytes(data)
        paths[name] = str(folder / f"{name}.oxa")
    return paths


def every_run(data) -> list:
    """Views of every frame, row and run, kept alive by the list."""
    views = []
    for fr in data.frames:
        views.append(fr)
        for row in fr.pixel_sets:
            views.append(row)
            views.extend(row.blocks)
    return views


def time_loads(paths: dict[str, str], loads: int, clock) -> tuple[float, float]:
    """Medians in microseconds: reload into a held OxaF; load into a new one and release it."""
    held = duziv.OxaF()
    held.load(paths["small"])
    reload, fresh = [], []
    for _ in range(loads):
        t0 = clock()
        held.load(paths["small"])
        t1 = clock()
        reload.append(t1 - t0)
        t0 = clock()
        f = duziv.OxaF()
        f.load(paths["small"])
        del f
        t1 = clock()
        fresh.append(t1 - t0)
    return statistics.median(reload) / 1e3, statistics.median(fresh) / 1e3


def time_own_views(paths: dict[str, str], loads: int, clock) -> tuple[float, float]:
    f = duziv.OxaF()
    times = []
    for _ in range(loads):
        data = f.load(paths["own"])
        views = [b for fr in data.frames for row in fr.pixel_sets for b in row.blocks]
        assert len(views) == 1000
        t0 = clock()
        f.load(paths["small"])
        t1 = clock()
        times.append(t1 - t0)
        del views
    return statistics.median(times) / 1e3, float("nan")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--loads", type=int, default=300, help="timed loads per setting and round")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--clock", choices=["cpu", "wall"], default="cpu")
    args = ap.parse_args()
    clock = time.thread_time_ns if args.clock == "cpu" else time.perf_counter_ns

    with tempfile.TemporaryDirectory() as tmp:
        paths = write_files(Path(tmp))
        source = duziv.OxaF()
        source.load(paths["unrelated"])
        other = duziv.OxaF()
        other_data = other.load(paths["runs"])

        def none() -> list:
            return []

        def unrelated() -> list:
            kept = []
            while len(kept) < UNRELATED:
                kept.extend(source.get_frame_buffer())
            return kept

        def views() -> list:
            kept = every_run(other_data)
            assert len(kept) >= VIEWS, len(kept)
            return kept

        settings = {"none": none, "unrelated": unrelated, "views": views}
        results: dict[str, list[tuple[float, float]]] = {name: [] for name in [*settings, "own views"]}
        gc.disable()  # the collector's passes over a million objects are not the load's cost
        for r in range(args.rounds):
            order = list(settings)[r % 3 :] + list(settings)[: r % 3]
            for name in order:
                alive = settings[name]()
                results[name].append(time_loads(paths, args.loads, clock))
                del alive
            results["own views"].append(time_own_views(paths, args.loads, clock))

    base = [statistics.median(x[i] for x in results["none"]) for i in range(2)]
    print(f"duziv from {duziv.__file__}; {args.clock} time, medians of {args.rounds} x {args.loads} loads")
    print(f"{'setting':<10} {'reload':>10} {'ratio':>6} {'load+release':>13} {'ratio':>6}")
    for name, rows in results.items():
        med = [statistics.median(x[i] for x in rows) for i in range(2)]
        cells = [f"{med[0]:8.1f} us", f"{med[0] / base[0]:6.2f}"]
        cells += ["" if med[1] != med[1] else f"{med[1]:10.1f} us", "" if med[1] != med[1] else f"{med[1] / base[1]:6.2f}"]
        print(f"{name:<10} {cells[0]:>10} {cells[1]:>6} {cells[2]:>13} {cells[3]:>6}")


if __name__ == "__main__":
    main()
