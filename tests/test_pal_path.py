"""Finding the palette an animation names, by searching upward from the
animation file's directory, as load does when no io_pal is given."""
from __future__ import annotations

import os
import socket
from pathlib import Path

import pytest

import duziv
from conftest import Frame, Run, oxa_bytes, pal_bytes

ANIM = oxa_bytes([Frame(width=1, rows=[[Run(0, [0])]])])
NOT_FOUND = ["ERROR: Could not open palette file: ", "ERROR: No palette data available!"]


def put_palette(root: Path, where: str, marker: int) -> None:
    p = root / where / "pal" / "p.pal"
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(pal_bytes([(marker, 0, 0, 0)]))


def load(path) -> tuple[duziv.OxaF, object]:
    f = duziv.OxaF()
    return f, f.load(str(path))


def marker(f: duziv.OxaF) -> int:
    return f.data().palette.get_color(0).r


@pytest.mark.parametrize(
    "palettes, found",
    [({"": 1}, 1), ({"": 1, "a": 2}, 2), ({"": 1, "a": 2, "a/b": 3}, 3), ({"a": 2}, 2)],
    ids=["root-only", "nearer-wins", "own-dir-wins", "parent-only"],
)
def test_nearest_palette_wins(tmp_path, capfd, palettes, found):
    for where, m in palettes.items():
        put_palette(tmp_path, where, m)
    anim = tmp_path / "a" / "b" / "anim.oxa"
    anim.parent.mkdir(parents=True, exist_ok=True)
    anim.write_bytes(ANIM)

    f, d = load(anim)
    assert d is not None
    assert marker(f) == found
    assert d.palette.location() == "pal/p.pal"
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "anim, palette_at, found",
    [
        ("anim.oxa", "", False),  # no directory part: nothing is tried
        ("sub/anim.oxa", "", False),  # stops at sub; the cwd is never tried
        ("sub/dir/anim.oxa", "sub", True),
        ("./sub/anim.oxa", "", True),  # "." is the path's first element
        ("sub/../anim.oxa", "", True),
    ],
    ids=["bare-name", "sub", "sub-dir-finds-sub", "dot-sub", "sub-dotdot"],
)
def test_relative_animation_path(tmp_path, monkeypatch, capfd, anim, palette_at, found):
    put_palette(tmp_path, palette_at, 5)
    (tmp_path / anim).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / anim).write_bytes(ANIM)
    monkeypatch.chdir(tmp_path)

    f, d = load(anim)
    err = capfd.readouterr().err.splitlines()
    if found:
        assert d is not None and marker(f) == 5
        assert err == []
    else:
        assert d is None
        assert err == NOT_FOUND


@pytest.mark.parametrize("anim_dir, found", [("x/y", True), ("", False)], ids=["under-dirs", "bare-name"])
def test_absolute_location(tmp_path, monkeypatch, capfd, anim_dir, found):
    put_palette(tmp_path / "elsewhere", "", 6)
    location = str(tmp_path / "elsewhere" / "pal" / "p.pal")
    work = tmp_path / "work"
    (work / anim_dir).mkdir(parents=True, exist_ok=True)
    (work / anim_dir / "anim.oxa").write_bytes(oxa_bytes([Frame(width=1, rows=[[Run(0, [0])]])], location=location))
    monkeypatch.chdir(work)

    f, d = load(os.path.join(anim_dir, "anim.oxa"))
    if found:
        assert marker(f) == 6
        assert capfd.readouterr().err == ""
    else:
        # A bare file name tries nothing, even for a location that exists.
        assert d is None
        assert capfd.readouterr().err.splitlines() == NOT_FOUND


def test_symlinked_palette_is_followed(tmp_path):
    put_palette(tmp_path / "real", "", 7)
    (tmp_path / "proj").mkdir()
    (tmp_path / "proj" / "pal").symlink_to(tmp_path / "real" / "pal", target_is_directory=True)
    anim = tmp_path / "proj" / "anim.oxa"
    anim.write_bytes(ANIM)
    f, d = load(anim)
    assert marker(f) == 7


@pytest.fixture
def unopenable_palette(tmp_path, monkeypatch):
    """A socket at real/pal/p.pal: it exists, so the search returns it, but
    opening it fails, so the path handed to the palette shows in the error."""
    target = tmp_path / "real" / "pal"
    target.mkdir(parents=True)
    monkeypatch.chdir(target)  # socket paths are short; bind relative to here
    sock = socket.socket(socket.AF_UNIX)
    sock.bind("p.pal")
    monkeypatch.chdir(tmp_path)
    yield Path(os.path.realpath(target / "p.pal"))
    sock.close()


@pytest.mark.parametrize("via", ["symlinked-dir", "dotdot-in-path"])
def test_found_palette_is_passed_in_canonical_form(tmp_path, capfd, unopenable_palette, via):
    if via == "symlinked-dir":
        (tmp_path / "proj").mkdir()
        (tmp_path / "proj" / "pal").symlink_to(tmp_path / "real" / "pal", target_is_directory=True)
        anim = tmp_path / "proj" / "anim.oxa"
        anim.write_bytes(ANIM)
        given = str(anim)
    else:
        anim = tmp_path / "real" / "sub" / "anim.oxa"
        anim.parent.mkdir()
        anim.write_bytes(ANIM)
        given = f"{tmp_path}/real/sub/../sub/anim.oxa"

    assert load(given)[1] is None
    assert capfd.readouterr().err.splitlines() == [
        f"ERROR: Could not open palette file: {unopenable_palette}",
        "ERROR: No palette data available!",
    ]


def test_directory_named_like_the_palette_is_found_and_fails(tmp_path, capfd):
    put_palette(tmp_path, "", 1)  # a real palette further up is never reached
    (tmp_path / "a" / "pal" / "p.pal").mkdir(parents=True)
    anim = tmp_path / "a" / "b" / "anim.oxa"
    anim.parent.mkdir()
    anim.write_bytes(ANIM)

    f, d = load(anim)
    assert d is None
    assert capfd.readouterr().err.splitlines() == [
        "ERROR: Invalid color count: 0",
        "ERROR: No palette data available!",
    ]
    # The animation itself was read.
    assert f.data().info.frame_count == 1
    assert f.data().frames[0].pixel_sets[0].blocks[0].colors == [0]
    assert f.data().palette.colors() == []
