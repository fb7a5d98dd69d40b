"""Frame rendering: OxaFrameBuffer, OxaFrameBufferObject and load's frame buffers.

Expected pixels are built here from the ramp palette, one 4-byte pixel at a
time, and compared as whole byte strings; diagnostics as whole lines.
"""
from __future__ import annotations

import gc
import os
import weakref

import pytest

import duziv
from conftest import Frame, Run, oxa_bytes, pal_bytes, ramp_palette

RAMP = ramp_palette()
CLEAR = (0, 0, 0, 0)
SHADOW = (0, 0, 0, 255)
S = "S"  # marks a shadow pixel in an expected row


def image(width: int, rows: list[list]) -> bytes:
    """RGBA bytes of a width x len(rows) frame. Each row lists, column by
    column, a ramp index, S for a shadow pixel, or None for transparent;
    a short row is padded with transparent pixels."""
    out = bytearray()
    for row in rows:
        assert len(row) <= width
        for x in range(width):
            cell = row[x] if x < len(row) else None
            out += bytes(CLEAR if cell is None else SHADOW if cell == S else RAMP[cell])
    return bytes(out)


def lines(*texts: str) -> str:
    return "".join(t + "\n" for t in texts)


@pytest.fixture
def load(project):
    """Writes frames as an animation in the project and loads it into a new
    OxaF; returns (oxaf, data)."""
    root, write = project

    def _load(frames, **kw):
        f = duziv.OxaF()
        d = f.load(str(write("a.oxa", oxa_bytes(frames, **kw))))
        assert d is not None
        return f, d

    return _load


def only_frame(data):
    (rec,) = duziv.OxaFrameBuffer(data).get_buffer()
    return rec


# ---------------------------------------------------------------- no frames, no palette


def test_data_without_frames_renders_nothing_silently(project, capfd):
    root, write = project
    assert duziv.OxaFrameBuffer(duziv.OxaF().data()).get_buffer() == []
    f = duziv.OxaF()
    assert f.get_frame_buffer() == []
    assert f.load(str(write("none.oxa", oxa_bytes([])))) is None
    assert f.get_frame_buffer() == []
    assert f.data().palette.colors()  # the palette did load; only the frames are missing
    assert capfd.readouterr().err == ""


def test_first_load_without_palette_renders_nothing(project, capfd):
    root, write = project
    anim = write("a.oxa", oxa_bytes([Frame(width=2, rows=[[Run(0, [1, 2])]])], location="pal/missing.pal"))
    f = duziv.OxaF()
    assert f.load(str(anim)) is None
    # The palette's own open failure (nothing was found, so the path is empty),
    # then exactly one renderer line.
    assert capfd.readouterr().err == lines(
        "ERROR: Could not open palette file: ", "ERROR: No palette data available!"
    )
    assert f.get_frame_buffer() == []
    data = f.data()
    assert len(data.frames) == 1 and data.frames[0].width == 2  # the data was filled all the same
    assert duziv.OxaFrameBuffer(data).get_buffer() == []
    assert capfd.readouterr().err == lines("ERROR: No palette data available!")


def test_palette_emptied_from_python_is_no_palette(load, capfd):
    f, d = load([Frame(width=1, rows=[[Run(0, [3])]])])
    d.palette.colors([])
    assert duziv.OxaFrameBuffer(d).get_buffer() == []
    assert capfd.readouterr().err == lines("ERROR: No palette data available!")
    assert f.get_frame_buffer()[0].pixels == bytes(RAMP[3])  # load's frames do not follow edits


# ---------------------------------------------------------------- frame geometry and missing rows


@pytest.mark.parametrize(
    "width, rows, height, expected_rows, missing",
    [
        (0, [], None, [], []),
        (0, [], 3, [[], [], []], [0, 1, 2]),
        (2, [[Run(0, [1, 2])], [Run(1, [3])]], 4, [[1, 2], [None, 3], [], []], [2, 3]),
        (1, [[Run(0, [5])]] * 12, 14, [[5]] * 12 + [[]] * 2, [12, 13]),
        (3, [[], [Run(2, [9])]], None, [[], [None, None, 9]], []),
    ],
    ids=["0x0", "0x3-no-rows", "4-rows-2-sets", "14-rows-12-sets", "empty-row"],
)
def test_rows_beyond_pixel_sets(load, capfd, width, rows, height, expected_rows, missing):
    f, d = load([Frame(width=width, rows=rows)])
    if height is not None:
        # The reader always makes `height` rows, so fewer sets only come from an edit.
        d.frames[0].height = height
    capfd.readouterr()
    rec = only_frame(d)
    assert (rec.width, rec.height) == (width, len(expected_rows))
    assert rec.pixels == image(width, expected_rows)
    assert len(rec.pixels) == width * len(expected_rows) * 4
    assert capfd.readouterr().err == lines(*(f"ERROR: Row {r} exceeds OxaPixelSet count!" for r in missing))


# ---------------------------------------------------------------- painting runs


def set_color_count(count):
    def edit(d):
        d.frames[0].pixel_sets[0].blocks[0].color_count = count

    return edit


def make_shadow(value):
    def edit(d):
        d.frames[0].is_shadow = value

    return edit


PAINT_CASES = [
    # width, rows, shadow, edit, expected rows
    (8, [[Run(3, [5, 6])]], False, None, [[None, None, None, 5, 6]]),
    (8, [[Run(1, [10]), Run(2, [11])]], False, None, [[None, 10, None, None, 11]]),
    (4, [[Run(2, [1, 2, 3, 4])], [Run(0, [7])]], False, None, [[None, None, 1, 2], [7]]),
    (4, [[Run(3, [1]), Run(5, [2])], [Run(0, [8, 9])]], False, None, [[None, None, None, 1], [8, 9]]),
    (4, [[Run(200, [1, 2]), Run(255, [3])], [Run(3, [4])]], False, None, [[], [None, None, None, 4]]),
    (6, [[Run(1, [4, 5, 6])]], False, set_color_count(0), [[]]),
    (8, [[Run(0, [1, 2, 3, 4, 5])]], False, set_color_count(3), [[1, 2, 3, 4, 5]]),
    (8, [[Run(0, [1, 2])]], False, set_color_count(7), [[1, 2]]),
    (6, [[Run(1, count=3)], [Run(4, count=5)]], True, None, [[None, S, S, S], [None] * 4 + [S, S]]),
    (5, [[Run(1, count=0), Run(1, count=2)]], True, None, [[None, None, S, S]]),
    (8, [[Run(1, [4, 5, 6, 7])]], False, [make_shadow(2), set_color_count(2)], [[None, S, S]]),
    # Long runs of distinct indices, some cut at the edge in the middle of eight.
    (300, [[Run(7, list(range(255))), Run(2, [9] * 17)]], False, None,
     [[None] * 7 + list(range(255)) + [None] * 2 + [9] * 17]),
    (13, [[Run(2, list(range(100, 120)))], [Run(0, list(range(200, 213)))]], False, None,
     [[None, None] + list(range(100, 111)), list(range(200, 213))]),
]


@pytest.mark.parametrize(
    "width, rows, shadow, edit, expected_rows",
    PAINT_CASES,
    ids=[
        "offset3-two-colours",
        "cursor-carries-to-second-block",
        "run-cut-at-right-edge",
        "block-starting-past-edge",
        "offsets-past-edge",
        "color_count0-with-colours",
        "more-colours-than-color_count",
        "fewer-colours-than-color_count",
        "shadow-runs",
        "shadow-count0-keeps-cursor",
        "shadow-set-from-python-ignores-colours",
        "long-runs",
        "long-run-cut-at-edge",
    ],
)
def test_paint_runs(load, capfd, width, rows, shadow, edit, expected_rows):
    f, d = load([Frame(width=width, rows=rows, shadow=shadow)])
    if edit is not None:
        for e in edit if isinstance(edit, list) else [edit]:
            e(d)
    else:
        # Unedited data renders the same through load and through OxaFrameBuffer.
        assert f.get_frame_buffer()[0].pixels == image(width, expected_rows)
    rec = only_frame(d)
    assert rec.pixels == image(width, expected_rows)
    assert capfd.readouterr().err == ""


def test_index_past_a_small_palette(load, capfd):
    f, d = load(
        [
            Frame(
                width=8,
                rows=[
                    [Run(1, [2, 10, 3]), Run(2, [1])],
                    [Run(0, [3, 4])],
                    [Run(6, [0, 1, 200])],  # 200 falls past the edge: dropped, no message
                ],
            )
        ]
    )
    pal = d.palette
    pal.colors(pal.colors()[:4])
    capfd.readouterr()
    rec = only_frame(d)
    # Index 10 stops its block where it would have gone (column 2); the next
    # block's offset of 2 lands on column 4.
    assert rec.pixels == image(8, [[None, 2, None, None, 1], [3], [None] * 6 + [0, 1]])
    assert capfd.readouterr().err == lines(
        "ERROR: Out-of-bounds color index! (10)", "ERROR: Out-of-bounds color index! (4)"
    )
    assert f.get_frame_buffer()[0].pixels == image(8, [[None, 2, 10, 3, None, None, 1], [3, 4], [None] * 6 + [0, 1]])


def test_palette_entries_copied_as_stored(project, capfd):
    root, write = project
    colours = [(9, 8, 7, 0), (1, 2, 3, 4)] + RAMP[2:]
    write("pal/p.pal", pal_bytes(colours))
    f = duziv.OxaF()
    d = f.load(str(write("a.oxa", oxa_bytes([Frame(width=3, rows=[[Run(0, [0, 1, 0])]])]))))
    # Alpha 0 gives a transparent pixel, but its colour bytes are still copied:
    # index 0 is not special.
    assert f.get_frame_buffer()[0].pixels == bytes([9, 8, 7, 0, 1, 2, 3, 4, 9, 8, 7, 0])
    assert capfd.readouterr().err == ""


# ---------------------------------------------------------------- buffers written once

# Pixel buffers are kept from one render for the next of the same size, and a
# buffer is not cleared before painting: every pixel left unpainted must be
# written transparent. So each frame here first renders opaque from edge to
# edge at its size, and the frame under test then gets that frame's buffers.
# 40 x 30 pixels is large enough for buffers to be kept.
WIDE, TALL = 40, 30
FULL = 254


def gappy_rows() -> list[list[Run]]:
    shapes = [
        [Run(3, [1, 2]), Run(4, [3])],  # skips, and a tail after the last run
        [],  # no runs
        [Run(0, [5] * WIDE)],  # painted whole
        [Run(38, [1, 2, 3, 4])],  # cut at the right edge
        [Run(2, [1, 250, 3]), Run(1, [4])],  # cut at an index the palette lacks (below)
        [Run(39, count=0), Run(5, [6])],  # nothing painted: the second run starts past the edge
    ]
    return [shapes[r % len(shapes)] for r in range(TALL - 6)]  # and six rows past the records


def gappy_expected(shadow: bool) -> list[list]:
    def row(r: int) -> list:
        k = r % 6
        if r >= TALL - 6 or k in (1, 5):
            return []
        paint = (lambda xs: [S] * len(xs)) if shadow else (lambda xs: xs)
        if k == 0:
            return [None] * 3 + paint([1, 2]) + [None] * 4 + paint([3])
        if k == 2:
            return paint([5] * WIDE)
        if k == 3:
            return [None] * 38 + paint([1, 2])
        if shadow:
            return [None] * 2 + [S] * 3 + [None] + [S]
        return [None] * 2 + [1, None, 4]  # 250 stops its run at column 3; the next counts from there

    return [row(r) for r in range(TALL)]


@pytest.mark.parametrize("shadow", [False, True], ids=["colours", "shadow"])
def test_unpainted_pixels_are_transparent_in_kept_buffers(load, capfd, shadow):
    f_full, full = load([Frame(width=WIDE, rows=[[Run(0, [FULL] * WIDE)]] * TALL)] * 3)
    f, d = load([Frame(width=WIDE, rows=gappy_rows(), shadow=shadow)] * 3)
    for frame in d.frames:
        frame.height = TALL  # the last six rows have no records
    d.palette.colors(d.palette.colors()[:200])
    capfd.readouterr()
    for _ in range(3):
        opaque = duziv.OxaFrameBuffer(full).get_buffer()
        assert {r.pixels for r in opaque} == {image(WIDE, [[FULL] * WIDE] * TALL)}
        del opaque
        gc.collect()
        got = duziv.OxaFrameBuffer(d).get_buffer()
        assert [r.pixels for r in got] == [image(WIDE, gappy_expected(shadow))] * 3
    missing = [f"ERROR: Row {r} exceeds OxaPixelSet count!" for r in range(TALL - 6, TALL)]
    cuts = [] if shadow else ["ERROR: Out-of-bounds color index! (250)"] * 4
    # Per frame, in row order: the cut runs' lines, then the missing rows'.
    assert capfd.readouterr().err == lines(*(cuts + missing) * 3) * 3


def test_gaps_of_every_length_within_and_across_rows(load):
    """A pixel at column g of row g, for g from 0 to 40: gaps of every length
    from 0 to 41 pixels inside a row, and the tail of each row joined to the
    next row's lead, into buffers an opaque render left behind."""
    width = 42
    rows = [[Run(g, [1 + g % 7])] for g in range(width - 1)]
    expected = [[None] * g + [1 + g % 7] for g in range(width - 1)]
    f_full, full = load([Frame(width=width, rows=[[Run(0, [FULL] * width)]] * len(rows))] * 2)
    f, d = load([Frame(width=width, rows=rows)] * 2)
    for _ in range(2):
        opaque = duziv.OxaFrameBuffer(full).get_buffer()
        assert {r.pixels for r in opaque} == {image(width, [[FULL] * width] * len(rows))}
        del opaque
        gc.collect()
        assert [r.pixels for r in duziv.OxaFrameBuffer(d).get_buffer()] == [image(width, expected)] * 2


# ---------------------------------------------------------------- record fields and copies


@pytest.mark.parametrize(
    "x_offset, y_offset",
    [(-5, 7), (32767, -32768), (0, 0)],
    ids=["x-5", "extremes", "zero"],
)
def test_record_fields(load, x_offset, y_offset):
    f, d = load([Frame(width=3, rows=[[Run(0, [1])], []], x_offset=x_offset, y_offset=y_offset, frame_size=99)])
    for rec in (f.get_frame_buffer()[0], only_frame(d)):
        assert (rec.width, rec.height, rec.offset_x, rec.offset_y, rec.channels) == (3, 2, x_offset, y_offset, 4)


def test_copies_equal_but_distinct(load):
    f, d = load([Frame(width=2, rows=[[Run(0, [1, 2])]]), Frame(width=1, rows=[[Run(0, [3])]])])
    fb = duziv.OxaFrameBuffer(d)
    for get in (fb.get_buffer, f.get_frame_buffer):
        a, b = get(), get()
        assert a is not b
        assert len(a) == len(b) == 2
        for x, y in zip(a, b):
            assert x is not y
            assert x.pixels == y.pixels
        p1, p2 = a[0].pixels, a[0].pixels
        assert p1 == p2 == image(2, [[1, 2]])
        assert p1 is not p2
        assert [r.pixels for r in a] == [image(2, [[1, 2]]), image(1, [[3]])]


def test_frame_buffer_does_not_keep_data_alive(load):
    f, d = load([Frame(width=2, rows=[[Run(1, [6])]])])
    fb = duziv.OxaFrameBuffer(d)
    data_ref = weakref.ref(d)
    del d, f
    gc.collect()
    assert data_ref() is None
    assert [r.pixels for r in fb.get_buffer()] == [image(2, [[None, 6]])]
    assert [r.pixels for r in fb.get_buffer()] == [image(2, [[None, 6]])]


def test_frame_buffer_is_a_snapshot(load):
    f, d = load([Frame(width=2, rows=[[Run(0, [1, 2])]])])
    fb = duziv.OxaFrameBuffer(d)
    d.frames[0].width = 1
    d.palette.colors(d.palette.colors()[::-1])
    assert fb.get_buffer()[0].pixels == image(2, [[1, 2]])
    assert f.get_frame_buffer()[0].pixels == image(2, [[1, 2]])
    assert only_frame(d).pixels == bytes(RAMP[254])


# ---------------------------------------------------------------- load's frame buffers


def test_load_keeps_frames_across_failed_load_and_replaces_on_next(project, capfd):
    root, write = project
    f = duziv.OxaF()
    assert f.get_frame_buffer() == []
    first = write("a.oxa", oxa_bytes([Frame(width=2, rows=[[Run(0, [1, 2])]])]))
    assert f.load(str(first)) is not None
    assert f.load(str(root / "missing.oxa")) is None
    assert [r.pixels for r in f.get_frame_buffer()] == [image(2, [[1, 2]])]
    second = write("b.oxa", oxa_bytes([Frame(width=1, rows=[[Run(0, [4])]]), Frame(width=0)]))
    assert f.load(str(second)) is not None
    assert [r.pixels for r in f.get_frame_buffer()] == [image(1, [[4]]), b""]
    # A file without frames renders nothing, and that empty result replaces the old one.
    assert f.load(str(write("c.oxa", oxa_bytes([])))) is None
    assert f.get_frame_buffer() == []
    assert capfd.readouterr().err == ""


# ---------------------------------------------------------------- oversized render


def test_render_larger_than_memory_refused(project):
    root, write = project
    frame_bytes = 65535 * 255 * 4
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    count = max(400, physical // frame_bytes + 1)
    total = count * frame_bytes
    # Shadow frames of height 255 whose rows have no runs: 269 bytes each.
    big = Frame(width=65535, shadow=True, rows=[[]] * 255)
    assert len(big.to_bytes()) == 269
    big_file = write("big.oxa", oxa_bytes([big] * count))

    f = duziv.OxaF()
    assert f.load(str(write("a.oxa", oxa_bytes([Frame(width=2, rows=[[Run(0, [1, 2])]])])))) is not None
    with pytest.raises(MemoryError) as err:
        f.load(str(big_file))
    assert str(total) in str(err.value)
    assert [r.pixels for r in f.get_frame_buffer()] == [image(2, [[1, 2]])]
    assert len(f.data().frames) == count  # the data was read; only rendering was refused

    with pytest.raises(MemoryError) as err:
        duziv.OxaFrameBuffer(f.data())
    assert str(total) in str(err.value)

    assert f.load(str(write("b.oxa", oxa_bytes([Frame(width=1, rows=[[Run(0, [9])]])])))) is not None
    assert [r.pixels for r in f.get_frame_buffer()] == [image(1, [[9]])]


# ---------------------------------------------------------------- the DUZIV_MAX_PIXELS cap


def square(n: int) -> Frame:
    return Frame(width=n, rows=[[Run(0, [1] * n)]] * n)


def test_pixel_cap_refuses_larger_renders(project, monkeypatch):
    """The cap counts the pixels of one whole render and is read at each
    render; a refusal keeps the OxaF's earlier frames and its use."""
    root, write = project
    small, large = write("small.oxa", oxa_bytes([square(10)])), write("large.oxa", oxa_bytes([square(100)]))
    monkeypatch.setenv("DUZIV_MAX_PIXELS", "1000")
    f = duziv.OxaF()
    assert f.load(str(small)) is not None
    with pytest.raises(MemoryError, match=r"^rendering needs 10000 pixels, more than the 1000 that DUZIV_MAX_PIXELS"):
        f.load(str(large))
    assert [r.width for r in f.get_frame_buffer()] == [10]
    with pytest.raises(MemoryError, match="DUZIV_MAX_PIXELS"):
        duziv.OxaFrameBuffer(f.data())
    # Eleven 10x10 frames are 1100 pixels: the cap is on the whole render.
    with pytest.raises(MemoryError, match="1100 pixels"):
        f.load(str(write("eleven.oxa", oxa_bytes([square(10)] * 11))))
    assert f.load(str(write("ten.oxa", oxa_bytes([square(10)] * 10)))) is not None

    monkeypatch.setenv("DUZIV_MAX_PIXELS", "10000")
    assert f.load(str(large)) is not None
    monkeypatch.delenv("DUZIV_MAX_PIXELS")
    assert len(duziv.OxaFrameBuffer(f.data()).get_buffer()) == 1


@pytest.mark.parametrize("value", ["0", "-5", "1e6", "10 ", " 10", "ten", "0x10"])
def test_invalid_pixel_cap_is_a_value_error_at_render(project, monkeypatch, value):
    root, write = project
    anim = write("a.oxa", oxa_bytes([square(2)]))
    f = duziv.OxaF()
    assert f.load(str(anim)) is not None
    monkeypatch.setenv("DUZIV_MAX_PIXELS", value)
    with pytest.raises(ValueError, match="DUZIV_MAX_PIXELS must be a positive integer"):
        f.load(str(anim))
    with pytest.raises(ValueError, match="DUZIV_MAX_PIXELS"):
        duziv.OxaFrameBuffer(f.data())
    assert len(f.get_frame_buffer()) == 1
    # Nothing to render, nothing read: a frameless file loads as before.
    assert f.load(str(write("none.oxa", oxa_bytes([])))) is None


@pytest.mark.parametrize("value", ["", "99999999999999999999999"], ids=["empty", "beyond-64-bits"])
def test_pixel_cap_that_caps_nothing(project, monkeypatch, value):
    root, write = project
    monkeypatch.setenv("DUZIV_MAX_PIXELS", value)
    assert duziv.OxaF().load(str(write("a.oxa", oxa_bytes([square(100)])))) is not None
