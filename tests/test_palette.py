"""PalF: loading, saving and querying palette files.

Files are built with the struct builders in conftest; results are compared
with plain tuples so a wrong channel or a wrong index shows in the diff.
"""
from __future__ import annotations

import struct

import pytest

import duziv
from conftest import pal_bytes, ramp_palette

FILL = (0, 0, 0, 255)


def rgba(colour) -> tuple[int, int, int, int]:
    return (colour.r, colour.g, colour.b, colour.a)


def entries(pal: duziv.PalF) -> list[tuple[int, int, int, int]]:
    return [rgba(c) for c in pal.colors()]


def loaded(tmp_path, data: bytes, *, model: int = 0, name: str = "p.pal"):
    """A fresh palette with ``model`` set, after loading ``data``; returns (palette, result)."""
    path = tmp_path / name
    path.write_bytes(data)
    pal = duziv.PalF()
    pal.color_model(model)
    return pal, pal.load(str(path))


def test_new_palette_is_empty():
    pal = duziv.PalF()
    assert pal.colors() == []
    assert pal.location() == ""
    assert pal.location_size() == 0
    assert pal.color_model() == 0


# -- loading ---------------------------------------------------------------


@pytest.mark.parametrize(
    "records",
    [ramp_palette(256), ramp_palette(1), ramp_palette(16), ramp_palette(255)],
    ids=lambda r: f"count{len(r)}",
)
def test_load_reads_records_then_fills_to_256(records, tmp_path, capfd):
    pal, result = loaded(tmp_path, pal_bytes(records))
    assert result == 1
    assert entries(pal) == list(records) + [FILL] * (256 - len(records))
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "data, count",
    [
        (b"", 0),
        (b"\x00", 0),
        (pal_bytes([]), 0),
        (pal_bytes(ramp_palette(1), count=0), 0),
        (pal_bytes(ramp_palette(256) + ramp_palette(1), count=257), 257),
        (pal_bytes(ramp_palette(4), count=0xFFFF), 65535),
    ],
    ids=["empty-file", "one-zero-byte", "count0", "count0-with-record", "count257", "count65535"],
)
def test_invalid_count_fails_with_its_line(data, count, tmp_path, capfd):
    pal, result = loaded(tmp_path, data)
    assert result == -2
    assert pal.colors() == []
    assert capfd.readouterr().err == f"ERROR: Invalid color count: {count}\n"


@pytest.mark.parametrize(
    "data, first",
    [
        (b"\x05", []),  # one byte: the count's low byte, nothing else
        (b"\x03\x00", []),  # count, no model word
        (b"\x00\x01\x07\x07", []),  # count 256, no records
        (pal_bytes(ramp_palette(2), count=4) + b"\x09\x09", ramp_palette(2)),  # half a third record
    ],
    ids=["one-byte", "count-only", "count256-header-only", "two-and-a-half-records"],
)
def test_file_ending_before_last_record_fills_the_rest(data, first, tmp_path, capfd):
    pal, result = loaded(tmp_path, data)
    assert result == 1
    assert entries(pal) == list(first) + [FILL] * (256 - len(first))
    assert capfd.readouterr().err == ""


def test_bytes_after_last_record_are_ignored(tmp_path):
    colours = ramp_palette(3)
    # A whole fourth record past the count must not be read as entry 3.
    tail = bytes([1, 2, 3, 4]) + b"\xee" * 37
    with_tail, r1 = loaded(tmp_path, pal_bytes(colours) + tail, name="tail.pal")
    plain, r2 = loaded(tmp_path, pal_bytes(colours), name="plain.pal")
    assert r1 == r2 == 1
    assert entries(with_tail) == entries(plain) == list(colours) + [FILL] * 253


@pytest.mark.parametrize("palette_model", [0, 1], ids=lambda m: f"model{m}")
def test_model_word_in_file_is_never_read(palette_model, tmp_path):
    colours = ramp_palette(40)
    results = []
    for word in (0x0000, 0x0001, 0xFFFF, 0x0100):
        pal, result = loaded(tmp_path, pal_bytes(colours, model_word=word), model=palette_model, name=f"w{word}.pal")
        assert result == 1
        results.append(entries(pal))
    assert all(r == results[0] for r in results)


@pytest.mark.parametrize(
    "model, expected",
    [
        (0, (0x10, 0x20, 0x30, 0x40)),
        (2, (0x10, 0x20, 0x30, 0x40)),
        (-1, (0x10, 0x20, 0x30, 0x40)),
        (0x10001, (0x10, 0x20, 0x30, 0x40)),  # low 16 bits are 1, but the model is not
        (1, (0x30, 0x20, 0x10, 0x40)),
    ],
    ids=lambda v: str(v) if isinstance(v, int) else None,
)
def test_colour_model_one_swaps_red_and_blue_on_load(model, expected, tmp_path):
    pal, result = loaded(tmp_path, pal_bytes([(0x10, 0x20, 0x30, 0x40)]), model=model)
    assert result == 1
    assert rgba(pal.get_color(0)) == expected
    assert rgba(pal.get_color(1)) == FILL  # fill entries are never swapped


def test_second_load_replaces_the_list(tmp_path):
    pal, _ = loaded(tmp_path, pal_bytes(ramp_palette(16)), name="a.pal")
    (tmp_path / "b.pal").write_bytes(pal_bytes([(9, 8, 7, 6)]))
    assert pal.load(str(tmp_path / "b.pal")) == 1
    assert entries(pal) == [(9, 8, 7, 6)] + [FILL] * 255


def test_load_and_save_keep_location_size_and_model(tmp_path):
    pal = duziv.PalF()
    pal.location("pal/x.pal")
    pal.location_size(99)
    pal.color_model(1)
    (tmp_path / "p.pal").write_bytes(pal_bytes(ramp_palette(4)))
    assert pal.load(str(tmp_path / "p.pal")) == 1
    pal.save(str(tmp_path / "out.pal"))
    assert (pal.location(), pal.location_size(), pal.color_model()) == ("pal/x.pal", 99, 1)


# -- failed loads ----------------------------------------------------------


def test_missing_path_returns_minus_one_with_its_line(tmp_path, capfd):
    path = str(tmp_path / "nowhere" / "p.pal")
    pal = duziv.PalF()
    assert pal.load(path) == -1
    assert pal.colors() == []
    assert capfd.readouterr().err == f"ERROR: Could not open palette file: {path}\n"


def test_directory_path_fails_with_matching_line(tmp_path, capfd):
    pal = duziv.PalF()
    result = pal.load(str(tmp_path))
    err = capfd.readouterr().err
    # Whether a directory opens as an (empty) stream depends on the standard library.
    assert (result, err) in {
        (-1, f"ERROR: Could not open palette file: {tmp_path}\n"),
        (-2, "ERROR: Invalid color count: 0\n"),
    }
    assert pal.colors() == []


@pytest.mark.parametrize(
    "bad",
    ["missing", "directory", "empty", "count0", "count257"],
)
def test_failed_load_leaves_earlier_palette_unchanged(bad, tmp_path, capfd):
    pal, result = loaded(tmp_path, pal_bytes(ramp_palette(256)), model=1)
    assert result == 1
    before = entries(pal)
    target = {
        "missing": tmp_path / "no.pal",
        "directory": tmp_path,
        "empty": tmp_path / "empty.pal",
        "count0": tmp_path / "c0.pal",
        "count257": tmp_path / "c257.pal",
    }[bad]
    (tmp_path / "empty.pal").write_bytes(b"")
    (tmp_path / "c0.pal").write_bytes(pal_bytes(ramp_palette(3), count=0))
    (tmp_path / "c257.pal").write_bytes(pal_bytes(ramp_palette(256) * 2, count=257))
    capfd.readouterr()
    assert pal.load(str(target)) in (-1, -2)
    assert entries(pal) == before
    assert capfd.readouterr().err.startswith("ERROR: ")


# -- saving ----------------------------------------------------------------


def test_sixteen_colour_load_then_save_writes_exact_bytes(tmp_path):
    colours = ramp_palette(16)
    pal, _ = loaded(tmp_path, pal_bytes(colours, model_word=0x1234))
    out = tmp_path / "out.pal"
    pal.save(str(out))
    assert out.read_bytes() == pal_bytes(list(colours) + [FILL] * 240, model_word=0)


def test_model_one_load_then_save_writes_red_first(tmp_path):
    colours = ramp_palette(256)
    pal, _ = loaded(tmp_path, pal_bytes(colours), model=1)
    out = tmp_path / "out.pal"
    pal.save(str(out))
    swapped = [(b, g, r, a) for (r, g, b, a) in colours]
    assert out.read_bytes() == pal_bytes(swapped, model_word=1)
    assert out.read_bytes()[2:4] == b"\x01\x00"


@pytest.mark.parametrize(
    "model, word",
    [(0, b"\x00\x00"), (1, b"\x01\x00"), (-1, b"\xff\xff"), (2, b"\x02\x00"),
     (0x12345, b"\x45\x23"), (-2147483648, b"\x00\x00"), (2147483647, b"\xff\xff")],
    ids=lambda v: str(v) if isinstance(v, int) else None,
)
def test_save_writes_low_16_bits_of_model_and_never_swaps(model, word, tmp_path):
    src, _ = loaded(tmp_path, pal_bytes(ramp_palette(2)))
    pal = duziv.PalF()
    pal.colors(src.colors()[:2])
    pal.color_model(model)
    out = tmp_path / "out.pal"
    pal.save(str(out))
    assert out.read_bytes() == struct.pack("<H", 2) + word + bytes(ramp_palette(2)[0]) + bytes(ramp_palette(2)[1])


def test_empty_list_saves_header_only_which_loads_as_invalid(tmp_path, capfd):
    pal, _ = loaded(tmp_path, pal_bytes(ramp_palette(5)))
    pal.colors([])
    out = tmp_path / "empty.pal"
    pal.save(str(out))
    assert out.read_bytes() == b"\x00\x00\x00\x00"
    capfd.readouterr()
    assert duziv.PalF().load(str(out)) == -2
    assert capfd.readouterr().err == "ERROR: Invalid color count: 0\n"


@pytest.mark.parametrize("length", [300, 65537], ids=lambda n: f"len{n}")
def test_long_list_saves_count_modulo_65536_and_every_record(length, tmp_path, capfd):
    src, _ = loaded(tmp_path, pal_bytes(ramp_palette(256)))
    ramp = src.colors()
    long_list = (ramp * (length // 256 + 1))[:length]
    pal = duziv.PalF()
    pal.colors(long_list)
    out = tmp_path / "long.pal"
    pal.save(str(out))
    data = out.read_bytes()
    expected_records = b"".join(bytes(c) for c in (ramp_palette(256) * (length // 256 + 1))[:length])
    assert data[:4] == struct.pack("<HH", length % 65536, 0)
    assert data[4:] == expected_records

    capfd.readouterr()
    back = duziv.PalF()
    result = back.load(str(out))
    if length == 300:
        assert result == -2
        assert capfd.readouterr().err == "ERROR: Invalid color count: 300\n"
        assert back.colors() == []
    else:
        # Count 1: only the first record is read; the rest of the file is ignored.
        assert result == 1
        assert entries(back) == [ramp_palette(1)[0]] + [FILL] * 255


def test_save_leaves_palette_unchanged(tmp_path):
    pal, _ = loaded(tmp_path, pal_bytes(ramp_palette(8)), model=1)
    before = entries(pal)
    pal.save(str(tmp_path / "out.pal"))
    assert entries(pal) == before


@pytest.mark.parametrize("where", ["missing-dir", "directory"])
def test_save_to_unwritable_path_writes_its_line(where, tmp_path, capfd):
    path = str(tmp_path / "no" / "such" / "dir.pal") if where == "missing-dir" else str(tmp_path)
    pal, _ = loaded(tmp_path, pal_bytes(ramp_palette(2)))
    capfd.readouterr()
    assert pal.save(path) is None
    assert capfd.readouterr().err == f"ERROR: Could not open palette file for writing: {path}\n"
    assert len(pal.colors()) == 256


def test_save_truncates_an_existing_file(tmp_path):
    out = tmp_path / "out.pal"
    out.write_bytes(b"\x55" * 5000)
    pal, _ = loaded(tmp_path, pal_bytes(ramp_palette(3)))
    pal.colors(pal.colors()[:3])
    pal.save(str(out))
    assert out.read_bytes() == pal_bytes(ramp_palette(3))


# -- get_color -------------------------------------------------------------


@pytest.mark.parametrize(
    "setup, index",
    [("new", 0), ("loaded", -1), ("loaded", 256), ("loaded", -2147483648), ("three", 3)],
    ids=["new-0", "loaded--1", "loaded-256", "loaded-int-min", "three-3"],
)
def test_get_color_out_of_bounds(setup, index, tmp_path, capfd):
    pal, _ = loaded(tmp_path, pal_bytes(ramp_palette(256)))
    if setup == "new":
        pal = duziv.PalF()
    elif setup == "three":
        pal.colors(pal.colors()[:3])
    capfd.readouterr()
    with pytest.raises(IndexError) as info:
        pal.get_color(index)
    assert str(info.value) == "Color index out of bounds"
    assert capfd.readouterr().err == f"ERROR: Color index out of bounds: {index}\n"


def test_get_color_bounds_follow_the_list_length(tmp_path):
    pal, _ = loaded(tmp_path, pal_bytes(ramp_palette(256)))
    assert rgba(pal.get_color(255)) == ramp_palette(256)[255]
    assert rgba(pal.get_color(0)) == ramp_palette(256)[0]
    ramp = pal.colors()
    pal.colors(ramp + ramp[:44])
    assert rgba(pal.get_color(299)) == ramp_palette(256)[43]


# -- accessors and copies --------------------------------------------------


def test_location_and_location_size_are_independent():
    pal = duziv.PalF()
    pal.location("pal/a.pal")
    pal.location_size(7)
    assert pal.location() == "pal/a.pal"
    pal.location("x")
    assert pal.location_size() == 7
    assert pal.location() == "x"


def test_colors_hands_out_new_lists_of_copies(tmp_path):
    pal, _ = loaded(tmp_path, pal_bytes(ramp_palette(256)))
    first, second = pal.colors(), pal.colors()
    assert first is not second
    assert first[0] is not second[0]
    assert pal.get_color(0) is not pal.get_color(0)
    first.clear()
    second.append(second[0])
    del second[:10]
    assert entries(pal) == ramp_palette(256)


def test_colors_setter_copies_its_argument(tmp_path):
    src, _ = loaded(tmp_path, pal_bytes(ramp_palette(4)))
    given = src.colors()[:4]
    pal = duziv.PalF()
    pal.colors(given)
    given.reverse()
    given.pop()
    assert entries(pal) == ramp_palette(4)
    pal.colors(pal.colors())  # its own list: nothing changes
    assert entries(pal) == ramp_palette(4)


@pytest.mark.parametrize("bad", [[1, 2], [(1, 2, 3, 4)], [None]], ids=["ints", "tuple", "none"])
def test_colors_setter_refuses_non_colours_and_keeps_list(bad, tmp_path):
    pal, _ = loaded(tmp_path, pal_bytes(ramp_palette(4)))
    before = entries(pal)
    with pytest.raises(TypeError):
        pal.colors(bad)
    assert entries(pal) == before


def test_palfcolor_fields_are_read_only(tmp_path):
    pal, _ = loaded(tmp_path, pal_bytes([(1, 2, 3, 4)]))
    colour = pal.get_color(0)
    for name in "rgba":
        with pytest.raises(AttributeError):
            setattr(colour, name, 9)
    assert rgba(colour) == (1, 2, 3, 4)
    assert rgba(pal.get_color(0)) == (1, 2, 3, 4)
