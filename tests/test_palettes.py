"""Palettes built from pictures, and palettes in other programs' formats."""
from __future__ import annotations

import pytest

np = pytest.importorskip("numpy")

from duziv_tools.colors.quantise import build_palette  # noqa: E402


def picture(*rows):
    return np.array(rows, dtype=np.uint8)


A, B, C, D = (10, 20, 30, 255), (40, 50, 60, 128), (70, 80, 90, 255), (1, 2, 3, 1)
CLEAR = (99, 99, 99, 0)


@pytest.mark.parametrize(
    "images, want",
    [
        ([picture([C, A], [A, B])], [C, A, B]),
        # alpha-0 pixels take no entry, whatever their colour
        ([picture([CLEAR, B]), picture([A, CLEAR], [C, B])], [B, A, C]),
        # a later picture's first pixel after an earlier picture's last
        ([picture([B]), picture([A, D]), picture([B, C])], [B, A, D, C]),
        ([picture([CLEAR])], []),
        ([], []),
    ],
    ids=["one picture", "clear pixels", "across pictures", "nothing visible", "no pictures"],
)
def test_distinct_colours_in_first_appearance_order(images, want):
    built = build_palette(images)
    assert built.colors == want
    assert (built.moved_pixels, built.max_distance) == (0, 0.0)


@pytest.mark.parametrize("seed", range(6))
def test_colours_of_pictures_with_runs_are_each_pixels(seed):
    """Rows of runs of a few colours, some clear: the colours, in first
    appearance order, and the visible pixels are those of every pixel taken
    one by one."""
    rng = np.random.default_rng(seed)
    colours = rng.integers(0, 256, size=(12, 4), dtype=np.uint8)
    colours[:3, 3] = 0
    images = []
    for _ in range(int(rng.integers(1, 5))):
        h, w = (int(v) for v in rng.integers(1, 40, size=2))
        runs = np.repeat(rng.integers(0, len(colours), size=h * w), rng.integers(1, 9, size=h * w))[: h * w]
        images.append(colours[runs].reshape(h, w, 4))
    seen, visible = [], 0
    for image in images:
        for pixel in map(tuple, image.reshape(-1, 4).tolist()):
            if pixel[3]:
                visible += 1
                if pixel not in seen:
                    seen.append(pixel)
    built = build_palette(images)
    assert built.colors == seen
    assert built.visible_pixels == visible


def test_quantising_keeps_alpha_and_reports_what_moved():
    """300 greys at alpha 255, each pixel once, and one colour at alpha 40
    covering half the picture: 256 entries cannot hold them all; the
    translucent colour stays exact and the report matches an independent
    nearest-entry mapping."""
    greys = [(g % 256, g // 2, 255 - g % 256, 255) for g in range(300)]
    half = [(200, 10, 10, 40)] * 300
    image = np.array([greys, half], dtype=np.uint8)
    built = build_palette([image], 256)
    pal = np.array(built.colors, dtype=np.int64)
    assert len(pal) <= 256 and (pal[:, 3] >= 1).all()
    assert (200, 10, 10, 40) in built.colors
    pixels = image.reshape(-1, 4).astype(np.int64)
    dist = ((pixels[:, None, :] - pal[None, :, :]) ** 2).sum(axis=2).min(axis=1)
    assert built.moved_pixels == int((dist > 0).sum()) > 0
    assert built.max_distance == pytest.approx(float(np.sqrt(dist.max())))
    assert built.max_distance < 16


def test_a_smaller_limit_quantises_and_orders_entries_by_first_use():
    image = picture([A, A, C], [B, B, B])
    built = build_palette([image], 2)
    # C, the lightest, joins its nearest, A, whose colour stays exact
    assert built.colors == [A, B]
    assert built.moved_pixels == 1 and built.max_distance == pytest.approx(60 * 3 ** 0.5)


@pytest.mark.parametrize("limit", [0, 257])
def test_limit_is_one_to_256(limit):
    with pytest.raises(ValueError):
        build_palette([picture([A])], limit)
