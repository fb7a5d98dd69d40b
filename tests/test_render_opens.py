"""``oxa render FILE`` reads the animation once and searches its palette
once: counted from the system calls (strace) of a whole command."""
from __future__ import annotations

import re
import shutil
import subprocess
import sys
from pathlib import Path

import os

import pytest

from conftest import Frame, Run, child_env, oxa_bytes, pal_bytes, ramp_palette

ROOT = Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")


def traced(cwd: Path, *args: str) -> str:
    trace = cwd / "trace"
    proc = subprocess.run(
        ["strace", "-f", "-qq", "-e", "trace=openat,open,newfstatat,stat,statx,access", "-o", str(trace),
         sys.executable, "-m", "duziv_tools", *args],
        cwd=cwd, capture_output=True, text=True, env=child_env(ROOT), timeout=300,
    )
    if "ptrace" in proc.stderr.lower() or not trace.exists():
        pytest.skip(f"strace cannot trace here: {proc.stderr.strip()[:200]}")
    assert proc.returncode == 0, proc.stderr
    return trace.read_text()


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="LeakSanitizer cannot run under strace, which counts the opens")
@pytest.mark.parametrize(
    "args",
    [["render", "art/hero.oxa", "-o", "out", "--format", "png"],
     ["render", "art/hero.oxa", "-o", "out", "--format", "png,gif", "--canvas"],
     ["preview", "art/hero.oxa", "-o", "page.html"],
     ["recolor", "art/hero.oxa", "-o", "art/blue.oxa", "--hue", "90"]],
    ids=["png", "canvas-gif", "preview", "recolor"],
)
def test_a_command_opens_the_animation_once_and_searches_its_palette_once(tmp_path: Path, args) -> None:
    if args[0] == "preview":
        pytest.importorskip("numpy")
    (tmp_path / "art" / "pal").mkdir(parents=True)
    (tmp_path / "art" / "pal" / "p.pal").write_bytes(pal_bytes(ramp_palette()))
    frames = [Frame(width=2, rows=[[Run(0, [1, 2])]]), Frame(width=1, rows=[[Run(0, [3])]], x_offset=1)]
    (tmp_path / "art" / "hero.oxa").write_bytes(oxa_bytes(frames, background=1))
    trace = traced(tmp_path, *args)
    opens = [line for line in trace.splitlines() if re.search(r"\bopen(at)?\(", line)]
    assert len([line for line in opens if '/hero.oxa"' in line]) == 1
    assert len([line for line in opens if '/p.pal"' in line]) == 1
    # One search: the candidate is queried on the way up once, not per reader.
    queried = [line for line in trace.splitlines() if "stat" in line.split("(")[0] and 'pal/p.pal"' in line]
    assert len(queried) <= 3, queried
