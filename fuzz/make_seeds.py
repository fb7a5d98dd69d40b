"""Writes the seed corpus of the fuzz targets: small valid animation and palette
files of every feature, and cuts of them that end inside each kind of record.

    python3 fuzz/make_seeds.py OUT      # writes OUT/oxa/* and OUT/pal/*

The files are the tests' own small files, built with struct, never with the module.
"""
from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from conftest import pal_bytes, ramp_palette, small_valid_files  # noqa: E402


def animation_seeds() -> dict[str, bytes]:
    seeds = small_valid_files()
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
