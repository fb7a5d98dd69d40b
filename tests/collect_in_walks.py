"""Collections in the middle of the module's native walks.

Each iteration loads a small animation through an OxaF that sits in an
unreachable cycle while the OxaData stays reachable, then walks down to one
level of the model (frames, rows, runs or palette indices), keeping every list
it gets. The cyclic collector may run inside any getter's allocations and
destroy that OxaF, which empties the frames. Every element of every list must
then either read what the file holds or raise ReferenceError; a list of frames
is complete or empty. At the end, once the collector has taken every OxaF,
each kept view must raise ReferenceError.

    python tests/collect_in_walks.py WALK ITERATIONS [THRESHOLD]

WALK is one of frames, pixel_sets, blocks, colors; THRESHOLD, when given,
goes to gc.set_threshold. Files are written to the current folder. Prints
one JSON line of counts; exits non-zero on the first wrong read.
"""
from __future__ import annotations

import gc
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from conftest import Frame, Run, oxa_bytes, pal_bytes, ramp_palette  # noqa: E402

WALKS = ("frames", "pixel_sets", "blocks", "colors")
BELOW = {"frames": "pixel_sets", "pixel_sets": "blocks", "blocks": "colors"}
# The field that tells the views of one level apart.
KEY = {"frames": "x_offset", "pixel_sets": "block_count", "blocks": "offset"}


def frames() -> list[Frame]:
    """Three frames whose every row, run and index tells them apart."""
    return [
        Frame(width=6, x_offset=i, rows=[[Run(0, [i + 1, 2])], [Run(1, [3]), Run(0, [4, i + 5, 6])]])
        for i in range(3)
    ]


def tree(model: list[Frame]) -> list:
    """What each level must read: per frame its x_offset and rows, per row its
    block count and runs, per run its offset and palette indices."""
    return [
        (fr.x_offset, [(len(row), [(run.offset, list(run.colors)) for run in row]) for row in fr.rows])
        for fr in model
    ]


def main(walk: str, iterations: int, threshold: int | None) -> dict[str, int]:
    import duziv

    Path("pal").mkdir(exist_ok=True)
    Path("pal/p.pal").write_bytes(pal_bytes(ramp_palette()))
    model = frames()
    Path("walk.oxa").write_bytes(oxa_bytes(model))
    want = tree(model)
    if threshold is not None:
        gc.set_threshold(threshold)

    class Doc:
        def __init__(self) -> None:
            self.oxa = duziv.OxaF()
            self.data = self.oxa.load("./walk.oxa")
            self.me = self  # a cycle: only the collector frees the OxaF

    counts = {"walks": 0, "live": 0, "stale": 0, "empty": 0}
    depth = WALKS.index(walk)
    log: list[dict] = []
    kept: list[tuple[str, list]] = []

    # Index loops and no helpers: every object the loop allocates outside the
    # getters stays alive, so the collector's start point moves steadily
    # through the getters' own allocations instead of sticking to a
    # temporary one.
    for i in range(iterations):
        data = Doc().data
        log.append({})
        for _ in range(i % 3):  # shifts the start point by one allocation each time
            log.append({"pad": i})
        got = data.frames
        kept.append(("frames", got))
        counts["walks"] += 1
        if not got:
            counts["empty"] += 1
            continue
        assert len(got) == len(want), len(got)
        for fi in range(len(got)):
            try:
                assert got[fi].x_offset == want[fi][0]
                if depth == 0:
                    counts["live"] += 1
                    continue
                rows = got[fi].pixel_sets
                kept.append(("pixel_sets", rows))
                want_rows = want[fi][1]
                assert len(rows) == len(want_rows), len(rows)
                for ri in range(len(rows)):
                    assert rows[ri].block_count == want_rows[ri][0]
                    if depth == 1:
                        counts["live"] += 1
                        continue
                    blocks = rows[ri].blocks
                    kept.append(("blocks", blocks))
                    want_blocks = want_rows[ri][1]
                    assert len(blocks) == len(want_blocks), len(blocks)
                    for bi in range(len(blocks)):
                        assert blocks[bi].offset == want_blocks[bi][0]
                        if depth == 3:
                            assert blocks[bi].colors == want_blocks[bi][1], blocks[bi].colors
                        counts["live"] += 1
            except ReferenceError:
                counts["stale"] += 1

    del data, got
    gc.collect()
    for level, views in kept:
        for view in views:
            try:
                getattr(view, KEY[level])
            except ReferenceError:
                continue
            raise AssertionError(f"a view of {level} outlived its collected OxaF")
    return counts


if __name__ == "__main__":
    walk, iterations = sys.argv[1], int(sys.argv[2])
    if walk not in WALKS:
        sys.exit(f"WALK must be one of {', '.join(WALKS)}")
    threshold = int(sys.argv[3]) if len(sys.argv) > 3 else None
    print(json.dumps(main(walk, iterations, threshold)))
