"""`oxa` as users break it: outputs that name inputs, targets that are not
files, interrupted and killed runs, FIFOs, bare names, names that are not
UTF-8 or hold control characters. Each case is a command on a small fixture
with its exit status, its one line and the files it leaves."""
from __future__ import annotations

import json
import os
import re
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

import pytest

from conftest import Frame, Run, child_env, oxa_bytes, pal_bytes

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

from test_oxa import OPAQUE, SCENE, chromium  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


def oxa(*args: object, cwd: Path, **kw: object) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "duziv_tools", *[a if isinstance(a, bytes) else str(a) for a in args]],
        capture_output=True, cwd=cwd, env=child_env(ROOT), timeout=120, **kw,
    )


def tree(tmp: Path) -> Dict[str, bytes]:
    """A project: an animation, its palette, an image; returns every file's bytes."""
    (tmp / "pal").mkdir()
    (tmp / "pal" / "p.pal").write_bytes(pal_bytes(OPAQUE))
    (tmp / "a.oxa").write_bytes(oxa_bytes(SCENE, background=1, speed=3))
    Image.fromarray(np.full((2, 2, 4), (3, 252, 111, 255), dtype=np.uint8)).save(tmp / "img.png")
    return snapshot(tmp)


def snapshot(tmp: Path) -> Dict[str, bytes]:
    return {
        os.path.relpath(p, tmp): p.read_bytes()
        for p in sorted(tmp.rglob("*")) if p.is_file() and not p.is_symlink()
    }


# id, arguments, exit status, the one "oxa" line (a pattern), files the run may add
COLLISIONS = [
    ("recolor-palette-over-animation", ["recolor", "a.oxa", "-o", "b.oxa", "--palette-out", "a.oxa"], 2,
     r"oxa recolor: a\.oxa: is the input a\.oxa; writing the palette there would destroy it"),
    ("recolor-palette-is-output", ["recolor", "a.oxa", "-o", "b.oxa", "--palette-out", "b.oxa"], 2,
     r"oxa recolor: b\.oxa: would be written twice in one run \(also as b\.oxa\)"),
    ("import-over-its-palette", ["import", "img.png", "--palette", "pal/p.pal", "-o", "pal/p.pal"], 2,
     r"oxa import: pal/p\.pal: is the input pal/p\.pal; writing the animation there would destroy it"),
    ("import-over-its-image", ["import", "img.png", "--palette", "pal/p.pal", "-o", "./img.png"], 2,
     r"oxa import: img\.png: is the input img\.png; writing the animation there would destroy it"),
    ("render-same-names", ["render", "a.oxa", "sub/a.oxa", "-o", "out"], 2,
     r"oxa render: a\.oxa and sub/a\.oxa would write the same names; .*"),
    ("render-through-a-link", ["render", "a.oxa", "-o", "links", "--format", "gif"], 2,
     r"oxa render: links/a\.gif: is the input a\.oxa; writing the picture there would destroy it"),
    ("preview-over-its-palette", ["preview", "a.oxa", "-o", "pal/../pal/p.pal"], 2,
     r"oxa preview: pal/\.\./pal/p\.pal: is the input .*p\.pal; writing the page there would destroy it"),
]


@pytest.mark.parametrize("name,args,status,line", COLLISIONS, ids=[c[0] for c in COLLISIONS])
def test_an_output_never_lands_on_an_input(tmp_path, name, args, status, line):
    before = tree(tmp_path)
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "a.oxa").write_bytes(before["a.oxa"])
    (tmp_path / "links").mkdir()
    (tmp_path / "links" / "a.gif").symlink_to(tmp_path / "a.oxa")
    before = snapshot(tmp_path)
    proc = oxa(*args, cwd=tmp_path)
    ours = [x for x in proc.stderr.decode().splitlines() if x.startswith("oxa")]
    assert proc.returncode == status, proc.stderr
    assert len(ours) == 1 and re.fullmatch(line, ours[0]), ours
    assert snapshot(tmp_path) == before  # nothing written, nothing changed


def test_recolor_in_place_edits_the_file_and_its_palette(tmp_path):
    tree(tmp_path)
    proc = oxa("recolor", "a.oxa", "-o", "a.oxa", "--palette-out", "pal/p.pal", "--swap", "10:11", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    colors = (tmp_path / "pal" / "p.pal").read_bytes()[4:]
    assert colors[40:48] == bytes(OPAQUE[11]) + bytes(OPAQUE[10])


@pytest.mark.parametrize("target", ["/dev/null", "/dev/stdout"])
def test_a_device_is_written_through_never_replaced(tmp_path, target):
    tree(tmp_path)
    kind = os.stat(target).st_mode
    proc = oxa("preview", "a.oxa", "-o", target, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert os.stat("/dev/null").st_mode == kind if target == "/dev/null" else True
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    if target == "/dev/stdout":
        assert proc.stdout.startswith(b"<!DOCTYPE html>")


@pytest.mark.parametrize("command", ["render", "recolor"])
def test_existing_outputs_keep_mode_and_links(tmp_path, command):
    tree(tmp_path)
    (tmp_path / "keep").mkdir()
    if command == "render":
        args = ["render", "a.oxa", "-o", "out", "--format", "gif"]
        target, link = tmp_path / "keep" / "a.gif", tmp_path / "out" / "a.gif"
        (tmp_path / "out").mkdir()
    else:
        args = ["recolor", "a.oxa", "-o", "out.oxa", "--hue", "90"]
        target, link = tmp_path / "keep" / "out.oxa", tmp_path / "out.oxa"
    target.write_bytes(b"old")
    target.chmod(0o600)
    link.symlink_to(target)
    proc = oxa(*args, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert target.read_bytes() != b"old" and stat.S_IMODE(target.stat().st_mode) == 0o600
    assert not [p for p in tmp_path.rglob("*.tmp")] and not [p for p in tmp_path.rglob(".*")]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_an_interrupted_batch_leaves_no_temporary_file(tmp_path, sig):
    src = tmp_path / "src"
    (src / "pal").mkdir(parents=True)
    (src / "pal" / "p.pal").write_bytes(pal_bytes(OPAQUE))
    rows = [[Run(0, [(x * y) & 0xFF for x in range(160)])] for y in range(160)]
    for i in range(12):
        (src / f"f{i}.oxa").write_bytes(oxa_bytes([Frame(width=160, rows=rows, x_offset=i)] * 12))
    proc = subprocess.Popen(
        [sys.executable, "-m", "duziv_tools", "batch", str(src), "-o", str(tmp_path / "out"),
         "--format", "png,gif,apng", "--jobs", "2"],
        cwd=tmp_path, env=child_env(ROOT), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        start_new_session=True,
    )
    deadline = time.monotonic() + 30
    while not list((tmp_path / "out").glob("*.png")) and time.monotonic() < deadline:
        time.sleep(0.02)
    # Ctrl-C reaches the whole group; SIGTERM (a service manager) only oxa.
    if sig == signal.SIGINT:
        os.killpg(proc.pid, sig)
    else:
        proc.send_signal(sig)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode in (130, 1), err
    assert b"Traceback" not in err
    assert [p.name for p in tmp_path.rglob("*") if p.name.endswith(".tmp")] == []


# An interrupt raised where the interpreter cannot raise it (a weak reference's
# callback, as imports run them) is not reported with a traceback.
INTERRUPT_IN_CALLBACK = """
import signal, sys, weakref
from duziv_tools.disk.signals import Terminated, keep_interrupts, terminate_on_sigterm
terminate_on_sigterm()
if sys.argv[1] == "kept":
    keep_interrupts()
class Thing:
    pass
def callback(_):
    raise Terminated() if sys.argv[2] == "term" else KeyboardInterrupt()
thing = Thing()
probe = weakref.ref(thing, callback)
try:
    del thing
    for _ in range(100000):
        pass
    print("went on")
except Terminated:
    print("terminated")
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.mark.parametrize("kind", ["int", "term"])
def test_an_interrupt_in_a_callback_is_not_reported(tmp_path, kind):
    kept = subprocess.run([sys.executable, "-c", INTERRUPT_IN_CALLBACK, "kept", kind], cwd=tmp_path,
                          env=child_env(ROOT), capture_output=True, text=True, timeout=60)
    assert (kept.stdout.strip(), kept.stderr) == ("went on", "")
    plain = subprocess.run([sys.executable, "-c", INTERRUPT_IN_CALLBACK, "plain", kind], cwd=tmp_path,
                           env=child_env(ROOT), capture_output=True, text=True, timeout=60)
    assert plain.stdout.strip() == "went on" and "Exception ignored" in plain.stderr


def make_fifo(path: Path) -> Path:
    os.mkfifo(path)
    return path


@pytest.mark.parametrize(
    "args,line",
    [
        (["info", "f.oxa"], r"oxa: f\.oxa: not a regular file"),
        (["render", "f.oxa", "-o", "out"], r"oxa: f\.oxa: not a regular file"),
        (["recolor", "f.oxa", "-o", "r.oxa"], r"oxa: f\.oxa: not a regular file"),
        (["preview", "f.oxa", "-o", "p.html"], r"oxa: f\.oxa: not a regular file"),
        (["import", "f.oxa", "--palette", "pal/p.pal", "-o", "i.oxa"], r"oxa: f\.oxa: not a regular file"),
        (["info", "a.oxa", "--palette", "f.oxa"], r"oxa info: f\.oxa: not a regular file"),
        (["info", "b.oxa"], r"oxa: b\.oxa: its palette .*/fifo\.pal: not a regular file"),
    ],
    ids=["info", "render", "recolor", "preview", "import", "palette-option", "stored-palette"],
)
def test_a_fifo_is_refused_without_waiting(tmp_path, args, line):
    tree(tmp_path)
    make_fifo(tmp_path / "f.oxa")
    make_fifo(tmp_path / "pal" / "fifo.pal")
    (tmp_path / "b.oxa").write_bytes(oxa_bytes(SCENE[2:3], location="pal/fifo.pal"))
    proc = oxa(*args, cwd=tmp_path)
    ours = [x for x in proc.stderr.decode().splitlines() if x.startswith("oxa")]
    assert proc.returncode in (1, 2) and len(ours) == 1 and re.fullmatch(line, ours[0]), proc.stderr
    assert not (tmp_path / "r.oxa").exists() and not (tmp_path / "i.oxa").exists()


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="under AddressSanitizer the second large worker fails to allocate its shadow memory (ENOMEM, seen in the sanitizer job)")
def test_batch_skips_a_fifo_and_survives_a_killed_worker(tmp_path):
    """From inside the folder (`oxa batch .`): the palette is found beside the
    files; a FIFO is reported and skipped; a worker killed mid-file costs that
    file alone, reported with its signal."""
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(OPAQUE))
    rows = [[Run(0, [(x ^ y) & 0xFF for x in range(128)]), Run(0, [(x + y) & 0xFF for x in range(128)])] for y in range(256)]
    for name in ("big1", "big2"):
        (tmp_path / f"{name}.oxa").write_bytes(oxa_bytes([Frame(width=256, rows=rows, x_offset=i) for i in range(100)]))
    for name in ("s1", "s2", "s3"):
        (tmp_path / f"{name}.oxa").write_bytes(oxa_bytes(SCENE[2:3]))
    make_fifo(tmp_path / "fifo.oxa")
    proc = subprocess.Popen(
        [sys.executable, "-m", "duziv_tools", "batch", ".", "-o", "out", "--format", "gif", "--jobs", "2"],
        cwd=tmp_path, env=child_env(ROOT), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    children: List[int] = []
    deadline = time.monotonic() + 30
    while len(children) < 2 and time.monotonic() < deadline:
        path = Path(f"/proc/{proc.pid}/task/{proc.pid}/children")
        children = [int(c) for c in path.read_text().split()] if path.exists() else []
        time.sleep(0.05)
    # Each worker caps its own address space at its share of the memory
    # once its imports are done, before it takes its first file.
    def capped(pid: int) -> bool:
        found = re.search(r"Max address space\s+(\S+)", Path(f"/proc/{pid}/limits").read_text())
        return found is not None and found.group(1).isdigit()

    while not all(capped(c) for c in children) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert all(capped(c) for c in children)
    time.sleep(0.3)  # both workers are on a big file by now
    os.kill(children[0], signal.SIGKILL)
    out, err = proc.communicate(timeout=120)
    text = out.decode() + err.decode()
    assert proc.returncode == 1, text
    assert "oxa: ./fifo.oxa: not a regular file" in err.decode()
    killed = re.findall(r"oxa: \./(\w+)\.oxa: the worker converting it was killed by SIGKILL", err.decode())
    assert len(killed) == 1 and killed[0].startswith("big"), text
    assert "6 animations under . " in out.decode() and "4 converted, 0 skipped as up to date, 2 failed" in out.decode()
    for name in ("s1", "s2", "s3"):
        assert (tmp_path / "out" / f"{name}.gif").is_file()


@pytest.mark.parametrize("command", ["info", "render", "preview", "recolor"])
def test_a_bare_name_finds_the_palette_beside_it(tmp_path, command):
    tree(tmp_path)
    args = {"info": [], "render": ["-o", "out"], "preview": ["-o", "p.html"], "recolor": ["-o", "r.oxa"]}[command]
    proc = oxa(command, "a.oxa", *args, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert b"ERROR" not in proc.stderr


def test_names_that_are_not_utf8_or_hold_control_characters(tmp_path):
    tree(tmp_path)
    odd = b"\xff\x1b]0;x\x07.oxa"
    (tmp_path / os.fsdecode(odd)).write_bytes((tmp_path / "a.oxa").read_bytes())
    (tmp_path / "loc.oxa").write_bytes(oxa_bytes(SCENE[2:3], location="pal/\x1b[31mred\n.pal"))
    proc = oxa("info", odd, "loc.oxa", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert b"\x1b" not in proc.stdout + proc.stderr and b"\x07" not in proc.stdout + proc.stderr
    assert "\\xff\\x1b]0;x\\x07.oxa:" in proc.stdout.decode()
    assert "not found (tried ./pal/\\x1b[31mred\\n.pal)" in proc.stdout.decode()
    proc = oxa("render", "loc.oxa", "-o", "out", cwd=tmp_path)
    ours = [x for x in proc.stderr.decode().splitlines() if x.startswith("oxa")]
    assert ours == ["oxa: loc.oxa: nothing to render: no palette colours (not found (tried ./pal/\\x1b[31mred\\n.pal))"]
    for args in (["render", odd, "-o", "out"], ["preview", odd, "-o", "p.html"], ["recolor", odd, "-o", odd]):
        proc = oxa(*args, cwd=tmp_path)
        assert proc.returncode == 0 and b"\x1b" not in proc.stdout + proc.stderr, proc.stderr
    assert (tmp_path / "out" / os.fsdecode(b"\xff\x1b]0;x\x07_000.png")).is_file()
    batch = oxa("batch", ".", "-o", "b", cwd=tmp_path)
    assert batch.returncode == 1 and b"\x1b" not in batch.stdout + batch.stderr
    assert b"1 failed" in batch.stdout  # loc.oxa


def test_preview_page_survives_hostile_names(tmp_path):
    tree(tmp_path)
    name = "<!--<script>a<\\script>\u2028&.oxa"
    location = "pal/<!--<script>\u2028.pal"
    (tmp_path / location).write_bytes(pal_bytes(OPAQUE))
    (tmp_path / name).write_bytes(oxa_bytes(SCENE, background=1, location=location))
    page = tmp_path / "p.html"
    proc = oxa("preview", f"./{name}", "-o", page, "--ms", 100, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    script = re.search(r'<script id="data" type="application/json">(.*?)</script>', page.read_text(), re.S)
    assert script is not None and json.loads(script.group(1))["name"] == name.replace("\u2028", "\\u2028")
    shown = chromium(page.as_uri(), "--dump-dom", cwd=tmp_path)
    assert 'data-ready="1"' in shown.stdout, shown.stderr
    assert re.search(r'data-ticks="([3-9]|\d\d+)"', shown.stdout)
