"""The editable animation model as Python sees it: integer ranges, the
background flag, views that write through, and lists that are copies."""
from __future__ import annotations

import pytest

import duziv
from conftest import Frame, Run, oxa_bytes


@pytest.fixture
def loaded(project):
    """An OxaF (kept alive) and its data: one frame, one row, one run, with
    non-zero values everywhere so an unwanted change shows."""
    root, write = project
    frame = Frame(
        width=4,
        rows=[[Run(1, [10, 11, 12])]],
        frame_size=99,
        y_offset=-3,
        x_offset=2,
        unk1=5,
        unk2=6,
    )
    f = duziv.OxaF()
    d = f.load(str(write("anim.oxa", oxa_bytes([frame], speed=1234))))
    assert d is not None
    return f, d


OWNERS = {
    "info": lambda d: d.info,
    "frame": lambda d: d.frames[0],
    "row": lambda d: d.frames[0].pixel_sets[0],
    "run": lambda d: d.frames[0].pixel_sets[0].blocks[0],
}

FIELDS = [
    ("info", "speed", "u32"),
    ("info", "frame_count", "u32"),
    ("frame", "frame_size", "u32"),
    ("frame", "height", "u16"),
    ("frame", "is_shadow", "u8"),
    ("frame", "width", "u16"),
    ("frame", "y_offset", "s16"),
    ("frame", "x_offset", "s16"),
    ("frame", "unk1", "u8"),
    ("frame", "unk2", "u8"),
    ("row", "block_count", "u8"),
    ("run", "offset", "u8"),
    ("run", "color_count", "u8"),
]
RANGES = {"u8": (0, 255), "u16": (0, 65535), "s16": (-32768, 32767), "u32": (0, 2**32 - 1)}


class Index:
    def __init__(self, v: int):
        self.v = v

    def __index__(self) -> int:
        return self.v


def _cases(good: bool) -> list:
    cases = []
    for owner, name, kind in FIELDS:
        lo, hi = RANGES[kind]
        values = [lo, hi, Index(hi)] + ([-5] if lo < 0 else []) if good else [lo - 1, hi + 1, 1.5]
        for v in values:
            shown = f"Index({v.v})" if isinstance(v, Index) else v
            cases.append(pytest.param(owner, name, v, id=f"{owner}.{name}={shown}"))
    return cases


@pytest.mark.parametrize("owner, name, value", _cases(good=False))
def test_integer_out_of_range_is_refused(loaded, owner, name, value):
    f, d = loaded
    view = OWNERS[owner](d)
    before = getattr(view, name)
    with pytest.raises(TypeError):
        setattr(view, name, value)
    assert getattr(OWNERS[owner](d), name) == before


@pytest.mark.parametrize("owner, name, value", _cases(good=True))
def test_integer_at_range_edges_is_stored(loaded, owner, name, value):
    f, d = loaded
    setattr(OWNERS[owner](d), name, value)
    # Read back through a fresh path from the OxaF: the view wrote through.
    assert getattr(OWNERS[owner](f.data()), name) == int(value.v if isinstance(value, Index) else value)


@pytest.mark.parametrize(
    "value, stored",
    [(True, True), (False, False), (None, False), (0, False), (2, True), (0.5, True), (0.0, False)],
    ids=repr,
)
def test_has_background_accepts_truth_values(loaded, value, stored):
    f, d = loaded
    d.has_background = not stored
    d.has_background = value
    assert f.data().has_background is stored


@pytest.mark.parametrize("value", ["x", [], b"\x01"], ids=repr)
def test_has_background_refuses_other_objects(loaded, value):
    f, d = loaded
    d.has_background = True
    with pytest.raises(TypeError):
        d.has_background = value
    assert d.has_background is True


def test_views_write_through(loaded):
    f, d = loaded
    frames = d.frames
    d.info.speed = 7
    frames[0].width = 3
    frames[0].pixel_sets[0].block_count = 9
    frames[0].pixel_sets[0].blocks[0].offset = 4
    frames[0].is_shadow = 2  # any byte, not a bool

    again = f.data()
    assert again is d
    assert again.info.speed == 7
    fr = again.frames[0]
    assert (fr.width, fr.is_shadow) == (3, 2)
    assert fr.pixel_sets[0].block_count == 9
    assert fr.pixel_sets[0].blocks[0].offset == 4
    # Setting the count leaves the vector alone.
    assert len(fr.pixel_sets[0].blocks) == 1


def test_frame_count_does_not_resize_frames(loaded):
    f, d = loaded
    d.info.frame_count = 5
    assert len(d.frames) == 1
    d.info.frame_count = 0
    assert len(d.frames) == 1


def test_list_results_are_new_lists_that_do_not_write_back(loaded):
    f, d = loaded
    assert d.frames is not d.frames

    frames = d.frames
    frames.append(frames[0])
    del frames[0]
    d.frames.clear()
    assert len(d.frames) == 1

    fr = d.frames[0]
    fr.pixel_sets.append(fr.pixel_sets[0])
    fr.pixel_sets[0].blocks.clear()
    assert len(fr.pixel_sets) == 1 and len(fr.pixel_sets[0].blocks) == 1

    block = fr.pixel_sets[0].blocks[0]
    colors = block.colors
    assert colors is not block.colors
    colors.append(3)
    colors[0] = 99
    block.colors.append(3)
    assert block.colors == [10, 11, 12]


@pytest.mark.parametrize(
    "owner, name",
    [("data", "frames"), ("data", "info"), ("data", "palette"), ("frame", "pixel_sets"), ("row", "blocks"), ("run", "colors")],
    ids=lambda x: x,
)
def test_read_only_members_refuse_assignment(loaded, owner, name):
    f, d = loaded
    obj = d if owner == "data" else OWNERS[owner](d)
    before = getattr(obj, name)
    with pytest.raises(AttributeError):
        setattr(obj, name, [] if name != "info" else d.info)
    if isinstance(before, list):
        assert len(getattr(obj, name)) == len(before)


def test_fresh_data_is_empty():
    d = duziv.OxaF().data()
    assert (d.info.speed, d.info.frame_count, d.frames, d.has_background) == (0, 0, [], False)
    assert d.palette.colors() == []
