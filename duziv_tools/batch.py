"""Every animation under a folder, converted in worker processes (``oxa batch``).

The module holds the interpreter lock for a whole load, so threads would take
turns; processes convert side by side. Each worker imports the module and
Pillow once and takes files in chunks, so the cost per file is the
conversion itself plus a few bytes of messages.
"""
from __future__ import annotations

import multiprocessing
import os
import signal
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator, List, Optional, Tuple

from duziv_tools.files import os_reason, shown
from duziv_tools.formats import FORMATS, Options
from duziv_tools.model import Failure, load_pictures


@dataclass
class Outcome:
    rel: str  # the input's path below the source folder
    status: str  # "converted", "skipped" or "failed"
    reason: str = ""


def find_animations(src: Path) -> List[str]:
    """Paths of the .oxa files under ``src``, relative to it, sorted."""
    found: List[str] = []
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        rel = os.path.relpath(folder, src)
        for name in sorted(files):
            if name.lower().endswith(".oxa"):
                found.append(name if rel == "." else os.path.join(rel, name))
    return found


def up_to_date(source: Path, folder: Path, stem: str, formats: List[str]) -> bool:
    """Every output that shows a format done exists and is newer than the source."""
    try:
        mtime = source.stat().st_mtime_ns
        for fmt in formats:
            for name in FORMATS[fmt].files(stem, 1):
                if (folder / name).stat().st_mtime_ns <= mtime:
                    return False
    except OSError:
        return False
    return True


# Set once per worker process by _init, so tasks carry only a path.
_job: Optional[Tuple[Path, Path, Options, bool]] = None


def _init(src: Path, dst: Path, options: Options, resume: bool) -> None:
    global _job
    _job = (src, dst, options, resume)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


def convert(rel: str) -> Outcome:
    """One file; never raises, whatever the file holds."""
    assert _job is not None
    src, dst, options, resume = _job
    source = Path(os.path.join(src, rel))
    folder = (dst / rel).parent
    stem = Path(rel).stem
    try:
        if resume and up_to_date(source, folder, stem, list(options.formats)):
            return Outcome(rel, "skipped")
        load = load_pictures(os.path.join(src, rel), options.palette)
        try:
            from duziv_tools.render import render

            folder.mkdir(parents=True, exist_ok=True)
            render(load, folder, stem, options)
        except OSError as e:
            return Outcome(rel, "failed", f"cannot write: {os_reason(e)}")
    except Failure as e:
        return Outcome(rel, "failed", str(e))
    except Exception as e:  # a fault in one file must not end the batch
        return Outcome(rel, "failed", f"{type(e).__name__}: {e}")
    return Outcome(rel, "converted")


def _outcomes(files: List[str], src: Path, dst: Path, options: Options, jobs: int, resume: bool) -> Iterator[Outcome]:
    if jobs == 1 or len(files) < 2:
        _init(src, dst, options, resume)
        for rel in files:
            yield convert(rel)
        return
    # Chunks of a few files keep the pool's messaging small against the work,
    # and small enough that both workers stay busy to the end.
    chunk = max(1, min(16, len(files) // (jobs * 8)))
    with multiprocessing.Pool(jobs, initializer=_init, initargs=(src, dst, options, resume)) as pool:
        yield from pool.imap_unordered(convert, files, chunksize=chunk)


class Progress:
    """A bar on a terminal (tqdm), otherwise a plain line now and then."""

    def __init__(self, total: int) -> None:
        self.total = total
        self.done = 0
        self.last = time.monotonic()
        self.bar = None
        if sys.stderr.isatty():
            try:
                from tqdm import tqdm
            except ImportError:
                pass
            else:
                self.bar = tqdm(total=total, unit="file", file=sys.stderr, leave=False)

    def step(self) -> None:
        self.done += 1
        if self.bar is not None:
            self.bar.update(1)
            return
        now = time.monotonic()
        if now - self.last >= 2.0 and self.done < self.total:
            self.last = now
            print(f"{self.done}/{self.total} files", flush=True)

    def write(self, line: str) -> None:
        if self.bar is not None:
            self.bar.write(line, file=sys.stderr)
        else:
            print(line, file=sys.stderr)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def run_batch(src: Path, dst: Path, options: Options, jobs: Optional[int] = None, resume: bool = False) -> int:
    """Convert, report each failure as it happens, print a summary; returns
    the exit status (1 when any file failed)."""
    files = find_animations(src)
    if jobs is None:
        jobs = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    jobs = max(1, min(jobs, len(files)))
    counts = {"converted": 0, "skipped": 0, "failed": 0}
    failures: List[Outcome] = []
    progress = Progress(len(files))
    start = time.monotonic()
    try:
        for outcome in _outcomes(files, src, dst, options, jobs, resume):
            counts[outcome.status] += 1
            if outcome.status == "failed":
                failures.append(outcome)
                progress.write(f"oxa: {shown(os.path.join(src, outcome.rel))}: {shown(outcome.reason)}")
            progress.step()
    finally:
        progress.close()
    seconds = time.monotonic() - start
    print(
        f"{len(files)} animations under {src} in {seconds:.1f} s: {counts['converted']} converted, "
        f"{counts['skipped']} skipped as up to date, {counts['failed']} failed"
    )
    for outcome in sorted(failures, key=lambda o: o.rel):
        print(f"  failed: {outcome.rel}: {outcome.reason}")
    return 1 if failures else 0
