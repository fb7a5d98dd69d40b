"""Writes the seed corpus of the fuzz targets: small valid animation and palette
files of every feature, and cuts of them that end inside each kind of record.

    python3 fuzz/make_seeds.py OUT      # writes OUT/oxa/* and OUT/pal/*

The files are built with the tests' struct builders, never with the module.
"""
from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from conftest import Frame, Run, oxa_bytes, pal_bytes, ramp_palette  # noqa: E402


def _coloured(width: int, height: int, **kw) -> Frame:
    rows = [[Run(offset=y % 2, colors=[(x + y) & 0xFF for x in range(width - y % 2)])] for y in range(height)]
    return Frame(width=width, rows=rows, **kw)


def animation_seeds() -> dict[str, bytes]:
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
    seeds = {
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
    # Cuts of the richest files: inside the header block, the speed, the
    # location, the count, a frame header, a row and a run's colours.
    for name in ("background", "multi-run", "shadow-then-plain"):
        data = seeds[name]
        for cut in sorted({3, 10, 15, 22, 26, 31, 40, len(data) // 2, len(data) - 1}):
            if cut < len(data):
                seeds[f"{name}-cut{cut}"] = data[:cut]
    return seeds


def palette_seeds() -> dict[str, bytes]:
    ramp = ramp_palette()
    return {
        "count1": pal_bytes(ramp[:1]),
        "count16-model1": pal_bytes(ramp[:16], model_word=1),
        "count256": pal_bytes(ramp),
        "count257": pal_bytes(ramp + [(1, 2, 3, 4)]),
        "count0": pal_bytes([]),
        "short-records": pal_bytes(ramp[:3], count=10),
        "trailing-bytes": pal_bytes(ramp[:2]) + b"\xAA" * 9,
        "odd-tail": pal_bytes(ramp[:4]) + b"\x01\x02\x03",
        "one-byte": b"\x05",
        "three-bytes": b"\x02\x00\xFF",
        "empty-file": b"",
    }


def write(out: Path) -> int:
    n = 0
    for sub, seeds in (("oxa", animation_seeds()), ("pal", palette_seeds())):
        folder = out / sub
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)
            n += 1
    return n


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    print(f"wrote {write(Path(sys.argv[1]))} seed files under {sys.argv[1]}")
