"""A/B benchmark of two builds of the module: loads, releases and walks of the model.

    python3 bench/ab.py --a PYTHON_A --b PYTHON_B             # about five minutes
    python3 bench/ab.py --a PYTHON_A --b PYTHON_B --quick

Each PYTHON is an interpreter whose `duziv` is one build (a virtualenv with
that build installed). Both run as worker processes side by side, and every
step is timed in both, in turns whose order swaps from round to round, so that
a change in the machine's speed falls on both alike. Times are this thread's
CPU time (`time.thread_time`), the collector off, medians of the rounds;
ratios are B over A.

Steps, per corpus of bench/generate.py (generated once into bench/.cache):

- floor: read the file, and make one bytes object per rendered frame of its
  size (bench/run.py's floor);
- warm-floor: read the animation and palette files into buffers kept from the
  last round, and write every frame's RGBA bytes with one memset into pages
  kept from the last round (bench/run.py's warm floor);
- load, reused OxaF: one OxaF reloads the file (small and many only);
- load, fresh OxaF: a new OxaF loads the file and is released, as `oxa batch`
  does for each file;
- release: dropping an OxaF that holds the file (its load not timed);
- walk: `for` loops over frames, rows and runs reading every run's
  `color_count`, the first walk after a fresh OxaF's load (every view made
  anew) and a second one, against the same walk over plain `__slots__`
  objects of the same shape (all three over the same records);
- indexed: `for i in range(len(d.frames)): d.frames[i].width` against one
  `for f in d.frames` pass, on 2,000 frames of 32x32.
"""
from __future__ import annotations

import argparse
import gc
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import generate as gen  # noqa: E402

INDEXED = gen.Profile("indexed", 32, 32, 2000)


# ---------------------------------------------------------------- worker


class Worker:
    """Runs steps in this process, with this interpreter's duziv."""

    def __init__(self) -> None:
        import duziv

        self.duziv = duziv
        self.kept: dict[object, object] = {}

    def clock(self, fn, reps: int) -> float:
        gc.collect()
        gc.disable()
        t = time.thread_time()
        for _ in range(reps):
            fn()
        dt = time.thread_time() - t
        gc.enable()
        return dt / reps

    def step(self, name: str, path: str, reps: int) -> float:
        duziv = self.duziv
        if name == "floor":
            f = duziv.OxaF()
            f.load(path)
            sizes = [len(b.pixels) for b in f.get_frame_buffer()]
            source = bytearray(max(sizes, default=0))
            del f

            def floor():
                with open(path, "rb") as fh:
                    fh.read()
                src = memoryview(source)
                return [bytes(src[:n]) for n in sizes]

            return self.clock(floor, reps)
        if name == "warm-floor":
            import ctypes

            f = duziv.OxaF()
            f.load(path)
            out = bytearray(sum(len(b.pixels) for b in f.get_frame_buffer()))
            del f
            paths = [Path(path), Path(path).parent / gen.LOCATION]
            files = [bytearray(p.stat().st_size) for p in paths]
            address = ctypes.addressof((ctypes.c_char * len(out)).from_buffer(out)) if out else 0

            def warm():
                for p, buf in zip(paths, files):
                    with open(p, "rb", buffering=0) as fh:
                        fh.readinto(buf)
                if out:
                    ctypes.memset(address, 0, len(out))

            warm()
            return self.clock(warm, reps)
        if name == "load-reused":
            f = duziv.OxaF()
            f.load(path)
            return self.clock(lambda: f.load(path), reps)
        if name == "load-fresh":
            def fresh():
                g = duziv.OxaF()
                g.load(path)
                del g

            return self.clock(fresh, reps)
        if name == "release":
            total = 0.0
            for _ in range(reps):
                g = duziv.OxaF()
                g.load(path)
                gc.collect()
                gc.disable()
                t = time.thread_time()
                del g
                total += time.thread_time() - t
                gc.enable()
            return total / reps
        if name in ("walk-first", "walk-again", "walk-slots"):
            f = duziv.OxaF()
            d = f.load(path)

            def walk(frames):
                n = 0
                for fr in frames:
                    for row in fr.pixel_sets:
                        for run in row.blocks:
                            n += run.color_count
                return n

            # All three walks must see the same records: a reused OxaF keeps
            # shadow mode from its last load, which decodes this corpus into
            # other rows and runs, so every walk starts from a fresh OxaF.
            expect = self.kept.setdefault(("walk", path), walk(d.frames))
            if name == "walk-slots":
                plain = slots_copy(d)
                assert walk(plain) == expect
                return self.clock(lambda: walk(plain), reps)
            if name == "walk-again":
                walk(d.frames)
                return self.clock(lambda: walk(d.frames), reps)
            del f, d
            total = 0.0
            for _ in range(reps):
                g = duziv.OxaF()
                e = g.load(path)  # no view of it exists yet: the walk makes them all
                total += self.clock(lambda: walk(e.frames), 1)
                del g, e
            return total / reps
        if name in ("indexed", "one-pass"):
            f = duziv.OxaF()
            d = f.load(path)

            def indexed():
                for i in range(len(d.frames)):
                    d.frames[i].width

            def one_pass():
                for fr in d.frames:
                    fr.width

            return self.clock(indexed if name == "indexed" else one_pass, reps)
        raise ValueError(name)


class Run:
    __slots__ = ("offset", "color_count")


class Row:
    __slots__ = ("block_count", "blocks")


class Frame:
    __slots__ = ("width", "pixel_sets")


def slots_copy(d) -> list:
    frames = []
    for fr in d.frames:
        f = Frame()
        f.width, f.pixel_sets = fr.width, []
        for row in fr.pixel_sets:
            r = Row()
            r.block_count, r.blocks = row.block_count, []
            for run in row.blocks:
                b = Run()
                b.offset, b.color_count = run.offset, run.color_count
                r.blocks.append(b)
            f.pixel_sets.append(r)
        frames.append(f)
    return frames


def worker_main() -> int:
    w = Worker()
    for line in sys.stdin:
        cmd = json.loads(line)
        print(json.dumps(w.step(cmd["step"], cmd["path"], cmd["reps"])), flush=True)
    return 0


# ---------------------------------------------------------------- driver


class Contender:
    def __init__(self, python: str) -> None:
        self.proc = subprocess.Popen([python, __file__, "--worker"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, cwd=HERE)

    def step(self, step: str, path: Path, reps: int) -> float:
        assert self.proc.stdin and self.proc.stdout
        self.proc.stdin.write(json.dumps({"step": step, "path": str(path), "reps": reps}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit("a worker died")
        return float(json.loads(line))

    def close(self) -> None:
        assert self.proc.stdin
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def plan(quick: bool) -> list[tuple[str, str, int]]:
    """(corpus, step, repetitions per timing)."""
    steps = []
    for name, reps in (("small", 200), ("many", 3), ("medium", 3), ("large", 2)):
        if quick and name in ("medium", "large"):
            continue
        # A reused OxaF keeps shadow mode from one load to the next, which cuts
        # the heights of the taller corpora's frames: those load fresh only.
        for step in (("floor", "warm-floor", "load-reused", "load-fresh") if name in ("small", "many")
                     else ("floor", "warm-floor", "load-fresh")):
            steps.append((name, step, reps))
    steps.append(("many", "release", 3))
    steps += [("medium", s, 1) for s in ("walk-first", "walk-again", "walk-slots")]
    steps += [("indexed", "indexed", 1), ("indexed", "one-pass", 20)]
    return steps


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--a", help="the interpreter of build A (today's)")
    ap.add_argument("--b", help="the interpreter of build B (the change)")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--quick", action="store_true", help="3 rounds, small and many only")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--only", help="comma-separated corpus:step pairs to run, e.g. medium:load-fresh")
    ap.add_argument("--cache", type=Path, default=HERE / ".cache")
    a = ap.parse_args()
    if a.worker:
        return worker_main()
    if not a.a or not a.b:
        ap.error("--a and --b are required")
    rounds = 3 if a.quick else a.rounds
    corpora = {name: gen.ensure_corpus(a.cache, gen.PROFILES[name], a.seed) / "anim.oxa"
               for name in ("small", "many", "medium", "large")}
    corpora["indexed"] = gen.ensure_corpus(a.cache, INDEXED, a.seed) / "anim.oxa"
    steps = plan(a.quick)
    if a.only:
        wanted = set(a.only.split(","))
        steps = [s for s in steps if f"{s[0]}:{s[1]}" in wanted]
    contenders = {"A": Contender(a.a), "B": Contender(a.b)}
    times: dict[tuple[str, str, str], list[float]] = {}
    try:
        for r in range(rounds):
            for corpus, step, reps in steps:
                order = ("A", "B") if r % 2 == 0 else ("B", "A")
                for who in order:
                    t = contenders[who].step(step, corpora[corpus], reps)
                    times.setdefault((who, corpus, step), []).append(t)
            print(f"round {r + 1} of {rounds} done", file=sys.stderr, flush=True)
    finally:
        for c in contenders.values():
            c.close()

    med = {k: statistics.median(v) for k, v in times.items()}
    print(f"A: {a.a}\nB: {a.b}\n{rounds} rounds, thread CPU time, medians\n")
    print(f"{'corpus':8s} {'step':12s} {'A ms':>10s} {'B ms':>10s} {'B/A':>6s}")
    for corpus, step, _ in steps:
        ta, tb = med[("A", corpus, step)], med[("B", corpus, step)]
        print(f"{corpus:8s} {step:12s} {ta * 1e3:10.3f} {tb * 1e3:10.3f} {tb / ta:6.2f}")
    print()
    for corpus in ("small", "many", "medium", "large"):
        if ("A", corpus, "floor") not in med or ("A", corpus, "load-fresh") not in med:
            continue
        for who in ("A", "B"):
            fl = med[(who, corpus, "floor")]
            reused = med.get((who, corpus, "load-reused"))
            warm = med.get((who, corpus, "warm-floor"))
            print(f"{corpus:8s} {who}: load/floor fresh {med[(who, corpus, 'load-fresh')] / fl:5.2f}"
                  + ("" if reused is None else f", reused {reused / fl:5.2f}")
                  + ("" if warm is None else f"; load/warm floor fresh {med[(who, corpus, 'load-fresh')] / warm:5.2f}"
                     + ("" if reused is None else f", reused {reused / warm:5.2f}")))
    if a.only:
        return 0
    for who in ("A", "B"):
        rel = med[(who, "many", "release")] / med[(who, "many", "load-fresh")]
        slots = med[(who, "medium", "walk-slots")]
        print(f"{who}: release/load (many) {rel:5.2f}; walk/slots first {med[(who, 'medium', 'walk-first')] / slots:5.1f}, "
              f"again {med[(who, 'medium', 'walk-again')] / slots:5.1f}; indexed/one pass "
              f"{med[(who, 'indexed', 'indexed')] / med[(who, 'indexed', 'one-pass')]:7.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
