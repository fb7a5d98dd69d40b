"""The ``Animation`` differential, bounded: random animation files opened as
``Animation`` and by the module give the same pixels, and ``Animation.save``
writes the bytes ``OxaF.save`` writes (the long run is
``fuzz/animation_differential.py``)."""
from __future__ import annotations

import random
import sys
from pathlib import Path

import pytest

from conftest import Frame, Run, oxa_bytes, pal_bytes, ramp_palette

pytest.importorskip("numpy")
pytest.importorskip("PIL.Image")

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "fuzz"))
import animation_differential as differential  # noqa: E402


@pytest.mark.parametrize("block", range(4), ids=lambda n: f"block{n}")
def test_random_animations_match_the_module(block: int, tmp_path: Path) -> None:
    wrong = []
    for number in range(block * 40, block * 40 + 40):
        rng = random.Random(f"test-{number}")
        anim, pal = differential.random_case(rng, bg_shadow=number % 10 == 0)
        found = differential.check(tmp_path / str(number), anim, pal, quiet=False)
        wrong += [f"{number}: {line}" for line in found or []]
    assert wrong == []


def test_background_frame_stored_as_shadow(tmp_path: Path) -> None:
    """Background flag 1 and the first frame's shadow bit: the module draws
    it as shadow (opaque black); ``Animation`` agrees in ``rgba``, ``scene``
    and the plugin's ``stored_frames``, and its save keeps the bit, so frame
    1 survives the reload."""
    from duziv_tools.loading.animation import Animation

    frames = [
        Frame(width=2, shadow=True, rows=[[Run(0, [5, 6])], [Run(1, [7])]]),
        Frame(width=1, rows=[[Run(0, [1])]], x_offset=1),
    ]
    anim_bytes = oxa_bytes(frames, background=1)
    assert differential.check(tmp_path / "case", anim_bytes, pal_bytes(ramp_palette()), quiet=False) == []
    anim = Animation.open(tmp_path / "case" / "a.oxa")
    black, clear = [0, 0, 0, 255], [0, 0, 0, 0]
    assert anim.frames[0].kind == "background"
    assert anim.frames[0].rgba().tolist() == [[black, black], [clear, black]]
    assert anim.scene()[0][0, 0].tolist() == black
    anim.save(tmp_path / "again.oxa")
    again = Animation.open(tmp_path / "again.oxa")
    assert [(f.kind, f.width, f.height) for f in again.frames] == [("background", 2, 2), ("frame", 1, 1)]
    assert (tmp_path / "again.oxa").read_bytes()[:9] == b"FAXO\0\0\0\0\x01"
