"""GIF sizes of `oxa render --format gif` against `gifsicle -O3`.

    python3 bench/gif_sizes.py                      # generated animations
    python3 bench/gif_sizes.py --real DIR           # and every .oxa under DIR

For each animation: the GIF the plain writer makes (one 256-entry table,
every frame whole: what `oxa` wrote before), that GIF after `gifsicle -O3`,
and the GIF `oxa` writes now; the ratio of the last to the second is the
figure (target: at most 1.2). Every new GIF is checked, frame by frame, as
Pillow composes it: against the palette frames it was made from, and
against the scene's PNG pictures at the alpha threshold (the same unless
the scene has more than 255 colours, which the GIF mapping reduces).
gifsicle is needed here only (Debian's package); the tests never run it.
"""
from __future__ import annotations

import argparse
import io
import shutil
import subprocess
import sys
from pathlib import Path
from typing import List, Optional, Tuple

import numpy as np
from PIL import Image

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE))

from duziv_tools.pictures.registry import Options  # noqa: E402
from duziv_tools.foreign.gif import small_gif  # noqa: E402
from duziv_tools.loading.load import load_pictures  # noqa: E402
from duziv_tools.pictures.render import GIF_TRANSPARENT, gif_frames, scene_pictures  # noqa: E402


def plain_gif(frames: List[Image.Image], duration: int) -> bytes:
    buffer = io.BytesIO()
    frames[0].save(
        buffer, format="GIF", save_all=True, append_images=frames[1:], duration=duration,
        loop=0, disposal=2, transparency=GIF_TRANSPARENT, optimize=False,
    )
    return buffer.getvalue()


def gifsicle(data: bytes) -> bytes:
    return subprocess.run(["gifsicle", "-O3"], input=data, capture_output=True, check=True).stdout


def shows(data: bytes, pictures: List[np.ndarray]) -> bool:
    """True when the GIF's frames, as Pillow composes them, are ``pictures``
    (alpha-0 pixels compared as 0, 0, 0, 0)."""
    with Image.open(io.BytesIO(data)) as gif:
        if getattr(gif, "n_frames", 1) != len(pictures):
            return False
        for i, want in enumerate(pictures):
            gif.seek(i)
            got = np.asarray(gif.convert("RGBA")).copy()
            ref = want.copy()
            got[got[..., 3] == 0] = 0
            ref[ref[..., 3] == 0] = 0
            if not (got == ref).all():
                return False
    return True


def thresholded(picture: Image.Image, threshold: int) -> np.ndarray:
    out = np.asarray(picture).copy()
    out[..., 3] = np.where(out[..., 3] >= threshold, 255, 0)
    return out


def mapped(frame: Image.Image) -> np.ndarray:
    """A palette frame as RGBA, index 255 transparent."""
    index = np.asarray(frame)
    table = np.zeros((256, 4), dtype=np.uint8)
    table[:, :3] = np.frombuffer(bytes(frame.getpalette() or b"")[:768].ljust(768, b"\0"), dtype=np.uint8).reshape(256, 3)
    table[:, 3] = 255
    table[GIF_TRANSPARENT] = 0
    return table[index]


def measure(path: Path) -> Tuple[str, int, int, int, Optional[int], str]:
    options = Options(formats=["gif"])
    load = load_pictures(str(path))
    pictures = scene_pictures(load, options)
    frames = gif_frames(pictures, options.alpha_threshold).frames
    duration = options.duration(load.speed)
    plain = plain_gif(frames, duration)
    small = small_gif(frames, GIF_TRANSPARENT, duration)
    if small is None:  # frames reduced one by one, each with its own table: written plainly
        return path.name, len(pictures), len(plain), len(gifsicle(plain)), None, "-"
    # Exact: the frames the mapping gave (the PNGs themselves at the alpha
    # threshold when the scene has at most 255 colours).
    same = shows(small, [mapped(f) for f in frames])
    as_pngs = shows(small, [thresholded(p, options.alpha_threshold) for p in pictures])
    return path.name, len(pictures), len(plain), len(gifsicle(plain)), len(small), (
        "yes, = PNGs" if same and as_pngs else "yes (colours reduced)" if same else "NO"
    )


def generated(cache: Path) -> List[Path]:
    from generate import Profile, ensure_corpus

    out = []
    for profile in (Profile("small", 64, 64, 32), Profile("walk", 96, 96, 24), Profile("wide", 256, 128, 40)):
        d = ensure_corpus(cache, profile, seed=7, images=False)
        named = d / f"{profile.label}.oxa"
        if not named.exists():
            named.symlink_to("anim.oxa")
        out.append(named)
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--real", type=Path, help="also every .oxa under this folder")
    parser.add_argument("--cache", type=Path, default=HERE / ".cache")
    args = parser.parse_args()
    if shutil.which("gifsicle") is None:
        print("needs gifsicle (apt-get install gifsicle)", file=sys.stderr)
        return 2
    paths = generated(args.cache)
    if args.real:
        paths += sorted(args.real.rglob("*.oxa"))
    print(f"{'animation':<22}{'frames':>7}{'plain':>9}{'-O3':>9}{'oxa':>9}{'oxa/-O3':>9}  exact")
    worst = 0.0
    for path in paths:
        name, count, plain, best, small, ok = measure(path)
        if small is None:
            print(f"{name:<22}{count:>7}{plain:>9}{best:>9}  over 255 colours: reduced per frame, written plainly")
            continue
        worst = max(worst, small / best)
        print(f"{name:<22}{count:>7}{plain:>9}{best:>9}{small:>9}{small / best:>9.2f}  {ok}")
    print(f"largest ratio to gifsicle -O3: {worst:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
