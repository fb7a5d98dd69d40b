"""Files that cannot be written as asked, and paths that would name another
file than the caller meant.

A save that fails part way must raise (animation) or say so in an error line
(palette) and leave the file it was replacing byte for byte as it was. Each
fault runs in a child interpreter: a file-size limit or a full disk must not
touch the test run itself. A save replaces a regular file with a new one
renamed over it, keeping what a caller relies on of the old one (where its
links lead, its mode and owner); a file with other names is written in place,
and pipes and devices are written as streams.
"""
from __future__ import annotations

import errno
import json
import os
import shutil
import stat
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import duziv
from conftest import Frame, Run, child_env, oxa_bytes, pal_bytes, ramp_palette, tree

TESTS = Path(__file__).resolve().parent

# 40 rows of 200 indices: 8 KiB and more, above the 4 KiB limit used below.
BIG = [Frame(width=200, rows=[[Run(0, [i % 256 for i in range(200)])]] * 40)]
SMALL = [Frame(width=2, rows=[[Run(0, [3, 4])]])]
RAMP = pal_bytes(ramp_palette())  # 1028 bytes


# -- the child side ----------------------------------------------------------


def child() -> None:
    """Loads, sets the file-size limit, makes one save; prints how it ended."""
    import resource

    job = json.loads(sys.stdin.read())
    if job["op"] == "oxa":
        f = duziv.OxaF()
        assert f.load(job["source"]) is not None
        save = lambda: f.save(job["target"], job["root"], job["palette"])  # noqa: E731
    else:
        p = duziv.PalF()
        assert p.load(job["source"]) == 1
        p.colors(p.colors() * job["repeat"])
        save = lambda: p.save(job["target"])  # noqa: E731
    if job["fsize"] is not None:
        # SIGXFSZ stays ignored, as Python leaves it: the write itself fails.
        resource.setrlimit(resource.RLIMIT_FSIZE, (job["fsize"], resource.RLIM_INFINITY))
    try:
        save()
        outcome = {"raised": None}
    except OSError as e:
        outcome = {"raised": type(e).__name__, "errno": e.errno, "strerror": e.strerror, "filename": e.filename}
    print(json.dumps(outcome), flush=True)


# -- the parent side ---------------------------------------------------------


def run_child(**job) -> tuple[dict, str]:
    """Runs child() on job; returns what it printed and its error stream."""
    program = f"import sys; sys.path[:0] = [{str(TESTS)!r}]; import test_file_faults; test_file_faults.child()"
    proc = subprocess.run(
        [sys.executable, "-c", program],
        input=json.dumps(job),
        capture_output=True,
        text=True,
        env=child_env(),
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout), proc.stderr


@pytest.fixture
def mount(tmp_path):
    """mount(kind) mounts a fresh file system of that kind (64 KiB when it has
    a size) under tmp_path and returns its folder; unmounted afterwards."""
    mounted = []

    def _mount(kind: str) -> Path:
        if shutil.which("mount") is None:
            pytest.skip("no mount command here")
        where = tmp_path / kind
        where.mkdir()
        options = ["-o", "size=64k"] if kind == "tmpfs" else []
        proc = subprocess.run(["mount", "-t", kind, *options, kind, str(where)], capture_output=True, text=True)
        if proc.returncode != 0:
            pytest.skip(f"cannot mount a {kind} here: {proc.stderr.strip() or proc.returncode}")
        mounted.append(where)
        return where

    yield _mount
    for where in mounted:
        subprocess.run(["umount", str(where)], check=True)


def fill(folder: Path) -> None:
    """Takes every free block of the file system that holds folder."""
    fd = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, b"\xee" * 4096)
    except OSError as e:
        assert e.errno == errno.ENOSPC
    finally:
        os.close(fd)


def sources(tmp_path: Path) -> tuple[Path, Path, Path]:
    """A project root with pal/p.pal and two animations: big.oxa, small.oxa."""
    (tmp_path / "pal").mkdir(exist_ok=True)
    (tmp_path / "pal" / "p.pal").write_bytes(RAMP)
    (tmp_path / "big.oxa").write_bytes(oxa_bytes(BIG))
    (tmp_path / "small.oxa").write_bytes(oxa_bytes(SMALL))
    return tmp_path, tmp_path / "big.oxa", tmp_path / "small.oxa"


# Where the animation goes, the old bytes there (None: no file), the file-size
# limit, and the error number the save must raise.
ANIMATION_FAULTS = [
    pytest.param("disk", 20000, 4096, errno.EFBIG, id="size-limit-over-longer-file"),
    pytest.param("disk", 2000, 4096, errno.EFBIG, id="size-limit-over-shorter-file"),
    pytest.param("disk", None, 4096, errno.EFBIG, id="size-limit-new-file"),
    pytest.param("ramfs", 2000, 4096, errno.EFBIG, id="size-limit-where-no-room-can-be-reserved"),
    pytest.param("full-tmpfs", 2000, None, errno.ENOSPC, id="full-disk"),
    pytest.param("full-tmpfs", None, None, errno.ENOSPC, id="full-disk-new-file"),
    pytest.param("/dev/full", None, None, errno.ENOSPC, id="dev-full"),
]


def place(where: str, tmp_path: Path, mount, name: str, old: bytes | None) -> Path:
    """The target: a device, or name in a folder of the given kind, holding
    old (None: no file there)."""
    if where.startswith("/dev/"):
        return Path(where)
    if where == "disk":
        folder = tmp_path / "out"
        folder.mkdir()
    else:
        folder = mount("ramfs" if where == "ramfs" else "tmpfs")
    target = folder / name
    if old is not None:
        target.write_bytes(old)
    if where == "full-tmpfs":
        fill(folder)
    return target


@pytest.mark.parametrize("where, old_size, fsize, code", ANIMATION_FAULTS)
def test_failed_animation_write_raises_and_keeps_the_file(tmp_path, mount, where, old_size, fsize, code):
    root, big, _ = sources(tmp_path)
    old = None if old_size is None else os.urandom(old_size)
    target = place(where, tmp_path, mount, "out.oxa", old)
    folder_before = None if where.startswith("/dev/") else tree(target.parent)
    palette = root / "pal" / "new.pal"

    outcome, err = run_child(
        op="oxa", source=str(big), target=str(target), root=str(root), palette=str(palette), fsize=fsize
    )

    assert outcome == {"raised": "OSError", "errno": code, "strerror": os.strerror(code), "filename": str(target)}
    assert err == ""
    assert not palette.exists()  # the palette follows only a written animation
    if folder_before is not None:
        assert tree(target.parent) == folder_before  # old bytes, no new or stray file


PALETTE_FAULTS = [
    pytest.param("disk", 2000, 1000, id="size-limit"),
    pytest.param("full-tmpfs", 500, None, id="full-disk"),
    pytest.param("/dev/full", None, None, id="dev-full"),
]


@pytest.mark.parametrize("where, old_size, fsize", PALETTE_FAULTS)
def test_failed_palette_write_reports_and_keeps_the_file(tmp_path, mount, where, old_size, fsize):
    root, _, _ = sources(tmp_path)
    old = None if old_size is None else os.urandom(old_size)
    target = place(where, tmp_path, mount, "q.pal", old)
    folder_before = None if where.startswith("/dev/") else tree(target.parent)

    # Eight copies of the ramp (8 KiB) need more room than the old file holds.
    outcome, err = run_child(
        op="pal", source=str(root / "pal" / "p.pal"), target=str(target), repeat=8, fsize=fsize
    )

    assert outcome == {"raised": None}
    assert err == f"ERROR: Could not write palette file: {target}\n"
    if folder_before is not None:
        assert tree(target.parent) == folder_before


def test_failed_palette_step_of_a_save_keeps_both_files(tmp_path):
    """The animation fits under the limit and is written; the palette does not
    and keeps its old bytes; the save reports that and does not raise."""
    root, _, small = sources(tmp_path)
    palette = root / "pal" / "old.pal"
    old = os.urandom(2000)
    palette.write_bytes(old)
    target = root / "out.oxa"

    outcome, err = run_child(
        op="oxa", source=str(small), target=str(target), root=str(root), palette=str(palette), fsize=1000
    )

    assert outcome == {"raised": None}
    assert err == f"ERROR: Could not write palette file: {palette}\n"
    assert target.read_bytes() == oxa_bytes(SMALL, location="pal/old.pal")
    assert palette.read_bytes() == old


def test_full_disk_refuses_even_a_file_that_fits_its_old_blocks(tmp_path, mount):
    """The new file needs room of its own while the old one stays whole, so a
    full disk refuses it even where it is no longer than the old file."""
    root, big, _ = sources(tmp_path)
    folder = mount("tmpfs")
    target = folder / "out.oxa"
    target.write_bytes(os.urandom(len(oxa_bytes(BIG)) + 3000))
    fill(folder)
    before = tree(folder)

    palette = root / "pal" / "p.pal"
    outcome, err = run_child(
        op="oxa", source=str(big), target=str(target), root=str(root), palette=str(palette), fsize=None
    )

    assert outcome["raised"] == "OSError" and outcome["errno"] == errno.ENOSPC
    assert tree(folder) == before


# -- what an existing target keeps -------------------------------------------


def _symlink(folder: Path) -> tuple[Path, Path]:
    (folder / "real").mkdir()
    (folder / "real" / "anim.oxa").write_bytes(b"old")
    (folder / "link.oxa").symlink_to(folder / "real" / "anim.oxa")
    return folder / "link.oxa", folder / "real" / "anim.oxa"


def _dangling_symlink(folder: Path) -> tuple[Path, Path]:
    (folder / "real").mkdir()
    (folder / "link.oxa").symlink_to(folder / "real" / "anim.oxa")
    return folder / "link.oxa", folder / "real" / "anim.oxa"


def _hard_link(folder: Path) -> tuple[Path, Path]:
    (folder / "anim.oxa").write_bytes(b"old" * 5000)
    os.link(folder / "anim.oxa", folder / "other-name.oxa")
    return folder / "anim.oxa", folder / "other-name.oxa"


def _mode_and_owner(folder: Path) -> tuple[Path, Path]:
    p = folder / "anim.oxa"
    p.write_bytes(b"old")
    p.chmod(0o600)
    if os.geteuid() == 0:
        os.chown(p, 4321, 4322)
    return p, p


def _set_group_id(folder: Path) -> tuple[Path, Path]:
    p = folder / "anim.oxa"
    p.write_bytes(b"old")
    if os.geteuid() == 0:
        os.chown(p, 0, 4322)
    p.chmod(0o2750)
    return p, p


# The name saved to, the file that must hold the new bytes, and whether that
# file is the one that was there (written in place) or a new one renamed over it.
@pytest.mark.parametrize(
    "arrange, in_place",
    [(_symlink, False), (_dangling_symlink, False), (_hard_link, True), (_mode_and_owner, False), (_set_group_id, False)],
    ids=["symlink", "dangling-symlink", "hard-link", "mode-0600-and-owner", "set-group-id"],
)
def test_existing_target_keeps_its_links_mode_and_owner(project, arrange, in_place):
    root, write = project
    f = duziv.OxaF()
    assert f.load(str(write("src.oxa", oxa_bytes(BIG)))) is not None
    (root / "out").mkdir()
    given, seen = arrange(root / "out")
    links = {p: os.readlink(p) for p in (root / "out").rglob("*") if p.is_symlink()}
    before = {p: os.lstat(p) for p in (root / "out").rglob("*")}

    f.save(str(given), str(root), str(root / "pal" / "p.pal"))

    assert seen.read_bytes() == oxa_bytes(BIG)
    assert {p: os.readlink(p) for p in (root / "out").rglob("*") if p.is_symlink()} == links
    assert set((root / "out").rglob("*")) == set(before) | {seen}  # no stray file
    for p, st in before.items():
        now = os.lstat(p)
        assert (stat.S_IMODE(now.st_mode), now.st_uid, now.st_gid, now.st_nlink) == (
            stat.S_IMODE(st.st_mode),
            st.st_uid,
            st.st_gid,
            st.st_nlink,
        ), p
        if p == seen:
            assert (now.st_ino == st.st_ino) == in_place


def test_fifo_reader_receives_the_exact_bytes(project):
    root, write = project
    f = duziv.OxaF()
    assert f.load(str(write("src.oxa", oxa_bytes(BIG)))) is not None
    fifo = root / "pipe.oxa"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
    reader.start()
    f.save(str(fifo), str(root), str(root / "pal" / "p.pal"))
    reader.join(timeout=60)
    assert received == [oxa_bytes(BIG)]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


# -- paths that hold a NUL ---------------------------------------------------


def _load_file_name(f, p, root):
    f.load(str(root / "src.oxa") + "\0junk")


def _load_io_pal(f, p, root):
    f.load(str(root / "src.oxa"), 0, str(root / "pal" / "p.pal") + "\0junk")


def _save_file_name(f, p, root):
    f.save(str(root / "out.oxa") + "\0.png", str(root), str(root / "pal" / "new.pal"))


def _save_project_root(f, p, root):
    f.save(str(root / "out.oxa"), str(root) + "\0junk", str(root / "pal" / "new.pal"))


def _save_palette_path(f, p, root):
    f.save(str(root / "out.oxa"), str(root), str(root / "pal" / "new.pal") + "\0junk")


def _palette_load(f, p, root):
    p.load(str(root / "pal" / "p.pal") + "\0junk")


def _palette_save(f, p, root):
    p.save(os.fsencode(root / "pal" / "p.pal") + b"\0junk")


NUL_CALLS = {
    "load-file_name": _load_file_name,
    "load-io_pal": _load_io_pal,
    "save-file_name": _save_file_name,
    "save-project_root": _save_project_root,
    "save-palette_path": _save_palette_path,
    "PalF.load": _palette_load,
    "PalF.save-bytes": _palette_save,
}


@pytest.mark.parametrize("call", list(NUL_CALLS.values()), ids=list(NUL_CALLS))
def test_path_with_nul_is_refused_before_anything_changes(project, capfd, call):
    """The text before the NUL names a file that exists (or can be created):
    a path cut short there would load, write or create it."""
    root, write = project
    write("src.oxa", oxa_bytes(SMALL, speed=5))
    f = duziv.OxaF()
    assert f.load(str(write("first.oxa", oxa_bytes(SMALL, speed=9)))) is not None
    f.data().frames[0].unk1 = 7
    p = duziv.PalF()
    files = tree(root)
    data = f.data()
    capfd.readouterr()

    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(f, p, root)

    assert tree(root) == files
    assert (data.info.speed, data.frames[0].unk1, len(data.palette.colors())) == (9, 7, 256)
    assert p.colors() == []
    assert capfd.readouterr().err == ""


# -- file-system errors whose text is not UTF-8 ------------------------------


def test_palette_search_error_on_undecodable_location_is_runtime_error(tmp_path):
    """The search joins the stored location to the folder; a 300-byte name
    fails with 'File name too long', and the message holds those bytes."""
    location = b"\xff" * 300 + b"/p.pal"
    anim = tmp_path / "anim.oxa"
    anim.write_bytes(oxa_bytes([Frame(width=1, rows=[[Run(0, [1])]])], location=location))
    with pytest.raises(RuntimeError) as caught:
        duziv.OxaF().load(str(anim))
    message = str(caught.value)
    assert os.strerror(errno.ENAMETOOLONG) in message
    assert "\\xff" * 300 + "/p.pal" in message
