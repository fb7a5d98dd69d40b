"""Files written together: each still whole or absent, published when the
block ends, flushed to the disk in one go rather than one flush per file."""
from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import _duziv_tools as door
from conftest import child_env
from duziv_tools.disk import writing as files
from duziv_tools.disk.writing import write_atomic, write_bytes, written_together
from test_whole_saves import MARKER, WITHOUT_PROC, proc_can_be_hidden, strays

ROOT = Path(__file__).resolve().parent.parent

# A child that writes an old file over and two new ones in one block, says
# so once all three wait, and ends the block when its input closes (unless
# it is killed first).
CHILD = """
import sys
from duziv_tools.disk.writing import write_bytes, written_together
folder = sys.argv[1]
with written_together():
    for name in ("old.bin", "b.bin", "c.bin"):
        write_bytes(folder + "/" + name, name.encode() * 1000)
    print("waiting", flush=True)
    sys.stdin.read()
"""


def run_child(folder: Path, without_proc: bool) -> subprocess.Popen:
    command = [sys.executable, "-c", CHILD, str(folder)]
    if without_proc:
        command = WITHOUT_PROC + command
    return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=child_env(ROOT), text=True)


@pytest.mark.parametrize("without_proc", [False, True], ids=["unnamed", "named"])
@pytest.mark.parametrize("finish", [True, False], ids=["finished", "killed"])
def test_a_block_publishes_whole_files_at_its_end_or_none(tmp_path, finish, without_proc):
    """Killed while the files wait, the old file is as it was and no new file
    or scratch file is there; finished, all three hold their new bytes."""
    if without_proc and not proc_can_be_hidden():
        pytest.skip("cannot hide /proc from a child here")
    (tmp_path / "old.bin").write_bytes(b"before")
    proc = run_child(tmp_path, without_proc)
    try:
        assert proc.stdout.readline() == "waiting\n", proc.stderr.read()
        # Waiting files are unseen until the block ends.
        assert sorted(p.name for p in tmp_path.iterdir()) == ["old.bin"]
        assert (tmp_path / "old.bin").read_bytes() == b"before"
    finally:
        if not finish:
            proc.send_signal(signal.SIGKILL)
        _, err = proc.communicate(timeout=60)  # closes the child's input: the block ends
    if finish:
        assert proc.returncode == 0, err
        for name in ("old.bin", "b.bin", "c.bin"):
            assert (tmp_path / name).read_bytes() == name.encode() * 1000
        assert strays(tmp_path) == []
    else:
        assert proc.returncode == -signal.SIGKILL
        assert sorted(p.name for p in tmp_path.iterdir()) == ["old.bin"]
        assert (tmp_path / "old.bin").read_bytes() == b"before"


def test_a_failure_in_the_block_keeps_what_was_written_whole(tmp_path):
    def half_then_fail(f):
        f.write(b"half")
        raise RuntimeError("stopped")

    (tmp_path / "b.bin").write_bytes(b"old b")
    with pytest.raises(RuntimeError, match="stopped"):
        with written_together():
            write_bytes(tmp_path / "a.bin", b"new a")
            write_atomic(tmp_path / "b.bin", half_then_fail)
    assert (tmp_path / "a.bin").read_bytes() == b"new a"
    assert (tmp_path / "b.bin").read_bytes() == b"old b"
    assert strays(tmp_path) == []


def test_the_same_file_twice_in_a_block_keeps_the_last(tmp_path):
    """Through a link too: the second write must not land on the file the
    first one replaces."""
    target = tmp_path / "t.bin"
    target.write_bytes(b"old")
    (tmp_path / "link").symlink_to("t.bin")
    with written_together():
        write_bytes(target, b"first")
        write_bytes(tmp_path / "link", b"second")
        write_bytes(tmp_path / "other.bin", b"other")
    assert target.read_bytes() == b"second"
    assert (tmp_path / "link").is_symlink()
    assert (tmp_path / "other.bin").read_bytes() == b"other"


def test_many_files_wait_a_bounded_number_at_a_time(tmp_path):
    count = 2 * files.TOGETHER_AT_MOST + 3
    fds_before = len(os.listdir("/proc/self/fd"))
    with written_together():
        for i in range(count):
            write_bytes(tmp_path / f"{i}.bin", bytes([i]) * 10)
            assert len(os.listdir("/proc/self/fd")) - fds_before <= 4 * files.TOGETHER_AT_MOST
    assert [(tmp_path / f"{i}.bin").read_bytes() for i in range(count)] == [bytes([i]) * 10 for i in range(count)]
    assert len(os.listdir("/proc/self/fd")) == fds_before


def test_a_writer_that_cannot_publish_leaves_its_target_and_not_the_others(tmp_path):
    writers = []
    for name in ("a.bin", "b.bin", "c.bin"):
        w = door.Writer(str(tmp_path / name))
        w.write(name.encode())
        w.stage()
        assert w.staged
        writers.append(w)
    (tmp_path / "b.bin").mkdir()  # a rename cannot replace a folder
    with pytest.raises(OSError) as caught:
        door.publish_together(writers)
    assert os.fsdecode(caught.value.filename).endswith("b.bin")
    assert (tmp_path / "a.bin").read_bytes() == b"a.bin"
    assert (tmp_path / "c.bin").read_bytes() == b"c.bin"
    assert (tmp_path / "b.bin").is_dir()
    assert all(w.closed for w in writers)


def test_a_staged_writer_dropped_unpublished_changes_nothing(tmp_path):
    target = tmp_path / "t.bin"
    target.write_bytes(b"old")
    w = door.Writer(str(target))
    w.write(b"new")
    w.stage()
    with pytest.raises(ValueError, match="closed"):
        w.write(b"more")
    del w
    assert target.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.bin"]


def test_a_device_in_a_block_is_written_at_once(tmp_path):
    with written_together():
        write_bytes("/dev/null", b"gone")
        write_bytes(tmp_path / "a.bin", b"a")
        assert not (tmp_path / "a.bin").exists()
    assert (tmp_path / "a.bin").read_bytes() == b"a"


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="LeakSanitizer cannot run under strace")
def test_render_flushes_every_file_before_any_is_renamed(tmp_path):
    """Whole or absent after a crash of the machine: every new file's bytes
    reach the disk before its name does; the folder is flushed once."""
    from conftest import Frame, Run, oxa_bytes, pal_bytes, ramp_palette

    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(ramp_palette()))
    frames = [Frame(width=2, rows=[[Run(0, [1 + i, 2])]]) for i in range(5)]
    (tmp_path / "a.oxa").write_bytes(oxa_bytes(frames))
    trace = tmp_path / "trace"
    proc = subprocess.run(
        ["strace", "-f", "-qq", "-e", "trace=fsync,renameat,rename,renameat2", "-o", str(trace),
         sys.executable, "-m", "duziv_tools", "render", "a.oxa", "-o", "out", "--format", "png"],
        cwd=tmp_path, capture_output=True, text=True, env=child_env(ROOT), timeout=300,
    )
    if "ptrace" in proc.stderr.lower() or not trace.exists():
        pytest.skip(f"strace cannot trace here: {proc.stderr.strip()[:200]}")
    assert proc.returncode == 0, proc.stderr
    calls = [m.group(1) for m in re.finditer(r"\b(fsync|rename\w*)\(", trace.read_text())]
    renames = calls.count("renameat") + calls.count("rename") + calls.count("renameat2")
    assert renames == 5
    first = next(i for i, c in enumerate(calls) if c.startswith("rename"))
    assert calls[:first].count("fsync") >= 5  # each new file flushed before the first rename
    assert calls[first:].count("fsync") == 1  # then the one folder, once
