"""Replays fuzz inputs through the Python module: the same round trips as the
fuzz targets, seen from Python.

    python3 fuzz/replay.py DIR...   # each DIR holds oxa/ and/or pal/ inputs

An animation input loads with a palette, renders, saves and loads again, and
the second load must equal the first in every field saving keeps; it may
instead be refused with MemoryError. A palette input loads, saves and loads
again to the same colours. Prints one line per input; a failed check raises.
"""
from __future__ import annotations

import struct
import sys
import tempfile
from pathlib import Path

import duziv

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from conftest import frame_fields  # noqa: E402

MAGIC_AS_SPEED = struct.unpack("<I", b"FAXO")[0]
PALETTE = struct.pack("<HH", 200, 0) + b"".join(
    bytes((i, (i * 7) & 0xFF, 255 - i, 0x80 | i)) for i in range(200)
)


def all_frames(data) -> list:
    return [frame_fields(f) for f in data.frames]


def rendered(oxa) -> list:
    return [(b.width, b.height, b.offset_x, b.offset_y, b.channels, b.pixels) for b in oxa.get_frame_buffer()]


def replay_animation(path: Path, work: Path) -> str:
    palette = work / "in.pal"
    palette.write_bytes(PALETTE)
    first = duziv.OxaF()
    try:
        result = first.load(str(path), 0, str(palette))
    except MemoryError:
        return "refused"
    data = first.data()
    assert (result is None) == (len(data.frames) == 0), "load returns the data exactly when there are frames"
    assert data.info.frame_count == len(data.frames)
    speed, background = data.info.speed, data.has_background
    frames = all_frames(data)
    pixels = rendered(first)
    assert len(pixels) == len(frames)

    (work / "pal").mkdir(exist_ok=True)
    saved = work / "a.oxa"
    first.save(str(saved), str(work), str(work / "pal" / "out.pal"))
    # Saving resets the two carried bytes, in memory too.
    expected = [(*f[:6], 0, 1, f[8]) for f in frames]
    assert all_frames(data) == expected, "data after save"
    # Only a background byte of exactly 1 writes the header block.
    header = saved.read_bytes()[:9] == b"FAXO\0\0\0\0\x01"
    assert background or not header
    if not header and speed == MAGIC_AS_SPEED:
        # The file then starts with bytes that read as the header block.
        return "saved; its speed spells the magic, so no reload to compare"

    second = duziv.OxaF()
    reloaded = second.load(str(saved))
    again = second.data()
    assert (reloaded is None) == (result is None)
    assert again.info.speed == speed
    assert again.info.frame_count == len(frames)
    assert again.has_background == header
    assert all_frames(again) == expected, "reload"
    assert rendered(second) == pixels, "rendering of the reload"
    return f"{len(frames)} frames round-tripped"


def replay_palette(path: Path, work: Path) -> str:
    first = duziv.PalF()
    status = first.load(str(path))
    assert status in (1, -2), status
    if status != 1:
        assert first.colors() == []
        return "refused"
    colors = [(c.r, c.g, c.b, c.a) for c in first.colors()]
    assert len(colors) == 256
    saved = work / "out.pal"
    first.save(str(saved))
    second = duziv.PalF()
    assert second.load(str(saved)) == 1
    assert [(c.r, c.g, c.b, c.a) for c in second.colors()] == colors
    return "round-tripped"


def replay(folders: list[Path]) -> int:
    n = 0
    for folder in folders:
        for kind, run in (("oxa", replay_animation), ("pal", replay_palette)):
            for path in sorted((folder / kind).glob("*")) if (folder / kind).is_dir() else []:
                with tempfile.TemporaryDirectory() as tmp:
                    print(f"{path}: {run(path, Path(tmp))}", flush=True)
                n += 1
    return n


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    print(f"replayed {replay([Path(a) for a in sys.argv[1:]])} inputs")
