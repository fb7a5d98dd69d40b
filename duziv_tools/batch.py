"""Every animation under a folder, converted in worker processes (``oxa batch``).

The module holds the interpreter lock for a whole load, so threads would take
turns; processes convert side by side. Each worker imports the module and
Pillow once, then takes one file at a time: the parent always knows which
file a worker holds, so a worker that dies (the out-of-memory killer, say)
costs that one file, reported with the signal, and a new worker takes over.

Memory: before its first file each worker limits its own address space
(RLIMIT_AS) to what it has mapped after its imports plus an equal share of
the memory available when the batch starts, so the workers together never
promise more than the machine has; a file that needs more fails with a
MemoryError in that worker alone.

Resume: beside each source's outputs a small manifest (``NAME.oxa-done.json``)
records what shaped them: the animation's bytes, the palette file actually
read, the options of each format and the tool's version. It is removed before
a render starts and written last, and never for a source that changed while it
was rendered; ``--resume`` skips a source only when all of that still holds.
"""
from __future__ import annotations

import hashlib
import json
import math
import multiprocessing
import os
import resource
import signal
import sys
import time
from dataclasses import dataclass
from multiprocessing.connection import Connection, wait
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Tuple

from duziv_tools.disk.writing import remove_pending, write_bytes
from duziv_tools.disk.claims import Claims, Collision
from duziv_tools.disk.signals import Terminated, keep_interrupts, terminate_on_sigterm
from duziv_tools.disk.paths import is_regular, os_reason, shown
import duziv_tools.disk.writing as writing
from duziv_tools.loading import budget
from duziv_tools.pictures.registry import FORMATS, MANIFEST, Options, output_names, shaping_options
from duziv_tools.loading.load import palette_of
from duziv_tools.disk.reading import read_regular
from duziv_tools.failure import Failure
from duziv_tools.loading.notes import path_for


@dataclass
class Outcome:
    rel: str  # the input's path below the source folder
    status: str  # "converted", "skipped" or "failed"
    reason: str = ""
    warnings: Tuple[str, ...] = ()
    # The --resume manifest to write beside the outputs, once they are flushed.
    manifest: Optional[Tuple[str, bytes]] = None


def find_animations(src: Path, unreadable: Optional[Dict[str, str]] = None) -> List[str]:
    """Paths of the .oxa entries under ``src``, relative to it, sorted; each
    folder the walk cannot read goes into ``unreadable`` with the reason."""
    found: List[str] = []

    def cannot_read(error: OSError) -> None:
        if unreadable is not None:
            where = os.path.relpath(error.filename, src) if error.filename is not None else "."
            unreadable[where] = f"cannot read the folder: {error.strerror or error}"

    for folder, dirs, files in os.walk(src, onerror=cannot_read):
        dirs.sort()
        rel = os.path.relpath(folder, src)
        for name in sorted(files):
            if name.lower().endswith(".oxa"):
                found.append(name if rel == "." else os.path.join(rel, name))
    return found


def clashes(files: List[str]) -> Optional[str]:
    """Two sources that would write the same outputs (a.oxa and a.OXA)."""
    seen: Dict[Tuple[str, str], str] = {}
    for rel in files:
        key = (os.path.dirname(rel), os.path.splitext(os.path.basename(rel))[0])
        if key in seen:
            return f"{shown(seen[key])} and {shown(rel)} would write the same outputs"
        seen[key] = rel
    return None


def tool_version() -> str:
    import duziv

    return f"oxa {duziv.__version__}"


def _palette_digest(path: Optional[str]) -> Optional[str]:
    if path is None or is_regular(path) is not None:
        return None
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError:
        return None


def file_digest(path: Path) -> Optional[Dict[str, Any]]:
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    return {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def notes_digest(source: str) -> Optional[str]:
    """sha256 of the notes beside ``source``, None without any: they shape
    the outputs' timing, canvas and names."""
    return _palette_digest(path_for(source)) if os.path.lexists(path_for(source)) else None


def manifest_for(digest: str, palette: Optional[str], palette_digest: Optional[str],
                 options: Options, outputs: Dict[str, Any], notes: Optional[str] = None) -> Dict[str, Any]:
    return {
        "tool": tool_version(),
        "animation_sha256": digest,
        "notes_sha256": notes,
        "palette": {"path": palette, "sha256": palette_digest},
        "formats": _shaping(options),
        "outputs": outputs,
    }


_shaped: Dict[int, Tuple[Options, Dict[str, Any]]] = {}


def _shaping(options: Options) -> Dict[str, Any]:
    """The options each format read, worked out once per run."""
    known = _shaped.get(id(options))
    if known is None or known[0] is not options:
        known = (options, {name: shaping_options(options, FORMATS[name]) for name in options.formats})
        _shaped[id(options)] = known
    return known[1]


def up_to_date(source: str, folder: Path, stem: str, options: Options) -> bool:
    """The manifest beside the outputs says they came from these very bytes,
    this palette file, these options and this version of the tool."""
    done = read_manifest(folder / MANIFEST.format(stem=stem))
    if done is None:
        return False
    try:
        raw, _ = read_regular(source)
    except Failure:
        return False
    palette = palette_of(source, options.palette, raw)
    want = manifest_for(hashlib.sha256(raw).hexdigest(), palette, _palette_digest(palette), options, {}, notes_digest(source))
    formats = done.get("formats")
    if not isinstance(formats, dict) or any(formats.get(k) != v for k, v in want["formats"].items()):
        return False
    if any(done.get(k) != want[k] for k in ("tool", "animation_sha256", "notes_sha256", "palette")):
        return False
    # Every output as it was written: a crash of the machine may leave a
    # renamed file without its bytes (workers do not sync each picture).
    outputs = done.get("outputs")
    return isinstance(outputs, dict) and all(_plain_name(n) and file_digest(folder / n) == d for n, d in outputs.items())


def _plain_name(name: Any) -> bool:
    """An output the manifest may name: a file beside it, nothing else."""
    return isinstance(name, str) and name not in ("", ".", "..") and "/" not in name and "\0" not in name


def read_manifest(path: Path) -> Optional[Dict[str, Any]]:
    """The manifest at ``path``, or None for anything that does not read as
    one (missing, not a regular file, not JSON, nested too deeply, not an
    object): its outputs are then not up to date, and are rendered again and
    the manifest replaced."""
    try:
        raw, _ = read_regular(path)
        done = json.loads(raw.decode("utf-8"))
    except (Failure, ValueError, RecursionError):
        return None
    return done if isinstance(done, dict) else None


def _refuse_collisions(source: str, folder: Path, stem: str, palette: Optional[str], options: Options, frames: int) -> None:
    """An existing output name that reaches the source or its palette (a
    symlink, a hard link) would destroy it: that source fails, the batch goes on."""
    claims = Claims()
    claims.read(source, "animation")

    claims.read(path_for(source), "notes")
    if palette is not None:
        claims.read(palette, "palette")
    try:
        claims.write_all((path, "picture") for path in output_names(folder, stem, options, frames, manifest=True))
    except Collision as e:
        raise Failure(str(e)) from None


# Set once per worker process, so tasks carry only a path.
_job: Optional[Tuple[Path, Path, Options, bool]] = None


def convert(rel: str) -> Outcome:
    """One file; never raises, whatever the file holds."""
    assert _job is not None
    src, dst, options, resume = _job
    source = os.path.join(src, rel)
    folder = Path(os.path.join(dst, os.path.dirname(rel)))
    stem = os.path.splitext(os.path.basename(rel))[0]
    manifest = folder / MANIFEST.format(stem=stem)
    try:
        if resume and up_to_date(source, folder, stem, options):
            return Outcome(rel, "skipped")
        from duziv_tools.loading.load import load_pictures
        from duziv_tools.pictures.render import render

        load = load_pictures(source, options.palette)
        # Hashed as the load read them, not as they may be when the manifest is written.
        notes = notes_digest(source)
        try:
            folder.mkdir(parents=True, exist_ok=True)
            _refuse_collisions(source, folder, stem, load.palette.path, options, len(load.frames))
            try:
                os.unlink(manifest)
            except FileNotFoundError:
                pass
            written = render(load, folder, stem, options)
            if load.changed_since():
                return Outcome(rel, "failed", "changed while it was rendered; render it again", tuple(load.warnings))
            record = manifest_for(load.digest, load.palette.path, load.palette.digest, options,
                                  {os.fsdecode(p.name): file_digest(p) for p in written}, notes)
            text = (json.dumps(record) + "\n").encode("utf-8")
            return Outcome(rel, "converted", warnings=tuple(load.warnings), manifest=(os.fspath(manifest), text))
        except OSError as e:
            return Outcome(rel, "failed", f"cannot write: {os_reason(e)}")
    except Failure as e:
        return Outcome(rel, "failed", str(e))
    except MemoryError:
        return Outcome(rel, "failed", "needs more memory than this worker's share (see oxa batch --help)")
    except Exception as e:  # a fault in one file must not end the batch
        return Outcome(rel, "failed", f"{type(e).__name__}: {e}")
    return Outcome(rel, "converted", warnings=tuple(load.warnings))


def available_memory() -> int:
    """Bytes this batch may promise: MemAvailable, within the cgroup's limit."""
    avail = 0
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    avail = int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    if not avail:
        avail = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    try:
        with open("/sys/fs/cgroup/memory.max") as f:
            text = f.read().strip()
        with open("/sys/fs/cgroup/memory.current") as f:
            used = int(f.read().strip())
        if text != "max":
            avail = min(avail, max(0, int(text) - used))
    except (OSError, ValueError):
        pass
    return avail


def _mapped() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    return 0


def _limit_memory(share: int) -> None:
    """Cap this worker's address space at what it holds now plus its share."""
    try:
        limit = _mapped() + share
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        if hard != resource.RLIM_INFINITY:
            limit = min(limit, hard)
        if soft == resource.RLIM_INFINITY or limit < soft:
            resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    except (OSError, ValueError):
        pass


def _worker(conn: Connection, job: Tuple[Path, Path, Options, bool], share: int, jobs: int = 1) -> None:
    global _job
    _job = job
    # Each worker holds its share of --max-memory: N workers never hold N budgets.
    whole = budget.CURRENT
    if jobs > 1:
        share = whole.limit // jobs
        budget.CURRENT = budget.Budget(share, f"{whole.text}, {math.ceil(share / budget.MIB)} MiB for each of {jobs} jobs")
    signal.signal(signal.SIGINT, signal.default_int_handler)
    terminate_on_sigterm()
    keep_interrupts()
    try:
        import duziv  # noqa: F401  (imported before the limit, so it counts as mapped)
        import numpy  # noqa: F401
        from PIL import Image  # noqa: F401

        import duziv_tools.pictures.render  # noqa: F401

        _limit_memory(share)
        writing.DURABLE = False
        while True:
            rel = conn.recv()
            if rel is None:
                return
            conn.send(convert(rel))
    except (KeyboardInterrupt, EOFError, BrokenPipeError):
        # Ctrl-C reaches the workers and the parent, which then sends SIGTERM
        # too: a second signal must not cut the cleanup short.
        while True:
            try:
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
                remove_pending()
                break
            except KeyboardInterrupt:
                continue


class Worker:
    def __init__(self, ctx: Any, job: Tuple[Path, Path, Options, bool], share: int, jobs: int) -> None:
        self.conn, child = ctx.Pipe()
        self.process = ctx.Process(target=_worker, args=(child, job, share, jobs), daemon=True)
        self.process.start()
        child.close()
        self.rel: Optional[str] = None

    def give(self, rel: str) -> None:
        self.rel = rel
        self.conn.send(rel)

    def death(self) -> str:
        self.process.join(5)
        code = self.process.exitcode
        if code is not None and code < 0:
            try:
                name = signal.Signals(-code).name
            except ValueError:
                name = f"signal {-code}"
            return f"the worker converting it was killed by {name}"
        return f"the worker converting it exited with status {code}"

    def stop(self) -> None:
        try:
            self.conn.send(None)
        except OSError:
            pass


def _context() -> Any:
    # fork where there is one: the workers start with the module imported.
    methods = multiprocessing.get_all_start_methods()
    return multiprocessing.get_context("fork" if "fork" in methods else "spawn")


def _outcomes(files: List[str], job: Tuple[Path, Path, Options, bool], jobs: int) -> Iterator[Outcome]:
    ctx = _context()
    share = available_memory() // jobs
    waiting = list(reversed(files))
    workers: List[Worker] = []
    try:
        while waiting or any(w.rel is not None for w in workers):
            while waiting and len(workers) < jobs:
                workers.append(Worker(ctx, job, share, jobs))
            for w in workers:
                if w.rel is None and waiting:
                    w.give(waiting.pop())
            busy = [w for w in workers if w.rel is not None]
            ready = wait([w.conn for w in busy] + [w.process.sentinel for w in busy])
            for w in busy:
                if w.conn in ready or w.process.sentinel in ready:
                    outcome: Optional[Outcome] = None
                    try:
                        if w.conn.poll():
                            outcome = w.conn.recv()
                    except (EOFError, OSError):
                        outcome = None
                    if outcome is not None:
                        w.rel = None
                        yield outcome
                    elif not w.process.is_alive():
                        rel = w.rel
                        assert rel is not None
                        workers.remove(w)
                        yield Outcome(rel, "failed", w.death())
    except BaseException as e:
        # Interrupted: Ctrl-C reached the workers too, so give them a moment
        # to end by themselves; SIGTERM tells the others to clean up and go.
        if not isinstance(e, Terminated) and isinstance(e, KeyboardInterrupt):
            deadline = time.monotonic() + 5
            for w in workers:
                w.process.join(max(0.0, deadline - time.monotonic()))
        for w in workers:
            if w.process.is_alive():
                w.process.terminate()
        for w in workers:
            w.process.join(10)
        raise
    for w in workers:
        w.stop()
    for w in workers:
        w.process.join(10)


def flush_folder(folder: str) -> None:
    """Everything written under ``folder`` reaches the disk: its file
    system flushed in one call where there is one, else every file system."""
    try:
        fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        os.sync()
        return
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        if getattr(libc, "syncfs", None) is None or libc.syncfs(fd) != 0:
            os.sync()
    except OSError:
        os.sync()
    finally:
        os.close(fd)


def write_manifests(manifests: Dict[str, List[Tuple[str, bytes]]], progress: "Progress") -> None:
    """The --resume manifests of the files converted, each output folder
    flushed once before its manifests are written: workers write pictures
    without a flush each, and a manifest vouches for bytes on the disk."""
    for folder, entries in manifests.items():
        flush_folder(folder)
        for path, text in entries:
            try:
                write_bytes(path, text)
            except OSError as e:
                progress.write(f"oxa: {shown(path)}: cannot write: {os_reason(e)}")
    manifests.clear()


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
                # No monitor thread: workers are forked later, and forking a
                # process with threads can deadlock them.
                tqdm.monitor_interval = 0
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


def run_batch(src: Path, dst: Path, options: Options, files: List[str], jobs: Optional[int] = None,
              resume: bool = False, skipped: Optional[Dict[str, str]] = None) -> int:
    """Convert, report each failure as it happens, print a summary; returns
    the exit status (1 when any file failed). ``skipped`` holds entries
    refused before the batch (not regular files), with the reason."""
    if jobs is None:
        jobs = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    jobs = max(1, min(jobs, len(files)))
    counts = {"converted": 0, "skipped": 0, "failed": 0}
    failures: List[Outcome] = [Outcome(rel, "failed", reason) for rel, reason in (skipped or {}).items()]
    total = len(files) + len(failures)
    start = time.monotonic()
    where = os.fspath(src)
    for outcome in failures:
        print(f"oxa: {shown(os.path.join(where, outcome.rel))}: {shown(outcome.reason)}", file=sys.stderr)
    counts["failed"] = len(failures)
    outcomes = _outcomes(files, (src, dst, options, resume), jobs) if files else iter(())
    progress = Progress(len(files))
    manifests: Dict[str, List[Tuple[str, bytes]]] = {}
    try:
        for outcome in outcomes:
            if outcome.manifest is not None:
                path, _ = outcome.manifest
                manifests.setdefault(os.path.dirname(path), []).append(outcome.manifest)
            counts[outcome.status] += 1
            name = shown(os.path.join(where, outcome.rel))
            if outcome.status == "failed":
                failures.append(outcome)
                progress.write(f"oxa: {name}: {shown(outcome.reason)}")
            for text in outcome.warnings:
                progress.write(f"oxa: {name}: warning: {shown(text)}")
            progress.step()
    finally:
        progress.close()
        write_manifests(manifests, progress)
    seconds = time.monotonic() - start
    print(
        f"{total} animations under {shown(where)} in {seconds:.1f} s: {counts['converted']} converted, "
        f"{counts['skipped']} skipped as up to date, {counts['failed']} failed"
    )
    for outcome in sorted(failures, key=lambda o: o.rel):
        print(f"  failed: {shown(outcome.rel)}: {shown(outcome.reason)}")
    return 1 if failures else 0
