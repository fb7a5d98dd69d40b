"""Loading animation files into an OxaF: header block, location, frames,
shadow frames, short files, repeated loads and declared counts the file
cannot back."""
from __future__ import annotations

import re
import struct

import pytest

import duziv
from conftest import Frame, Run, frame_fields, location_field, oxa_bytes, pal_bytes, ramp_palette, small_valid_files


def tagged(i: int) -> Frame:
    """A frame whose every field tells it apart from frame j != i."""
    return Frame(
        width=3,
        rows=[[Run(0, [i, i + 1])], [Run(1, [i + 2]), Run(0, [i + 3])]],
        frame_size=1000 + i,
        y_offset=-i,
        x_offset=i,
        unk1=i,
        unk2=200 - i,
    )


def expect(fr: Frame) -> tuple:
    """What a loaded frame must look like, from the builder's own model
    (for frames read before shadow mode is on)."""
    height = len(fr.rows) if fr.height is None else fr.height
    rows = [
        (len(row), [(r.offset, r.color_count, [] if fr.shadow else list(r.colors)) for r in row])
        for row in fr.rows
    ]
    return (fr.frame_size, height, int(fr.shadow), fr.width, fr.y_offset, fr.x_offset, fr.unk1, fr.unk2, rows)


EMPTY_FRAME = (0, 0, 0, 0, 0, 0, 0, 0, [])


def rgba(c) -> tuple:
    return (c.r, c.g, c.b, c.a)


def snapshot(f: duziv.OxaF) -> tuple:
    d = f.data()
    p = d.palette
    return (
        d.info.speed,
        d.info.frame_count,
        d.has_background,
        [frame_fields(v) for v in d.frames],
        p.location(),
        p.location_size(),
        [rgba(c) for c in p.colors()],
        [(b.width, b.height, b.offset_x, b.offset_y, b.pixels) for b in f.get_frame_buffer()],
    )


# -- header block ------------------------------------------------------------

@pytest.mark.parametrize(
    "background, records, has_background",
    [(None, 2, False), (0, 2, False), (1, 3, True), (2, 2, True)],
    ids=["no-header", "flag-0", "flag-1", "flag-2"],
)
def test_header_block_and_background_flag(project, capfd, background, records, has_background):
    root, write = project
    frames = [tagged(1), tagged(2), tagged(3)]  # the third record is read only under flag 1
    raw = bytearray(oxa_bytes(frames, speed=0x01020304, background=background, stored_count=2))
    if background is not None:
        raw[4:8] = b"\xff\xff\xff\xff"  # reserved bytes are never read
    p = write("anim.oxa", bytes(raw))

    f = duziv.OxaF()
    d = f.load(str(p))
    assert d is f.data()
    assert d.has_background is has_background
    assert d.info.speed == 0x01020304
    assert d.info.frame_count == records
    assert [frame_fields(v) for v in d.frames] == [expect(fr) for fr in frames[:records]]
    assert len(f.get_frame_buffer()) == records
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "location, length, text, size",
    [
        ("a/b.pal", 10, "a/b.pal", 10),
        (b"a/b.pal\0junk", None, "a/b.pal", 13),
        ("a/b.pal", 7, "a/b.pal", 7),  # no terminating zero in the field
    ],
    ids=["10-bytes-holding-7", "bytes-after-zero", "unterminated"],
)
def test_location_field(project, location, length, text, size):
    root, write = project
    (root / "a").mkdir()
    (root / "a" / "b.pal").write_bytes(pal_bytes([(9, 8, 7, 6)]))
    p = write("anim.oxa", oxa_bytes([tagged(4)], location=location, location_length=length))

    f = duziv.OxaF()
    d = f.load(str(p))
    assert d is not None
    assert d.palette.location() == text
    assert d.palette.location_size() == size
    assert rgba(d.palette.get_color(0)) == (9, 8, 7, 6)
    # The frame count and frame sit right after the declared length.
    assert [frame_fields(v) for v in d.frames] == [expect(tagged(4))]


# -- io_pal ------------------------------------------------------------------

@pytest.mark.parametrize("io_pal", ["x.pal", "sub/x.pal"])
def test_relative_io_pal_is_taken_under_cwd_and_stored_unchanged(project, tmp_path, monkeypatch, capfd, io_pal):
    root, write = project
    p = write("proj/anim.oxa", oxa_bytes([tagged(1)]))
    cwd = tmp_path / "cwd"
    (cwd / io_pal).parent.mkdir(parents=True, exist_ok=True)
    (cwd / io_pal).write_bytes(pal_bytes([(9, 8, 7, 6)]))
    monkeypatch.chdir(cwd)

    d = duziv.OxaF().load(str(p), io_pal=io_pal)
    assert d is not None
    assert rgba(d.palette.get_color(0)) == (9, 8, 7, 6)
    assert d.palette.location() == io_pal
    assert d.palette.location_size() == len("pal/p.pal") + 1  # the file's field, untouched
    assert capfd.readouterr().err == ""


def test_relative_io_pal_that_is_missing_names_the_joined_path(project, tmp_path, monkeypatch, capfd):
    root, write = project
    p = write("anim.oxa", oxa_bytes([tagged(1)]))
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)

    assert duziv.OxaF().load(str(p), 0, "nope.pal") is None
    assert capfd.readouterr().err.splitlines() == [
        f"ERROR: Could not open palette file: {cwd / 'nope.pal'}",
        "ERROR: No palette data available!",
    ]


def test_absolute_io_pal_wins_over_the_stored_location(project, tmp_path, capfd):
    root, write = project  # pal/p.pal exists and would be found
    p = write("anim.oxa", oxa_bytes([tagged(1)]))
    other = tmp_path / "elsewhere" / "o.pal"
    other.parent.mkdir()
    other.write_bytes(pal_bytes([(1, 2, 3, 4), (5, 6, 7, 8)]))

    d = duziv.OxaF().load(str(p), io_pal=str(other))
    assert [rgba(c) for c in d.palette.colors()[:3]] == [(1, 2, 3, 4), (5, 6, 7, 8), (0, 0, 0, 255)]
    assert d.palette.location() == str(other)
    assert capfd.readouterr().err == ""


# -- files that cannot be read -----------------------------------------------

def test_missing_file_changes_nothing(project, capfd):
    root, write = project
    p = write("anim.oxa", oxa_bytes([tagged(1), tagged(2)], speed=77, background=1))
    f = duziv.OxaF()
    d = f.load(str(p))
    before = snapshot(f)
    capfd.readouterr()

    assert f.load(str(root / "missing.oxa")) is None
    assert capfd.readouterr() == ("", "")
    assert f.data() is d
    assert snapshot(f) == before


def test_empty_file(project, capfd):
    root, write = project
    p = write("empty.oxa", b"")
    f = duziv.OxaF()
    assert f.load(str(p)) is None
    d = f.data()
    assert (d.info.speed, d.info.frame_count, d.frames, d.has_background) == (0, 0, [], False)
    assert (d.palette.location(), d.palette.location_size()) == ("", 0)
    assert f.get_frame_buffer() == []
    # An empty location names the animation's own directory, which is no palette.
    assert capfd.readouterr().err.splitlines() == ["ERROR: Invalid color count: 0"]


# -- shadow frames -----------------------------------------------------------

def test_shadow_frames_and_shadow_mode_within_a_load(project):
    root, write = project
    tall = Frame(width=0, rows=[[] for _ in range(0x100)])  # read before any shadow frame: kept whole
    shadow = Frame(width=4, shadow=True, rows=[[Run(1, count=2)], [Run(0, count=3), Run(1, count=0)]])
    cut = Frame(width=1, height_word=0x0120, rows=[[Run(0, [r])] for r in range(0x20)])
    after = tagged(9)
    p = write("anim.oxa", oxa_bytes([tall, shadow, cut, after]))

    f = duziv.OxaF()
    d = f.load(str(p))
    fr = d.frames
    assert (fr[0].height, fr[0].is_shadow, len(fr[0].pixel_sets)) == (0x100, 0, 0x100)
    assert frame_fields(fr[1]) == (0, 2, 1, 4, 0, 0, 0, 1, [(1, [(1, 2, [])]), (2, [(0, 3, []), (1, 0, [])])])
    assert (fr[2].height, fr[2].is_shadow) == (0x20, 0)
    assert [row.blocks[0].colors for row in fr[2].pixel_sets] == [[r] for r in range(0x20)]
    assert frame_fields(fr[3]) == expect(after)


def test_shadow_mode_survives_into_later_loads(project):
    root, write = project
    shadow_file = write("shadow.oxa", oxa_bytes([Frame(width=1, shadow=True, rows=[[Run(0, count=1)]])]))
    # Height word 0x0102 over two real rows: only a shadow-mode reader sees two.
    wide = Frame(width=1, height_word=0x0102, rows=[[Run(0, [1])], [Run(0, [2])]])
    plain_file = write("plain.oxa", oxa_bytes([wide, tagged(5)]))

    fresh = duziv.OxaF()
    first = fresh.load(str(plain_file)).frames[0]
    assert (first.height, len(first.pixel_sets)) == (0x102, 0x102)

    f = duziv.OxaF()
    f.load(str(shadow_file))
    d = f.load(str(plain_file))
    assert [(v.height, v.is_shadow) for v in d.frames] == [(2, 0), (2, 0)]
    assert [r.blocks[0].colors for r in d.frames[0].pixel_sets] == [[1], [2]]
    assert frame_fields(d.frames[1]) == expect(tagged(5))


# -- short files -------------------------------------------------------------

SHORT_FRAMES = [
    tagged(1),
    Frame(width=4, shadow=True, rows=[[Run(0, count=4)], [Run(2, count=2)]]),
    Frame(width=5, rows=[[Run(0, [1, 2])], [Run(1, [3, 4, 5]), Run(0, [6])], [Run(0, [7])]]),
]
SHORT_FILE = oxa_bytes(SHORT_FRAMES, speed=5)
FIRST_RECORD = len(oxa_bytes([], speed=5))


@pytest.mark.parametrize("cut", range(len(SHORT_FILE) + 1), ids=lambda n: f"cut@{n}")
def test_every_prefix_loads(project, cut):
    root, write = project
    p = write("anim.oxa", SHORT_FILE[:cut])
    f = duziv.OxaF()
    d = f.data()
    if FIRST_RECORD <= cut < FIRST_RECORD + 3:
        # A whole count of 3 with fewer than 3 bytes behind it: no file
        # could hold those frames.
        with pytest.raises(MemoryError):
            f.load(str(p))
        assert (d.info.frame_count, d.frames) == (0, [])
        return
    f.load(str(p))
    if cut <= FIRST_RECORD - 4:
        assert (d.info.frame_count, d.frames) == (0, [])
        return
    # One byte of the count (3) is enough to give all three frames.
    assert d.info.frame_count == len(d.frames) == 3
    start = FIRST_RECORD
    for fr, v in zip(SHORT_FRAMES, d.frames):
        end = start + len(fr.to_bytes())
        if end <= cut:
            assert frame_fields(v) == expect(fr)
        elif start >= cut:
            assert frame_fields(v) == EMPTY_FRAME
        else:
            # Partly read: whatever arrived, in the shape the reader promises.
            assert len(v.pixel_sets) == v.height
            for row in v.pixel_sets:
                assert len(row.blocks) == row.block_count
                for b in row.blocks:
                    assert len(b.colors) == (0 if v.is_shadow else b.color_count)
        start = end


def test_file_ending_inside_a_row(project):
    root, write = project
    frame2 = FIRST_RECORD + len(SHORT_FRAMES[0].to_bytes()) + len(SHORT_FRAMES[1].to_bytes())
    # Frame 2, row 1: two runs declared, the first gives offset 1, count 3,
    # and only its first colour (3) arrives.
    row1 = SHORT_FILE.index(bytes([2, 1, 3, 3, 4, 5]), frame2)
    p = write("anim.oxa", SHORT_FILE[: row1 + 4])

    f = duziv.OxaF()
    d = f.load(str(p))
    assert d.info.frame_count == len(d.frames) == 3
    assert frame_fields(d.frames[0]) == expect(SHORT_FRAMES[0])
    assert frame_fields(d.frames[1]) == expect(SHORT_FRAMES[1])
    last = d.frames[2]
    assert (last.height, last.width) == (3, 5)
    assert [(r.block_count, [(b.offset, b.color_count, b.colors) for b in r.blocks]) for r in last.pixel_sets] == [
        (1, [(0, 2, [1, 2])]),
        (2, [(1, 3, [3, 0, 0]), (0, 0, [])]),
        (0, []),
    ]


# -- repeated loads into one OxaF --------------------------------------------

# 258 frames, so the count's second byte is 1 and a partial count shows it kept.
LONG_FIRST = oxa_bytes([Frame()] * 258, speed=0x11223344, background=2)
SECOND_LOADS = [
    ("header-without-flag", b"FAXO\0\0\0\0", True, 0x11223344, 258),
    ("flag-0-then-2-speed-bytes", b"FAXO\0\0\0\0\0\xaa\xbb", False, 0x1122BBAA, 258),
    ("2-speed-bytes", b"\xaa\xbb", True, 0x1122BBAA, 258),
    ("1-count-byte", struct.pack("<I", 5) + location_field("pal/p.pal") + b"\x05", True, 5, 0x105),
    ("3-count-bytes", struct.pack("<I", 5) + location_field("pal/p.pal") + b"\x05\0\0", True, 5, 5),
]


@pytest.mark.parametrize(
    "second, has_background, speed, count",
    [c[1:] for c in SECOND_LOADS],
    ids=[c[0] for c in SECOND_LOADS],
)
def test_short_second_load_keeps_earlier_bytes(project, second, has_background, speed, count):
    root, write = project
    f = duziv.OxaF()
    f.load(str(write("first.oxa", LONG_FIRST)))
    f.load(str(write("second.oxa", second)))
    d = f.data()
    assert d.has_background is has_background
    assert d.info.speed == speed
    assert d.info.frame_count == len(d.frames) == count
    assert all(frame_fields(v) == EMPTY_FRAME for v in d.frames)


def test_second_shorter_load(project):
    root, write = project
    f = duziv.OxaF()
    f.load(str(write("long.oxa", oxa_bytes([tagged(1), tagged(2), tagged(3)], speed=1))))
    d = f.load(str(write("short.oxa", oxa_bytes([tagged(7)], speed=2))))
    assert (d.info.speed, d.info.frame_count) == (2, 1)
    assert [frame_fields(v) for v in d.frames] == [expect(tagged(7))]
    assert len(f.get_frame_buffer()) == 1


@pytest.mark.parametrize("how", ["header-flag-1", "set-from-python"])
def test_load_without_header_keeps_background_flag(project, how):
    root, write = project
    f = duziv.OxaF()
    if how == "header-flag-1":
        f.load(str(write("first.oxa", oxa_bytes([tagged(1), tagged(2)], background=1))))
    else:
        f.data().has_background = True
    frames = [tagged(3), tagged(4), tagged(5)]
    d = f.load(str(write("second.oxa", oxa_bytes(frames, stored_count=2))))
    assert d.has_background is True
    assert d.info.frame_count == 3
    assert [frame_fields(v) for v in d.frames] == [expect(fr) for fr in frames]


def test_temporary_oxaf_leaves_frames_empty(project):
    root, write = project
    p = write("anim.oxa", oxa_bytes([tagged(1), tagged(2)], speed=9))
    d = duziv.OxaF().load(str(p))
    assert d.frames == []
    assert (d.info.frame_count, d.info.speed) == (2, 9)
    assert len(d.palette.colors()) == 256


def test_color_profile_has_no_effect(project):
    root, write = project
    p = write("anim.oxa", oxa_bytes([tagged(1), SHORT_FRAMES[1]], background=1))
    a, b = duziv.OxaF(), duziv.OxaF()
    a.load(str(p), 0)
    b.load(str(p), color_profile=5)
    assert snapshot(a) == snapshot(b)


# -- declared sizes the file cannot back -------------------------------------

@pytest.mark.parametrize(
    "count, background, trailing",
    [(4_000_000_000, None, 6), (50_000_000, None, 6), (6, 1, 6), (7, None, 6)],
    ids=["4e9", "5e7", "bg-makes-7-of-6", "7-of-6"],
)
def test_count_beyond_the_file_is_refused(project, count, background, trailing):
    root, write = project
    f = duziv.OxaF()
    good = write("good.oxa", oxa_bytes([tagged(1), tagged(2)]))
    d = f.load(str(good))
    hostile = oxa_bytes([], location="p", background=background, stored_count=count) + b"\0" * trailing
    total = count + (1 if background == 1 else 0)

    with pytest.raises(MemoryError) as err:
        f.load(str(write("hostile.oxa", hostile)))
    msg = str(err.value)
    assert re.search(rf"\b{total}\b", msg) and re.search(rf"\b{trailing} bytes\b", msg), msg

    # Nothing was resized, and the refused count did not stick: a file that
    # ends before its count keeps the count of the earlier, bounded load.
    assert d.info.frame_count == len(d.frames) == 2
    f.load(str(write("short.oxa", b"FAXO\0\0\0\0\0" + struct.pack("<I", 3))))
    assert d.info.frame_count == len(d.frames) == 2

    assert f.load(str(good)) is d
    assert [frame_fields(v) for v in d.frames] == [expect(tagged(1)), expect(tagged(2))]


def test_count_cut_short_by_the_end_of_the_file_is_refused_as_such(project):
    """Three arrived bytes of a count saying 16 million frames: the refusal
    names the cut, not a number of bytes that follow."""
    root, write = project
    raw = oxa_bytes([], location="p", stored_count=0xFFFFFF)[:-1]
    with pytest.raises(MemoryError) as err:
        duziv.OxaF().load(str(write("cut.oxa", raw)))
    assert str(err.value) == "animation ends inside its frame count, whose bytes that arrived declare 16777215 frames"


@pytest.mark.parametrize(
    "count, background, frames",
    [(6, None, 6), (0xFFFFFFFF, 1, 0)],
    ids=["6-of-6", "bg-wraps-to-0"],
)
def test_count_the_file_can_back_is_read(project, count, background, frames):
    root, write = project
    raw = oxa_bytes([], location="p", background=background, stored_count=count) + b"\0" * 6
    f = duziv.OxaF()
    f.load(str(write("anim.oxa", raw)))
    d = f.data()
    assert d.info.frame_count == len(d.frames) == frames
    assert all(frame_fields(v) == EMPTY_FRAME for v in d.frames)


def test_location_length_beyond_the_file(project):
    root, write = project
    raw = struct.pack("<II", 9, 1 << 31) + b"pal/p.pal\0xyz"
    f = duziv.OxaF()
    assert f.load(str(write("anim.oxa", raw))) is None  # no frames
    d = f.data()
    assert d.palette.location() == "pal/p.pal"
    assert d.palette.location_size() == 1 << 31
    assert (d.info.speed, d.info.frame_count, d.frames) == (9, 0, [])
    assert [rgba(c) for c in d.palette.colors()] == ramp_palette()



def test_animation_read_from_a_pipe(project):
    """A source that cannot seek still yields every frame. The writer is
    another process: load holds the interpreter lock while it reads."""
    import os
    import subprocess

    root, write = project
    frames = [tagged(i) for i in range(3)]
    src = write("anim.oxa", oxa_bytes(frames, location="pal/p.pal"))
    fifo = root / "anim.fifo"
    os.mkfifo(fifo)
    feeder = subprocess.Popen(["cp", str(src), str(fifo)])
    try:
        f = duziv.OxaF()
        d = f.load(str(fifo))
    finally:
        feeder.wait(timeout=30)
    assert d is not None
    assert [frame_fields(v) for v in d.frames] == [expect(fr) for fr in frames]


def load_through_a_pipe(f, data: bytes, io_pal: str):
    """Loads data from a pipe that holds all of it and whose writer has closed."""
    import os

    r, w = os.pipe()
    try:
        os.write(w, data)
        os.close(w)
        return f.load(f"/proc/self/fd/{r}", 0, io_pal)
    finally:
        os.close(r)


@pytest.mark.parametrize("name", ["background", "shadow-then-plain", "multi-run", "location-no-zero"])
def test_every_prefix_reads_the_same_from_a_pipe(project, name):
    """A stream ends where the file would: the same short-read rule at every
    cut, whether the bytes come from a file or a pipe."""
    root, write = project
    whole = small_valid_files()[name]
    pal = str(root / "pal" / "p.pal")
    for cut in range(len(whole) + 1):
        outcomes = []
        for source in ("file", "pipe"):
            f = duziv.OxaF()
            try:
                if source == "file":
                    f.load(str(write("cut.oxa", whole[:cut])), 0, pal)
                else:
                    load_through_a_pipe(f, whole[:cut], pal)
                d = f.data()
                outcomes.append((d.info.speed, d.info.frame_count, d.has_background, d.palette.location(),
                                 d.palette.location_size(), [frame_fields(v) for v in d.frames]))
            except MemoryError as e:
                outcomes.append(str(e))
        assert outcomes[0] == outcomes[1], f"cut at {cut}"
