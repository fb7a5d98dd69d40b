"""An animation's rows, runs and colour lists live in memory reused from load
to load, by the same OxaF or by the next one. Reloads into smaller, larger and
refused animations must show exactly what a fresh load shows, and nothing
taken out of an earlier load may see the memory its records gave back."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import duziv
from conftest import Frame, Run, child_env, frame_fields, oxa_bytes

HERE = Path(__file__).resolve().parent
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def sprites(n: int, base: int, height: int = 3) -> list[Frame]:
    return [
        Frame(width=6, x_offset=base + i, y_offset=-i,
              rows=[[Run(i % 3, [(base + i + y) & 0xFF] * (1 + y % 4)), Run(1, [y])] for y in range(height)])
        for i in range(n)
    ]


# Heights stay below 256, so the shadow frame's shadow mode changes no later load.
ANIMATIONS = {
    "many": sprites(300, 0),
    "few": sprites(2, 100, height=40),
    "tall": sprites(3, 50, height=250) + [Frame(shadow=True, rows=[[Run(0, count=7)]] * 5)],
    "empty": [],
    "one-row": [Frame(width=1, rows=[[Run(0, [9])]])],
}


@pytest.fixture
def anim_files(project):
    root, write = project
    return {name: write(f"{name}.oxa", oxa_bytes(frames)) for name, frames in ANIMATIONS.items()}


def fields(d) -> list:
    return [frame_fields(fr) for fr in d.frames]


@pytest.mark.parametrize("order", [
    ["many", "few", "empty", "many", "one-row", "tall", "many"],
    ["tall", "one-row", "tall", "few", "few", "many", "empty", "few"],
], ids=["many-first", "tall-first"])
def test_reloads_show_what_fresh_loads_show(anim_files, order):
    want = {}
    for name in set(order):
        clean = duziv.OxaF()
        clean.load(str(anim_files[name]))
        want[name] = fields(clean.data())
    reused = duziv.OxaF()
    for name in order:
        reused.load(str(anim_files[name]))
        assert fields(reused.data()) == want[name], name
        fresh = duziv.OxaF()  # takes the blocks the last one gave back
        fresh.load(str(anim_files[name]))
        assert fields(fresh.data()) == want[name], name
        del fresh


def test_views_into_given_back_memory_are_retired(anim_files):
    """The next OxaF's load lands in the blocks the released one gave back."""
    first = duziv.OxaF()
    d = first.load(str(anim_files["many"]))
    held = [(fr, fr.pixel_sets[0], fr.pixel_sets[0].blocks[1]) for fr in d.frames[:50]]
    colours = [run.colors for _, _, run in held]
    del first, d
    second = duziv.OxaF()
    d2 = second.load(str(anim_files["many"]))
    for fr, row, run in held:
        for view, name in ((fr, "x_offset"), (row, "blocks"), (run, "colors")):
            with pytest.raises(ReferenceError):
                getattr(view, name)
    # Lists taken out before are copies, and the new load is whole.
    assert colours == [[0]] * 50
    clean = duziv.OxaF()
    assert fields(d2) == fields(clean.load(str(anim_files["many"])))


def test_refused_count_keeps_the_animation_and_the_next_load_works(anim_files, project):
    root, write = project
    f = duziv.OxaF()
    d = f.load(str(anim_files["many"]))
    before = fields(d)
    with pytest.raises(MemoryError):
        f.load(str(write("hostile.oxa", oxa_bytes([], stored_count=1_000_000))))
    assert fields(d) == before
    f.load(str(anim_files["few"]))
    clean = duziv.OxaF()
    assert fields(d) == fields(clean.load(str(anim_files["few"])))


# Loads argv[1], then under an address-space limit argv[2], whose second
# frame the limit refuses; then argv[3]. Prints the frames after each step.
REFUSED_MIDWAY_CHILD = """
import json, resource, sys
import duziv
from conftest import frame_fields
f = duziv.OxaF()
d = f.load(sys.argv[1])
out = {"first": [frame_fields(fr) for fr in d.frames]}
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (200 << 20, hard))
try:
    f.load(sys.argv[2])
    out["refused"] = False
except MemoryError:
    out["refused"] = True
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
out["after_refusal"] = [frame_fields(fr) for fr in d.frames]
f.load(sys.argv[3])
out["last"] = [frame_fields(fr) for fr in d.frames]
print(json.dumps(out))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="no address-space limit fits AddressSanitizer")
def test_load_refused_midway_keeps_the_earlier_records_then_reloads(anim_files, project):
    """Past the frame it refused, the animation keeps the earlier load's
    records, which stay readable; the next load replaces them all."""
    root, write = project
    huge = Frame(width=1, rows=[[Run(0, [])] * 255] * 0x7FFF)  # 8 million runs: far beyond 200 MiB
    refused = write("refused.oxa", oxa_bytes(sprites(1, 200) + [huge] + sprites(2, 210)))
    alone = duziv.OxaF()
    expected_first = fields(alone.load(str(write("alone.oxa", oxa_bytes(sprites(1, 200))))))
    few = duziv.OxaF()
    expected_last = fields(few.load(str(anim_files["few"])))
    proc = subprocess.run([sys.executable, "-c", REFUSED_MIDWAY_CHILD, str(anim_files["many"]), str(refused),
                           str(anim_files["few"])], capture_output=True, text=True, cwd=root,
                          env=child_env(HERE), timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout)
    first, after = out["first"], out["after_refusal"]
    assert out["refused"] is True
    assert after == json.loads(json.dumps(expected_first)) + first[1:4]
    assert out["last"] == json.loads(json.dumps(expected_last))
