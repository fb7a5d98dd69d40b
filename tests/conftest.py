"""Independent builders for animation and palette files.

Everything here is written from the file layouts alone, with ``struct``; the
reader, writer and renderer are checked against these bytes, never against
each other.
"""
from __future__ import annotations

import os
import struct
from dataclasses import dataclass, field
from pathlib import Path
from typing import Sequence

import pytest

MAGIC = b"FAXO"


@dataclass
class Run:
    """One run: ``offset`` skipped pixels, then ``colors`` (palette indices).

    In a shadow frame only ``count`` is written; it defaults to len(colors).
    """

    offset: int = 0
    colors: Sequence[int] = ()
    count: int | None = None

    @property
    def color_count(self) -> int:
        return len(self.colors) if self.count is None else self.count


@dataclass
class Frame:
    width: int = 0
    height: int | None = None  # defaults to len(rows)
    rows: list[list[Run]] = field(default_factory=list)
    shadow: bool = False
    x_offset: int = 0
    y_offset: int = 0
    frame_size: int = 0
    unk1: int = 0
    unk2: int = 1
    height_word: int | None = None  # overrides the computed word
    block_counts: list[int] | None = None  # overrides len(row) per row

    def word(self) -> int:
        if self.height_word is not None:
            return self.height_word
        h = len(self.rows) if self.height is None else self.height
        return (0x8000 | (h & 0xFF)) if self.shadow else h

    def to_bytes(self) -> bytes:
        out = bytearray(
            struct.pack(
                "<IHHhhBB",
                self.frame_size,
                self.word(),
                self.width,
                self.y_offset,
                self.x_offset,
                self.unk1,
                self.unk2,
            )
        )
        # Large frames repeat one row object many times (millions of runs):
        # each distinct row is encoded once.
        encoded: dict[tuple[int, int], bytes] = {}
        for i, row in enumerate(self.rows):
            bc = len(row) if self.block_counts is None else self.block_counts[i]
            key = (id(row), bc)
            if key not in encoded:
                part = bytearray([bc])
                for run in row:
                    part += struct.pack("<BB", run.offset, run.color_count)
                    if not self.shadow:
                        part += bytes(run.colors)
                encoded[key] = bytes(part)
            out += encoded[key]
        return bytes(out)


def location_field(location: bytes | str, length: int | None = None) -> bytes:
    loc = location.encode() if isinstance(location, str) else bytes(location)
    body = loc + b"\0"
    if length is not None:
        body = (body + b"\0" * length)[:length]
    return struct.pack("<I", len(body)) + body


def oxa_bytes(
    frames: Sequence[Frame] = (),
    *,
    speed: int = 0,
    location: bytes | str = "pal/p.pal",
    location_length: int | None = None,
    background: int | None = None,
    stored_count: int | None = None,
) -> bytes:
    """Animation file bytes. ``background`` None writes no header block; an
    int writes "FAXO", four zero bytes and that flag byte."""
    out = bytearray()
    if background is not None:
        out += MAGIC + b"\0\0\0\0" + bytes([background])
    out += struct.pack("<I", speed)
    out += location_field(location, location_length)
    if stored_count is None:
        stored_count = len(frames) - (1 if background == 1 else 0)
    out += struct.pack("<I", stored_count)
    encoded: dict[int, bytes] = {}  # a frame repeated in the list is encoded once
    for fr in frames:
        if id(fr) not in encoded:
            encoded[id(fr)] = fr.to_bytes()
        out += encoded[id(fr)]
    return bytes(out)


def pal_bytes(
    colors: Sequence[Sequence[int]],
    *,
    model_word: int = 0,
    count: int | None = None,
) -> bytes:
    """Palette file bytes: count, model word, then 4-byte records as given."""
    n = len(colors) if count is None else count
    out = bytearray(struct.pack("<HH", n, model_word & 0xFFFF))
    for c in colors:
        out += bytes(c)
    return bytes(out)


def ramp_palette(n: int = 256) -> list[tuple[int, int, int, int]]:
    """A palette whose every entry is distinct, so a wrong index shows."""
    return [(i, (i * 7) & 0xFF, 255 - i, 0x80 | (i & 0x7F)) for i in range(n)]


def _coloured(width: int, height: int, **kw) -> Frame:
    rows = [[Run(offset=y % 2, colors=[(x + y) & 0xFF for x in range(width - y % 2)])] for y in range(height)]
    return Frame(width=width, rows=rows, **kw)


def small_valid_files() -> dict[str, bytes]:
    """Small whole animation files of every feature, by name; the fuzzers'
    seeds are these and cuts of them."""
    two_by_two = Frame(width=2, rows=[[Run(0, [1, 2])], [Run(1, [3])]], x_offset=-3, y_offset=4)
    multi_run = Frame(
        width=12,
        rows=[
            [Run(1, [5]), Run(2, [6, 7]), Run(0, [8, 9, 10])],
            [],
            [Run(0, []), Run(3, list(range(20)))],  # empty run, run past the right edge
            [Run(250, [1, 2])],  # starts past the edge
        ],
    )
    shadow = Frame(width=4, rows=[[Run(0, count=3)], [Run(1, count=2), Run(0, count=1)]], shadow=True)
    tall_after_shadow = Frame(width=1, height_word=0x0120, rows=[[Run(0, [4])] for _ in range(0x20)])
    return {
        "plain-2x2": oxa_bytes([two_by_two], speed=100),
        "multi-run": oxa_bytes([multi_run, two_by_two], location="a/b.pal", location_length=10),
        "background": oxa_bytes([_coloured(3, 2), two_by_two, _coloured(2, 3)], background=1),
        "header-flag0": oxa_bytes([two_by_two], background=0),
        "header-flag2": oxa_bytes([two_by_two, two_by_two], background=2),
        "shadow-then-plain": oxa_bytes([shadow, tall_after_shadow]),
        "tall-plain": oxa_bytes([Frame(width=1, rows=[[Run(0, [9])] for _ in range(300)])]),
        "carried-bytes": oxa_bytes([Frame(width=1, rows=[[Run(0, [1])]], unk1=7, unk2=9, frame_size=1234)]),
        "no-frames": oxa_bytes([]),
        "empty-location": oxa_bytes([two_by_two], location=""),
        "location-no-zero": oxa_bytes([two_by_two], location="p.pal", location_length=5),
        "location-all-zero": oxa_bytes([two_by_two], location="", location_length=16),
        "zero-size-frames": oxa_bytes([Frame(), Frame(width=5), Frame(width=0, rows=[[], []])]),
        "empty-file": b"",
    }


def frame_fields(frame) -> tuple:
    """Every field of a loaded frame, its rows and runs included, as plain values."""
    rows = [(r.block_count, [(b.offset, b.color_count, b.colors) for b in r.blocks]) for r in frame.pixel_sets]
    return (
        frame.frame_size, frame.height, frame.is_shadow, frame.width,
        frame.y_offset, frame.x_offset, frame.unk1, frame.unk2, rows,
    )


def tree(root: Path) -> dict[str, bytes]:
    """Every file below root with its bytes, to show that a call changed nothing."""
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def child_env(*first: str | os.PathLike) -> dict[str, str]:
    """Use as subprocess.run(..., env=child_env()); paths given go first on PYTHONPATH, all made absolute."""
    env = dict(os.environ)
    paths = [os.path.abspath(p) for p in [*first, *env.get("PYTHONPATH", "").split(os.pathsep)] if p]
    if paths:
        env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


@pytest.fixture
def project(tmp_path: Path):
    """A project root with pal/p.pal (a ramp palette) and a writer for
    animation files inside it; returns (root, write) where write(name, bytes)
    gives the path."""
    (tmp_path / "pal").mkdir()
    (tmp_path / "pal" / "p.pal").write_bytes(pal_bytes(ramp_palette()))

    def write(name: str, data: bytes) -> Path:
        p = tmp_path / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        return p

    return tmp_path, write
