"""Benchmark of `oxa render --format gif`: the colour mapping looked up once
per run of equal pixels against the plain mapping (a sort for the distinct colours, a binary search
per pixel), A/B in one process.

    python3 bench/gif.py                      # 256x256, 200 frames, 5 rounds
    python3 bench/gif.py --side 128 --frames 50 --rounds 3

Both contenders run the whole GIF output of `oxa render` (load, scene,
colour mapping, GIF encoding, the write) on the same generated sprite
animation, in interleaved rounds (the order alternates), and the medians are
compared. Before timing, the two GIFs are checked to be byte-identical.
"""
from __future__ import annotations

import argparse
import os
import statistics
import struct
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Dict, List, Sequence

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))

import generate as gen  # noqa: E402


def plain_mapping(images: Sequence["object"], threshold: int = 128) -> "object":
    """The mapping as it was: np.unique over every opaque pixel's colour,
    np.searchsorted per pixel. The same bytes; only the way differs."""
    import numpy as np
    from PIL import Image

    from duziv_tools.pictures.render import GIF_TRANSPARENT, GifMapping

    pixels = [np.frombuffer(im.tobytes(), dtype=np.uint8).reshape(-1, 4) for im in images]  # type: ignore[attr-defined]
    keys = [(p[:, 0].astype(np.uint32) << 16) | (p[:, 1].astype(np.uint32) << 8) | p[:, 2] for p in pixels]
    opaque = [p[:, 3] >= threshold for p in pixels]
    semi = sum(int(np.count_nonzero((p[:, 3] > 0) & (p[:, 3] < 255))) for p in pixels)
    colors = np.unique(np.concatenate([k[o] for k, o in zip(keys, opaque)]))
    assert len(colors) <= GIF_TRANSPARENT, "the plain mapping is for scenes of at most 255 colours"
    palette = bytearray(3 * 256)
    for i, c in enumerate(colors.tolist()):
        palette[3 * i : 3 * i + 3] = bytes(((c >> 16) & 255, (c >> 8) & 255, c & 255))
    out = []
    for image, k, o in zip(images, keys, opaque):
        index = np.where(o, np.searchsorted(colors, k), GIF_TRANSPARENT).astype(np.uint8)
        gif = Image.frombytes("P", image.size, index.tobytes())  # type: ignore[attr-defined]
        gif.putpalette(bytes(palette))
        out.append(gif)
    return GifMapping(out, len(colors), 0, semi)


def make_animation(folder: Path, side: int, frames: int) -> Path:
    (folder / "pal").mkdir(parents=True, exist_ok=True)
    # The generator's colours, all opaque (its glass colours too), so the
    # scene holds at most 255 colours and both mappings are exact.
    records = [gen.palette_records()[0]] + [(r, g, b, 255) for r, g, b, _ in gen.palette_records()[1:]]
    (folder / gen.LOCATION).write_bytes(struct.pack("<HH", len(records), 0) + b"".join(bytes(c) for c in records))
    path = folder / "anim.oxa"
    model = gen.build_frames(gen.Profile("gif", side, side, frames), seed=7)
    path.write_bytes(gen.encode_animation(model))
    return path


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--side", type=int, default=256, help="frame width and height (default: 256)")
    parser.add_argument("--frames", type=int, default=200, help="frames, background included (default: 200)")
    parser.add_argument("--rounds", type=int, default=5, help="timed rounds (default: 5)")
    args = parser.parse_args()

    import duziv_tools.pictures.render as render
    from duziv_tools.pictures.registry import Options
    from duziv_tools.loading.load import load_pictures

    table_mapping = render.gif_frames
    contenders: Dict[str, Callable[..., object]] = {"plain mapping": plain_mapping, "run lookup": table_mapping}
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        path = make_animation(root, args.side, args.frames)
        # Shadows drawn opaque: blended shadows would make more than 255 colours.
        options = Options(formats=["gif"], shadow_alpha=255)

        def once(name: str) -> float:
            render.gif_frames = contenders[name]  # type: ignore[assignment]
            out = root / name.replace(" ", "-")
            out.mkdir(exist_ok=True)
            start = time.perf_counter()
            load = load_pictures(os.fspath(path))
            render.write_gif(load, out, "anim", options)
            return time.perf_counter() - start

        print(f"{args.frames} frames of {args.side}x{args.side}; python {sys.version.split()[0]}")
        for name in contenders:
            once(name)
        first, second = ((root / n.replace(" ", "-") / "anim.gif").read_bytes() for n in contenders)
        assert first == second, "the two mappings wrote different GIFs"
        print(f"both GIFs are the same {len(first)} bytes")
        times: Dict[str, List[float]] = {n: [] for n in contenders}
        names = list(contenders)
        for r in range(args.rounds):
            for name in names if r % 2 == 0 else names[::-1]:
                times[name].append(once(name))
            print(f"round {r + 1}: " + ", ".join(f"{n} {times[n][-1]:.2f} s" for n in names), flush=True)
        render.gif_frames = table_mapping
    median = {n: statistics.median(v) for n, v in times.items()}
    print()
    for n in names:
        print(f"{n:<15}{median[n]:>8.2f} s (median of {args.rounds})")
    print(f"render --format gif: {median['plain mapping'] / median['run lookup']:.2f}x as fast with the run lookup (target: at least 2x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
