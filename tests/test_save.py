"""The animation writer: byte-exact files, the palette location, round trips,
and saves that refuse or fail without touching the file system."""
from __future__ import annotations

import dataclasses
import errno
import os
import random
from pathlib import Path

import pytest

import duziv
from conftest import Frame, Run, frame_fields, oxa_bytes, pal_bytes, ramp_palette, tree

RAMP = ramp_palette()

FRAMES = [
    Frame(width=3, rows=[[Run(1, [4, 5])], [], [Run(0, [1]), Run(1, [2, 3])]], x_offset=-2, y_offset=5, frame_size=77),
    Frame(width=4, shadow=True, rows=[[Run(2, count=2)], [Run(0, count=1), Run(1, count=3)]], frame_size=12),
    Frame(width=0, rows=[]),
    Frame(width=2, rows=[[Run(0, [255, 0])]], x_offset=-32768, y_offset=32767, frame_size=0xFFFFFFFF),
    Frame(width=1, rows=[[Run(0, [9])]]),
]


def load_file(path, **kw):
    f = duziv.OxaF()
    assert f.load(str(path), **kw) is not None
    return f


def snapshot(data) -> tuple:
    """Every field reachable from Python, as plain values."""
    return (data.info.speed, data.info.frame_count, data.has_background, [frame_fields(fr) for fr in data.frames])


@pytest.fixture
def loaded(project):
    """Loads the given frames (default FRAMES) from a file in the project;
    returns (oxaf, root)."""
    root, write = project

    def _loaded(frames=FRAMES, **kw):
        return load_file(write("src.oxa", oxa_bytes(frames, **kw))), root

    return _loaded


# ---------------------------------------------------------------- header block and counts


@pytest.mark.parametrize(
    "flag, frames, saved_header",
    [
        (None, FRAMES, None),
        (0, FRAMES, None),
        (1, FRAMES, 1),
        (2, FRAMES, None),
        (1, FRAMES[:1], 1),
    ],
    ids=["no-header", "flag0", "flag1-five-frames", "flag2", "flag1-background-only"],
)
def test_header_block_and_stored_count(loaded, flag, frames, saved_header):
    f, root = loaded(frames, background=flag, speed=123456789)
    assert f.data().info.frame_count == len(frames)
    out = root / "out.oxa"
    f.save(str(out), str(root), str(root / "pal" / "x.pal"))
    # flag 1 stores one less than the frames written; any other flag writes no
    # header block and stores frame_count itself.
    assert out.read_bytes() == oxa_bytes(frames, background=saved_header, speed=123456789, location="pal/x.pal")
    g = load_file(out)
    assert g.data().info.frame_count == len(frames)
    assert g.data().has_background is (flag == 1)


def test_frame_count_below_stored_frames_writes_that_many(loaded):
    f, root = loaded(FRAMES, background=1)
    f.data().info.frame_count = 2
    out = root / "out.oxa"
    f.save(str(out), str(root), str(root / "pal" / "x.pal"))
    assert out.read_bytes() == oxa_bytes(FRAMES[:2], background=1, location="pal/x.pal")


# ---------------------------------------------------------------- the palette location


def test_location_below_root_byte_exact(loaded):
    f, root = loaded()
    out = root / "out.oxa"
    f.save(str(out), str(root), str(root / "pal" / "x.pal"))
    data = out.read_bytes()
    assert data[4:18] == b"\x0a\x00\x00\x00pal/x.pal\x00"
    assert data == oxa_bytes(FRAMES, location="pal/x.pal")


@pytest.mark.parametrize(
    "root_rel, pal_rel, location, pal_written",
    [
        ("", "pal/x.pal", "pal/x.pal", "pal/x.pal"),
        ("q", "x.pal", "../x.pal", "x.pal"),
        ("same", "same", ".", "same"),
        ("/", "pal/x.pal", "pal/x.pal", "pal/x.pal"),
        ("link", "real/x.pal", "x.pal", "real/x.pal"),
        ("real", "link/sub/../x.pal", "x.pal", "real/x.pal"),
        ("new/a/b/..", "new/a/x.pal", "x.pal", None),
        ("q/r", "s/x.pal", "../../s/x.pal", None),
    ],
    ids=[
        "below-root",
        "above-root",
        "equal-paths",
        "root-with-trailing-slash",
        "root-through-symlink",
        "palette-through-symlink-and-dotdot",
        "missing-root-normalised",
        "two-levels-up-missing-dir",
    ],
)
def test_location_relative_to_root(loaded, root_rel, pal_rel, location, pal_written):
    f, root = loaded()
    (root / "q").mkdir()
    (root / "real").mkdir()
    (root / "link").symlink_to(root / "real")
    root_text = str(root) + "/" if root_rel == "/" else str(root / root_rel)
    out = root / "out.oxa"
    before = tree(root)
    f.save(str(out), root_text, str(root / pal_rel))
    assert out.read_bytes() == oxa_bytes(FRAMES, location=location)
    after = tree(root)
    if pal_written is None:
        # The palette's directory does not exist: the animation is written
        # all the same, and nothing else appears.
        assert set(after) == set(before) | {"out.oxa"}
    else:
        assert after[pal_written] == pal_bytes(RAMP)


@pytest.mark.parametrize(
    "cwd_rel, root_arg, pal_arg, location, pal_written",
    [
        ("work", "..", "x.pal", "work/x.pal", "work/x.pal"),
        ("work", "../", "./x.pal", "work/x.pal", "work/x.pal"),
        ("", ".", "pal/y.pal", "pal/y.pal", "pal/y.pal"),
        ("work", ".", "../x.pal", "../x.pal", "x.pal"),
    ],
    ids=["bare-name", "dot-slash", "relative-root", "palette-above-cwd"],
)
def test_relative_paths_taken_under_cwd(loaded, monkeypatch, cwd_rel, root_arg, pal_arg, location, pal_written):
    f, root = loaded()
    (root / "work").mkdir()
    monkeypatch.chdir(root / cwd_rel)
    f.save("out.oxa", root_arg, pal_arg)
    assert (root / cwd_rel / "out.oxa").read_bytes() == oxa_bytes(FRAMES, location=location)
    assert (root / pal_written).read_bytes() == pal_bytes(RAMP)


# ---------------------------------------------------------------- frame fields the writer chooses


def test_shadow_height_word_and_two_byte_runs(loaded):
    rows = [[Run(1, [3, 4, 5])]] + [[]] * 19
    f, root = loaded([Frame(width=6, rows=rows), Frame(width=2, rows=rows)])
    first, second = f.data().frames
    # Runs of a shadow frame lose their colours, whatever the frame held.
    first.is_shadow = 1
    second.is_shadow = 2
    second.height = 0x0120  # bits 8 to 15 are dropped
    out = root / "out.oxa"
    f.save(str(out), str(root), str(root / "pal" / "x.pal"))
    data = out.read_bytes()
    start = 4 + 4 + 10 + 4  # speed, location length, location, count
    assert data[start + 4 : start + 6] == b"\x14\x80"
    shadow_rows = [[Run(1, count=3)]] + [[]] * 19
    assert data == oxa_bytes(
        [
            Frame(width=6, shadow=True, rows=shadow_rows),
            Frame(width=2, shadow=True, height_word=0x8020, rows=shadow_rows),
        ],
        location="pal/x.pal",
    )


def test_unk_bytes_forced_in_file_and_memory(loaded):
    f, root = loaded([dataclasses.replace(fr, unk1=7, unk2=9) for fr in FRAMES])
    frames = f.data().frames
    assert [(fr.unk1, fr.unk2) for fr in frames] == [(7, 9)] * len(FRAMES)
    out = root / "out.oxa"
    f.save(str(out), str(root), str(root / "pal" / "x.pal"))
    assert out.read_bytes() == oxa_bytes(FRAMES, location="pal/x.pal")
    assert [(fr.unk1, fr.unk2) for fr in frames] == [(0, 1)] * len(FRAMES)  # views taken before
    assert [(fr.unk1, fr.unk2) for fr in f.data().frames] == [(0, 1)] * len(FRAMES)


def test_colours_beyond_color_count_dropped(loaded):
    f, root = loaded([Frame(width=8, rows=[[Run(1, [1, 2, 3, 4, 5]), Run(0, [6, 7])]])])
    row = f.data().frames[0].pixel_sets[0]
    row.blocks[0].color_count = 3
    row.blocks[1].color_count = 0
    out = root / "out.oxa"
    f.save(str(out), str(root), str(root / "pal" / "x.pal"))
    assert out.read_bytes() == oxa_bytes([Frame(width=8, rows=[[Run(1, [1, 2, 3]), Run(0, [])]])], location="pal/x.pal")


def test_counts_from_fields_rows_and_runs_from_lists(loaded):
    f, root = loaded([Frame(width=4, rows=[[Run(0, [1]), Run(2, [2])], [Run(1, [3])]])])
    fr = f.data().frames[0]
    fr.height = 7
    fr.pixel_sets[0].block_count = 9
    out = root / "out.oxa"
    f.save(str(out), str(root), str(root / "pal" / "x.pal"))
    assert out.read_bytes() == oxa_bytes(
        [Frame(width=4, height=7, block_counts=[9, 1], rows=[[Run(0, [1]), Run(2, [2])], [Run(1, [3])]])],
        location="pal/x.pal",
    )


# ---------------------------------------------------------------- the palette file


@pytest.mark.parametrize(
    "edit, expected",
    [
        (lambda p: None, pal_bytes(RAMP)),
        (lambda p: p.color_model(-1), pal_bytes(RAMP, model_word=0xFFFF)),
        (lambda p: p.colors(p.colors()[3:7]), pal_bytes(RAMP[3:7])),
        (lambda p: p.colors([]), pal_bytes([])),
    ],
    ids=["loaded", "model-minus-1", "four-colours", "no-colours"],
)
def test_palette_file_written(loaded, edit, expected, capfd):
    f, root = loaded()
    pal = f.data().palette
    edit(pal)
    location, size = pal.location(), pal.location_size()
    f.save(str(root / "out.oxa"), str(root), str(root / "pal" / "x.pal"))
    assert (root / "pal" / "x.pal").read_bytes() == expected
    assert (pal.location(), pal.location_size()) == (location, size) == ("pal/p.pal", 10)
    assert capfd.readouterr().err == ""


def test_palette_that_cannot_be_written_is_reported(loaded, capfd):
    f, root = loaded()
    (root / "pal" / "dir.pal").mkdir()
    out = root / "out.oxa"
    f.save(str(out), str(root), str(root / "pal" / "dir.pal"))
    assert out.read_bytes() == oxa_bytes(FRAMES, location="pal/dir.pal")
    assert capfd.readouterr().err == f"ERROR: Could not open palette file for writing: {root / 'pal' / 'dir.pal'}\n"


# ---------------------------------------------------------------- destinations that cannot be written


def _missing_dir(root):
    return root / "missing" / "out.oxa"


def _directory(root):
    (root / "out.oxa").mkdir()
    return root / "out.oxa"


def _read_only(root):
    if os.geteuid() == 0:
        pytest.skip("root writes read-only files")
    p = root / "out.oxa"
    p.write_bytes(b"keep")
    p.chmod(0o444)
    return p


@pytest.mark.parametrize("destination", [_missing_dir, _directory, _read_only], ids=["missing-dir", "directory", "read-only"])
def test_unwritable_destination_writes_nothing(loaded, capfd, destination):
    f, root = loaded([dataclasses.replace(fr, unk1=7) for fr in FRAMES])
    target = destination(root)
    before = tree(root)
    assert f.save(str(target), str(root), str(root / "pal" / "x.pal")) is None
    assert tree(root) == before  # no animation, no palette
    assert capfd.readouterr().err == ""
    assert f.data().frames[0].unk1 == 7  # returned before touching the frames


def test_failed_write_leaves_the_frames_as_they_were(loaded):
    f, root = loaded([dataclasses.replace(fr, unk1=7, unk2=9) for fr in FRAMES])
    with pytest.raises(OSError) as raised:
        f.save("/dev/full", str(root), str(root / "pal" / "x.pal"))
    assert raised.value.errno == errno.ENOSPC
    assert [(fr.unk1, fr.unk2) for fr in f.data().frames] == [(7, 9)] * len(FRAMES)
    assert not (root / "pal" / "x.pal").exists()


# ---------------------------------------------------------------- round trips


def test_round_trip_varied_animation(project):
    root, write = project
    frames = [
        Frame(width=5, rows=[[Run(0, [0, 1, 2])], [Run(255, [7])], []], frame_size=5),  # background frame
        *FRAMES,
        Frame(width=300, shadow=True, rows=[[Run(0, count=255)]] * 3, x_offset=-1, y_offset=-1),
        Frame(width=2, rows=[[Run(0, [200, 201])]] * 255),  # height 255 stays below the shadow cut
    ]
    source = oxa_bytes(frames, background=1, speed=0xFFFFFFFF)
    f = load_file(write("src.oxa", source))
    first = snapshot(f.data())
    out = root / "sub" / "out.oxa"
    out.parent.mkdir()
    f.save(str(out), str(root), str(root / "pal" / "p.pal"))
    # The builder writes unk1 0 and unk2 1 and the location pal/p.pal, so the
    # writer must reproduce the source byte for byte.
    assert out.read_bytes() == source
    g = load_file(out)  # the palette is found again by searching upward from sub/
    second = snapshot(g.data())
    assert second == first
    assert first[2] is True and first[1] == len(frames)


def random_frame(rng: random.Random, shadow: bool) -> Frame:
    rows = []
    for _ in range(rng.randrange(6)):
        runs = []
        for _ in range(rng.randrange(4)):
            if shadow:
                runs.append(Run(rng.randrange(256), count=rng.randrange(256)))
            else:
                runs.append(Run(rng.randrange(256), [rng.randrange(256) for _ in range(rng.randrange(7))]))
        rows.append(runs)
    return Frame(
        width=rng.randrange(65536),
        rows=rows,
        shadow=shadow,
        x_offset=rng.randrange(-32768, 32768),
        y_offset=rng.randrange(-32768, 32768),
        frame_size=rng.randrange(2**32),
        unk1=rng.randrange(256),
        unk2=rng.randrange(256),
    )


def test_round_trip_random_animations(project):
    root, write = project
    rng = random.Random(20240611)
    for case in range(300):
        flag = rng.choice([None, 0, 1, 2])
        # At least one frame: a load without frames returns None.
        frames = [random_frame(rng, rng.random() < 0.3) for _ in range(rng.randrange(1, 6))]
        speed = rng.randrange(2**32)
        f = load_file(write("src.oxa", oxa_bytes(frames, background=flag, speed=speed)))
        first = snapshot(f.data())
        out = root / "out.oxa"
        f.save(str(out), str(root), str(root / "pal" / "p.pal"))
        expected = oxa_bytes(
            [dataclasses.replace(fr, unk1=0, unk2=1) for fr in frames],
            background=1 if flag == 1 else None,
            speed=speed,
        )
        assert out.read_bytes() == expected, f"case {case}"
        g = load_file(out)
        second = snapshot(g.data())
        fixed = (first[0], first[1], flag == 1, [fr[:6] + (0, 1) + fr[8:] for fr in first[3]])
        assert second == fixed, f"case {case}"


# ---------------------------------------------------------------- saves that fail or refuse


@pytest.fixture
def loop_path(tmp_path):
    (tmp_path / "loop").symlink_to(tmp_path / "loop")
    return tmp_path / "loop" / "sub"


@pytest.mark.parametrize(
    "bad_root, bad_pal",
    [(True, False), (False, True)],
    ids=["root", "palette"],
)
@pytest.mark.parametrize("kind", ["symlink-loop", "name-too-long"])
def test_failing_path_keeps_existing_file(loaded, loop_path, kind, bad_root, bad_pal):
    f, root = loaded([dataclasses.replace(fr, unk1=7) for fr in FRAMES])
    bad = str(loop_path) if kind == "symlink-loop" else str(root / ("n" * 300) / "x")
    out = root / "out.oxa"
    out.write_bytes(b"precious")
    before = tree(root)
    with pytest.raises(RuntimeError):
        f.save(str(out), bad if bad_root else str(root), bad if bad_pal else str(root / "pal" / "x.pal"))
    assert tree(root) == before
    assert f.data().frames[0].unk1 == 7


def _frame_count_past_frames(d):
    d.info.frame_count = len(d.frames) + 1


def _run_short_of_colours(d):
    d.frames[3].pixel_sets[0].blocks[0].color_count = 3


def _later_run_short_of_colours(d):
    d.frames[0].pixel_sets[2].blocks[1].color_count = 200


@pytest.mark.parametrize(
    "edit, message",
    [
        (_frame_count_past_frames, f"info.frame_count is {len(FRAMES) + 1} but only {len(FRAMES)} frames"),
        (_run_short_of_colours, "frame 3 row 0 run 0 has color_count 3 but holds 2 colors"),
        (_later_run_short_of_colours, "frame 0 row 2 run 1 has color_count 200 but holds 2 colors"),
    ],
    ids=["frame_count", "color_count", "color_count-second-run"],
)
@pytest.mark.parametrize("existing", [False, True], ids=["new-file", "existing-file"])
def test_refused_save_changes_nothing(loaded, edit, message, existing):
    f, root = loaded([dataclasses.replace(fr, unk1=7) for fr in FRAMES])
    edit(f.data())
    out = root / "out.oxa"
    if existing:
        out.write_bytes(b"precious")
    before = tree(root)
    with pytest.raises(ValueError, match=message):
        f.save(str(out), str(root), str(root / "pal" / "new.pal"))
    assert tree(root) == before
    assert f.data().frames[0].unk1 == 7


def test_broken_frames_past_frame_count_not_read(loaded):
    f, root = loaded()
    d = f.data()
    d.frames[3].pixel_sets[0].blocks[0].color_count = 50
    d.info.frame_count = 3
    out = root / "out.oxa"
    f.save(str(out), str(root), str(root / "pal" / "x.pal"))
    assert out.read_bytes() == oxa_bytes(FRAMES[:3], location="pal/x.pal")
