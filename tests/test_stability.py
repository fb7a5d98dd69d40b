"""Ten thousand load -> render -> save cycles over a varied animation keep the
process's resident memory flat, and every frame, row and run view taken along
the way raises ReferenceError once its animation is reloaded or released.

The cycles run in a child interpreter, so nothing else the test run has
allocated moves the measurement.
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from conftest import Frame, Run, child_env, oxa_bytes, pal_bytes, ramp_palette

CYCLES = 10_000
WARM_UP = 1_000
MAX_GROWTH = 16 << 20


def animations() -> dict[str, bytes]:
    """Files that differ in every way the loader and renderer allocate by."""
    runs = [[Run(x % 3, [(x * 7 + y) & 0xFF for y in range(1 + x % 5)]) for x in range(6)] for _ in range(40)]
    return {
        "background": oxa_bytes(
            [
                Frame(width=2, rows=[[Run(0, [1, 2])], [Run(1, [3])]]),
                Frame(width=40, rows=runs, x_offset=-3),
                Frame(width=6, shadow=True, rows=[[Run(1, count=4)], [Run(0, count=6)]] * 2),
            ],
            background=1,
            speed=7,
        ),
        "large": oxa_bytes([Frame(width=200, rows=[[Run(0, list(range(200)))]] * 150)]),
        "shadow-mode": oxa_bytes(
            [
                Frame(width=3, shadow=True, rows=[[Run(0, count=3)]]),
                Frame(width=3, height_word=0x0102, rows=[[Run(0, [9, 8])], [Run(2, [7])]]),
            ]
        ),
        "many-small": oxa_bytes([Frame(width=1 + i % 4, rows=[[Run(0, [i])]] * (1 + i % 3)) for i in range(60)]),
    }


def _resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _under_asan() -> bool:
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


def child_main(folder: str, out_folder: str) -> None:
    import gc

    import duziv

    root = Path(folder)
    files = sorted(str(p) for p in root.glob("*.oxa"))
    out, out_pal = str(Path(out_folder) / "saved.oxa"), str(Path(out_folder) / "pal" / "saved.pal")
    stale: list = []
    checked = raised = 0
    f = duziv.OxaF()
    rss = {}
    for i in range(CYCLES):
        if i % 10 == 9:
            f = duziv.OxaF()  # the old one goes, and its views with it
        data = f.load(files[i % len(files)])
        # Every view of the previous cycle now points at frames that are gone.
        for view, field in stale:
            checked += 1
            try:
                getattr(view, field)
            except ReferenceError:
                raised += 1
        # (After the background file, files without a header block read one
        # more, empty, frame: the flag outlives its load.)
        frame = next(fr for fr in reversed(data.frames) if fr.pixel_sets)
        row = frame.pixel_sets[0]
        stale = [(frame, "width"), (row, "block_count"), (row.blocks[0], "offset")]
        pixels = sum(len(b.pixels) for b in f.get_frame_buffer())
        assert pixels == sum(len(b.pixels) for b in duziv.OxaFrameBuffer(data).get_buffer())
        f.save(out, str(root), out_pal)
        if i + 1 in (WARM_UP, CYCLES):
            gc.collect()
            rss[i + 1] = _resident_bytes()
    print(json.dumps({"checked": checked, "raised": raised, "rss": rss, "asan": _under_asan()}))


@pytest.fixture
def out_folder(tmp_path):
    """Where the cycles save: in memory when the machine offers it, since
    rewriting a file on a disk file system waits for the disk every time."""
    shm = Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK):
        with tempfile.TemporaryDirectory(dir=shm) as d:
            yield Path(d)
    else:
        yield tmp_path / "out"


def test_cycles_keep_memory_flat_and_retire_every_view(tmp_path, out_folder):
    for name, data in animations().items():
        (tmp_path / f"{name}.oxa").write_bytes(data)
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(ramp_palette()))
    (out_folder / "pal").mkdir(parents=True)
    proc = subprocess.run(
        [sys.executable, "-c", f"import test_stability; test_stability.child_main({str(tmp_path)!r}, {str(out_folder)!r})"],
        capture_output=True,
        text=True,
        env=child_env(Path(__file__).parent),
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    result = json.loads(proc.stdout.splitlines()[-1])
    assert result["checked"] == 3 * (CYCLES - 1)
    assert result["raised"] == result["checked"]
    growth = result["rss"][str(CYCLES)] - result["rss"][str(WARM_UP)]
    if not result["asan"]:
        # Under AddressSanitizer freed memory sits in its quarantine and the
        # resident size measures that; leaks are LeakSanitizer's to find there.
        assert growth < MAX_GROWTH, f"resident memory grew by {growth} bytes over {CYCLES - WARM_UP} cycles"
