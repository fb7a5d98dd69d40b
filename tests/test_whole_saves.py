"""Saves that leave a file whole or absent: a process killed at any moment,
readers and a second saver at work meanwhile, and the targets a rename would
change (written in place instead), tried as a user other than root.

Every saver runs in a child process with a timeout; the parent holds the
expected bytes, made by a save nothing disturbed.
"""
from __future__ import annotations

import json
import os
import pwd
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import duziv
from conftest import Frame, Run, child_env, oxa_bytes, pal_bytes, ramp_palette

TESTS = Path(__file__).resolve().parent
MARKER = ".duziv-save-"


def animation(frames: int, shade: int) -> bytes:
    """About 200 KiB a frame: 200 rows of four full runs."""
    colours = bytes((shade + i) & 0xFF for i in range(255))
    row = [Run(0, colours)] * 4
    return oxa_bytes([Frame(width=1020, rows=[row] * 200, x_offset=shade)] * frames)


# -- the child side ----------------------------------------------------------


def saver() -> None:
    """Loads the job's sources, says "ready", then saves them over the target
    in turn, rounds times, and says "done"."""
    job = json.loads(sys.stdin.readline())
    saves = []
    for source in job["sources"]:
        if job["kind"] == "oxa":
            f = duziv.OxaF()
            assert f.load(source) is not None
            saves.append(lambda f=f: f.save(job["target"], job["root"], job["palette"]))
        else:
            p = duziv.PalF()
            assert p.load(source) == 1
            saves.append(lambda p=p: p.save(job["target"]))
    print("ready", flush=True)
    if job.get("forks"):
        serve_forks(lambda: [saves[i % len(saves)]() for i in range(job["rounds"])])
        return
    for i in range(job["rounds"]):
        saves[i % len(saves)]()
    print("done", flush=True)


def serve_forks(save) -> None:
    """For each "go" line, forks a saver that starts saving at once and says
    its process id; for each "reap" line, waits for that saver (killed by the
    parent meanwhile) and says "reaped". One interpreter start and one load then
    serve every trial."""
    for line in sys.stdin:
        if line == "go\n":
            pid = os.fork()
            if pid == 0:
                try:
                    save()
                finally:
                    os._exit(0)
            print(pid, flush=True)
        elif line == "reap\n":
            os.waitpid(pid, 0)
            print("reaped", flush=True)


# Runs the rest of the command with an empty /proc of its own: no unnamed file
# can then be linked in, so saves go by temporary names.
WITHOUT_PROC = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs none /proc && exec "$0" "$@"']


def start_saver(without_proc: bool = False, **job) -> subprocess.Popen:
    program = f"import sys; sys.path[:0] = [{str(TESTS)!r}]; import test_whole_saves; test_whole_saves.saver()"
    command = [sys.executable, "-c", program]
    proc = subprocess.Popen(
        WITHOUT_PROC + command if without_proc else command,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=child_env(),
    )
    assert proc.stdin and proc.stdout
    proc.stdin.write(json.dumps(job) + "\n")
    proc.stdin.flush()
    assert proc.stdout.readline() == "ready\n"
    return proc


def finish(proc: subprocess.Popen) -> None:
    out, _ = proc.communicate(timeout=120)
    assert proc.returncode == 0 and out == "done\n"


def kill_forked_saver(server: subprocess.Popen, after: float) -> None:
    """Has the server fork a saver, kills that saver after so many seconds of
    saving, and waits until the server has reaped it."""
    assert server.stdin and server.stdout
    server.stdin.write("go\n")
    server.stdin.flush()
    pid = int(server.stdout.readline())
    time.sleep(after)
    os.kill(pid, signal.SIGKILL)
    server.stdin.write("reap\n")
    server.stdin.flush()
    assert server.stdout.readline() == "reaped\n"


def end_server(server: subprocess.Popen) -> None:
    out, _ = server.communicate(timeout=60)
    assert server.returncode == 0 and out == ""


def strays(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if MARKER in p.name)


# -- fixtures ----------------------------------------------------------------


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    """Two animations of different lengths and the palette, as files, and the
    bytes a save writes for each: (root, sources, expected, palette bytes)."""
    root = tmp_path_factory.mktemp("pair")
    (root / "pal").mkdir()
    (root / "pal" / "p.pal").write_bytes(pal_bytes(ramp_palette()))
    sources, expected = [], []
    for name, frames, shade in (("a", 40, 1), ("b", 28, 99)):
        src = root / f"{name}.oxa"
        src.write_bytes(animation(frames, shade))
        f = duziv.OxaF()
        assert f.load(str(src)) is not None
        f.save(str(root / f"{name}-saved.oxa"), str(root), str(root / "pal" / "p.pal"))
        sources.append(str(src))
        expected.append((root / f"{name}-saved.oxa").read_bytes())
    assert len(expected[0]) > 7_000_000 and len(expected[1]) < len(expected[0])
    return root, sources, expected, (root / "pal" / "p.pal").read_bytes()


# -- killed savers -----------------------------------------------------------


KILL_TRIALS = 24
# A palette is written in one call, so a mix needs a kill between two calls.
PALETTE_KILL_TRIALS = 40


def proc_can_be_hidden() -> bool:
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    # The address sanitizer's runtime reads /proc as the process starts.
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return False
    return subprocess.run(WITHOUT_PROC + ["true"], capture_output=True).returncode == 0


@pytest.mark.parametrize("without_proc", [False, True], ids=["unnamed-new-file", "named-new-file"])
def test_killed_animation_save_leaves_the_old_or_the_new_file(pair, tmp_path, without_proc):
    """Each child saves the two animations in turn over a file that holds one
    of them until it is killed at a random moment."""
    if without_proc and not proc_can_be_hidden():
        pytest.skip("cannot hide /proc from a child here")
    root, sources, expected, palette = pair
    target = tmp_path / "out.oxa"
    target.write_bytes(expected[1])
    job = dict(kind="oxa", sources=sources, target=str(target), root=str(root), palette=str(root / "pal" / "p.pal"),
               without_proc=without_proc)
    started = time.monotonic()
    finish(start_saver(rounds=6, **job))
    span = (time.monotonic() - started) / 6  # one save, about
    leftovers = 0
    server = start_saver(rounds=1000, forks=True, **job)
    for _ in range(KILL_TRIALS):
        kill_forked_saver(server, random.uniform(0, 3 * span))
        found = target.read_bytes()
        assert found in expected, f"a mix of {len(found)} bytes"
        assert (root / "pal" / "p.pal").read_bytes() == palette
        left = strays(tmp_path)
        assert len(left) <= 1 and all(name.startswith(".out.oxa" + MARKER) for name in left), left
        leftovers += len(left)
        for name in left:
            (tmp_path / name).unlink()
    end_server(server)
    print(f"{KILL_TRIALS} kills, 0 mixes, {leftovers} temporary files left behind")
    if without_proc:
        assert leftovers > 0  # the named way was taken: some kills fell between naming and renaming


def test_killed_palette_save_leaves_the_old_or_the_new_file(tmp_path):
    palettes = []
    for n, shift in ((256, 0), (97, 50)):
        p = tmp_path / f"p{n}.pal"
        p.write_bytes(pal_bytes([[(c + shift) & 0xFF for c in rgba] for rgba in ramp_palette(n)]))
        loaded = duziv.PalF()
        assert loaded.load(str(p)) == 1
        loaded.save(str(tmp_path / f"saved{n}.pal"))
        palettes.append((str(p), (tmp_path / f"saved{n}.pal").read_bytes()))
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "q.pal"
    target.write_bytes(palettes[1][1])
    wanted = {b for _, b in palettes}
    server = start_saver(kind="pal", sources=[s for s, _ in palettes], target=str(target), rounds=10**7, forks=True)
    for _ in range(PALETTE_KILL_TRIALS):
        kill_forked_saver(server, random.uniform(0.001, 0.05))
        assert target.read_bytes() in wanted
        left = strays(folder)
        assert len(left) <= 1, left
        for name in left:
            (folder / name).unlink()
    end_server(server)


# -- readers and a second saver ----------------------------------------------


def fingerprint(f: duziv.OxaF) -> tuple:
    data = f.data()
    frames = data.frames
    return (data.info.frame_count, [fr.x_offset for fr in frames],
            [bytes(fr.pixel_sets[-1].blocks[-1].colors) for fr in (frames[0], frames[-1])])


def test_readers_and_a_second_saver_see_whole_files(pair):
    root, sources, expected, _ = pair
    folder = root / "concurrent"  # where a load finds the palette, by searching upward
    folder.mkdir()
    wanted = []
    for source in sources:
        f = duziv.OxaF()
        assert f.load(source) is not None
        wanted.append(fingerprint(f))
    target = folder / "out.oxa"
    target.write_bytes(expected[0])
    job = dict(kind="oxa", target=str(target), root=str(root), palette=str(root / "pal" / "p.pal"), rounds=20)
    savers = [start_saver(sources=[s], **job) for s in sources]
    loads = reads = 0
    reader = duziv.OxaF()
    while any(s.poll() is None for s in savers):
        assert target.read_bytes() in expected
        assert reader.load(str(target)) is not None
        assert fingerprint(reader) in wanted
        reads += 1
        loads += 1
    for s in savers:
        finish(s)
    assert target.read_bytes() in expected
    assert strays(folder) == []
    print(f"{loads} loads and {reads} reads while two processes saved")
    assert loads > 3


# -- targets a rename would change, as a user other than root ----------------

# Folder owner and mode, file owner and mode (None: no file), and how the save
# must end: "kept" (silent, nothing written), "in-place" or "replaced".
PRIVILEGE_CASES = {
    "read-only-file": ("user", 0o755, "user", 0o444, "kept"),
    "missing-file-unwritable-folder": ("root", 0o755, None, None, "kept"),
    "unwritable-folder": ("root", 0o755, "user", 0o644, "in-place"),
    "owner-not-settable": ("user", 0o755, "root", 0o666, "in-place"),
    "sticky-folder": ("root", 0o1777, "root", 0o666, "in-place"),
    "own-file": ("user", 0o755, "user", 0o640, "replaced"),
    "missing-file": ("user", 0o755, None, None, "replaced"),
}


def unprivileged() -> None:
    """Loads the source as root, becomes the job's user, saves each target
    and reports what it raised and printed."""
    job = json.loads(sys.stdin.read())
    f = duziv.OxaF()
    assert f.load(job["source"]) is not None
    os.setgroups([])
    os.setgid(job["gid"])
    os.setuid(job["uid"])
    outcomes = {}
    for name, target in job["targets"].items():
        try:
            f.save(target, job["root"], job["palette"])
            outcomes[name] = None
        except OSError as e:
            outcomes[name] = repr(e)
    print(json.dumps(outcomes), flush=True)


def unprivileged_env() -> dict:
    """The child's environment. Under the sanitizers, a child that drops to an
    unprivileged user may be unable to reach the job's report folder or the
    leak suppressions (a checkout in a private folder): its reports go to its
    stderr, which the test requires empty, and its leak check, which needs
    the suppressions, is left to the privileged runs of the same saves."""
    env = child_env()
    if "asan" in env.get("LD_PRELOAD", ""):
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":log_path=stderr:detect_leaks=0"
        env["UBSAN_OPTIONS"] = env.get("UBSAN_OPTIONS", "") + ":log_path=stderr"
    return env


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="dropping privileges needs root")
def test_unprivileged_saves_keep_refuse_or_write_in_place(pair):
    root, sources, expected, _ = pair
    nobody = pwd.getpwnam("nobody")
    ids = {"user": (nobody.pw_uid, nobody.pw_gid), "root": (0, 0)}
    # Under /tmp itself: the test's own folders are root's alone.
    base = Path(tempfile.mkdtemp(prefix="duziv-unprivileged-"))
    try:
        base.chmod(0o755)
        pal_folder = base / "pal"
        pal_folder.mkdir()
        os.chown(pal_folder, *ids["user"])
        targets, before = {}, {}
        for name, (dir_owner, dir_mode, file_owner, file_mode, _) in PRIVILEGE_CASES.items():
            folder = base / name
            folder.mkdir()
            target = folder / "out.oxa"
            if file_owner is not None:
                target.write_bytes(b"old bytes")
                os.chown(target, *ids[file_owner])
                target.chmod(file_mode)
                before[name] = os.stat(target)
            os.chown(folder, *ids[dir_owner])
            folder.chmod(dir_mode)
            targets[name] = str(target)
        program = (f"import sys; sys.path[:0] = [{str(TESTS)!r}]; import test_whole_saves; "
                   "test_whole_saves.unprivileged()")
        job = dict(source=sources[1], uid=nobody.pw_uid, gid=nobody.pw_gid, targets=targets,
                   root=str(base), palette=str(pal_folder / "p.pal"))
        proc = subprocess.run([sys.executable, "-c", program], input=json.dumps(job), capture_output=True,
                              text=True, env=unprivileged_env(), timeout=120)
        assert proc.returncode == 0, proc.stderr
        assert proc.stderr == ""
        assert json.loads(proc.stdout) == {name: None for name in PRIVILEGE_CASES}
        for name, (_, _, file_owner, file_mode, outcome) in PRIVILEGE_CASES.items():
            target = Path(targets[name])
            assert strays(target.parent) == [], name
            if outcome == "kept":
                assert (target.read_bytes() if file_owner else None) == (b"old bytes" if file_owner else None), name
                assert sorted(os.listdir(target.parent)) == (["out.oxa"] if file_owner else []), name
                continue
            assert target.read_bytes() == expected[1], name
            now = os.stat(target)
            if file_owner is None:
                assert (now.st_uid, stat.S_IMODE(now.st_mode) & 0o600) == (nobody.pw_uid, 0o600), name
                continue
            was = before[name]
            assert (now.st_ino == was.st_ino) == (outcome == "in-place"), name
            assert (stat.S_IMODE(now.st_mode), now.st_uid, now.st_gid) == (file_mode, was.st_uid, was.st_gid), name
    finally:
        subprocess.run(["rm", "-rf", str(base)], check=True)
