"""Signals while a load or save waits on a pipe: Python's handlers run, an
exception from one ends the call at once, and what a handler does meanwhile
(load again, change the frame count) can neither reach freed frames nor make a
save write past what it checked.

Each case runs in a child process; the test is the other end of the pipe.
"""
from __future__ import annotations

import json
import os
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import duziv
from conftest import Frame, Run, child_env, frame_fields, oxa_bytes

TESTS = Path(__file__).resolve().parent
FRAMES = [Frame(width=3, rows=[[Run(1, [4, 5])], [Run(0, [1, 2, 3])]], x_offset=-2, frame_size=7),
          Frame(width=2, rows=[[Run(0, [9, 8])]] * 300),
          Frame(width=1, rows=[[Run(0, [6])]])]
# 200 KiB a frame, so a save blocks on a pipe nobody reads.
BIG = [Frame(width=1020, rows=[[Run(0, bytes(range(255)))] * 4] * 200)] * 2


# -- the child side ----------------------------------------------------------


def child() -> None:
    """Loads or saves the job's FIFO with the job's signal handler in place;
    prints how the call ended, what the animation then held, and whether the
    same OxaF then loads and saves a good file."""
    job = json.loads(sys.stdin.readline())
    f = duziv.OxaF()
    if job["op"] == "save":
        assert f.load(job["good"]) is not None
    handler = job["handler"]
    if handler == "reload":
        signal.signal(signal.SIGUSR1, lambda *_: f.load(job["good"]))
    elif handler == "frame-count":
        signal.signal(signal.SIGUSR1, lambda *_: setattr(f.data().info, "frame_count", job["count"]))
    print("ready", flush=True)
    try:
        if job["op"] == "load":
            f.load(job["fifo"])
        else:
            f.save(job["fifo"], job["root"], job["palette"])
        raised = None
    except BaseException as e:  # noqa: B036 - KeyboardInterrupt is the point
        raised = type(e).__name__
    print(json.dumps(raised), flush=True)
    data = f.data()
    held = [data.info.frame_count, [repr(frame_fields(fr)) for fr in data.frames]]
    loads_again = f.load(job["good"]) is not None
    f.save(job["saved"], job["root"], job["palette"])
    print(json.dumps({"raised": raised, "held": held, "loads_again": loads_again}), flush=True)


def start(**job) -> subprocess.Popen:
    program = f"import sys; sys.path[:0] = [{str(TESTS)!r}]; import test_interrupts; test_interrupts.child()"
    proc = subprocess.Popen([sys.executable, "-c", program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=child_env())
    assert proc.stdin and proc.stdout
    proc.stdin.write(json.dumps(job) + "\n")
    proc.stdin.flush()
    assert proc.stdout.readline() == "ready\n"
    return proc


def outcome(proc: subprocess.Popen, within: float) -> dict:
    """The child's report, whose first line (how the call ended) must come
    within `within` seconds."""
    assert proc.stdout
    ready, _, _ = select.select([proc.stdout], [], [], within)
    if not ready:
        proc.kill()
        proc.communicate()
        pytest.fail(f"no answer within {within} s")
    ended = json.loads(proc.stdout.readline())
    rest, _ = proc.communicate(timeout=60)
    assert proc.returncode == 0
    report = json.loads(rest)
    assert report["raised"] == ended
    return report


@pytest.fixture
def fifo(project):
    root, write = project
    path = root / "pipe.oxa"
    os.mkfifo(path)
    return root, write, path


# -- loads ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "stall, handler, signum, raised",
    [
        ("in-open", None, signal.SIGINT, "KeyboardInterrupt"),
        ("mid-file", None, signal.SIGINT, "KeyboardInterrupt"),
        ("mid-file", "reload", signal.SIGUSR1, "RuntimeError"),
    ],
    ids=["sigint-waiting-for-a-writer", "sigint-mid-file", "handler-loads-the-same-oxaf"],
)
def test_signal_ends_a_load_from_a_stalled_pipe(fifo, stall, handler, signum, raised):
    root, write, path = fifo
    whole = oxa_bytes(FRAMES)
    good = write("good.oxa", whole)
    cut = len(oxa_bytes(FRAMES[:1])) + 40  # the first frame and a little of the second
    proc = start(op="load", fifo=str(path), good=str(good), handler=handler, saved=str(root / "saved.oxa"),
                 root=str(root), palette=str(root / "pal" / "p.pal"))
    writer = None
    try:
        if stall == "mid-file":
            writer = os.open(path, os.O_WRONLY)  # the child has it open for reading
            os.write(writer, whole[:cut])
        time.sleep(0.3)
        os.kill(proc.pid, signum)
        report = outcome(proc, within=1.0)
    finally:
        if writer is not None:
            os.close(writer)
        if proc.poll() is None:
            proc.kill()
            proc.communicate()

    assert report["raised"] == raised
    assert report["loads_again"]
    count, frames = report["held"]
    if stall == "in-open":
        assert (count, frames) == (0, [])
    else:
        # As if the file ended where the writer stalled: all three records,
        # the first whole, the last empty.
        expected = duziv.OxaF()
        (root / "cut.oxa").write_bytes(whole[:cut])
        assert expected.load(str(root / "cut.oxa")) is not None
        assert count == 3
        assert frames == [repr(frame_fields(fr)) for fr in expected.data().frames]
        whole_load = load_good(good)
        assert frames[0] == repr(frame_fields(whole_load.data().frames[0]))


def load_good(path: Path) -> duziv.OxaF:
    f = duziv.OxaF()
    assert f.load(str(path)) is not None
    return f


# -- saves ---------------------------------------------------------------------


def read_all(fd: int, within: float) -> bytes:
    """Everything the pipe gives until its writer closes it."""
    got = bytearray()
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if not ready:
            continue
        part = os.read(fd, 1 << 16)
        if not part and got:
            return bytes(got)
        got += part
        if not part:
            time.sleep(0.01)  # no writer yet
    pytest.fail("the pipe was not closed in time")


@pytest.mark.parametrize(
    "handler, count, signum, raised",
    [
        (None, None, signal.SIGINT, "KeyboardInterrupt"),
        ("reload", None, signal.SIGUSR1, "RuntimeError"),
        ("frame-count", 1, signal.SIGUSR1, "RuntimeError"),
        ("frame-count", 5000, signal.SIGUSR1, "RuntimeError"),
    ],
    ids=["sigint", "handler-loads-the-same-oxaf", "handler-lowers-frame-count", "handler-raises-frame-count"],
)
def test_signal_during_a_save_to_a_stalled_reader(fifo, handler, count, signum, raised):
    root, write, path = fifo
    good = write("big.oxa", oxa_bytes(BIG))
    clean = load_good(good)
    clean.save(str(root / "clean.oxa"), str(root), str(root / "pal" / "p.pal"))
    expected = (root / "clean.oxa").read_bytes()
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    proc = start(op="save", fifo=str(path), good=str(good), handler=handler, count=count,
                 saved=str(root / "saved.oxa"), root=str(root), palette=str(root / "pal" / "p.pal"))
    try:
        deadline = time.monotonic() + 30
        head = b""
        while len(head) < 4096 and time.monotonic() < deadline:
            select.select([reader], [], [], 0.05)
            try:
                head += os.read(reader, 4096 - len(head))
            except BlockingIOError:
                pass
        time.sleep(0.3)  # the writer blocks on the full pipe
        os.kill(proc.pid, signum)
        rest = read_all(reader, within=10)
        report = outcome(proc, within=10)
    finally:
        os.close(reader)
        if proc.poll() is None:
            proc.kill()
            proc.communicate()

    received = head + rest
    assert report["raised"] == raised
    assert len(received) < len(expected) and expected.startswith(received)
    assert report["loads_again"]
    assert (root / "saved.oxa").read_bytes() == expected
