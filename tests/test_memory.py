"""Kilobyte files that declare gigabytes: each command run as users run it, in
a child process whose address space is capped a little above the default
--max-memory, must finish or refuse in one line, never be killed."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import Frame, Run, child_env, oxa_bytes, pal_bytes, ramp_palette

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
from pictures import growing_gif, png  # noqa: E402  (the memory bench measures the same pictures)

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

# The default budget and what the interpreter, numpy and Pillow map beside it.
ADDRESS_SPACE = int(1.2 * (1 << 30))
ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
ROOT = Path(__file__).resolve().parent.parent

CHILD = """
import resource, sys
if sys.argv[1] != "0":
    resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[1]), int(sys.argv[1])))
from duziv_tools.cli import main
sys.exit(main(sys.argv[2:]))
"""


def oxa(folder: Path, *args: str) -> subprocess.CompletedProcess:
    # AddressSanitizer reserves far more address space than the cap allows.
    limit = "0" if ASAN else str(ADDRESS_SPACE)
    return subprocess.run(
        [sys.executable, "-c", CHILD, limit, *args], cwd=folder, capture_output=True, text=True,
        env=child_env(ROOT), timeout=600,
    )


@pytest.fixture(scope="module")
def files(tmp_path_factory: pytest.TempPathFactory) -> Path:
    root = tmp_path_factory.mktemp("memory")
    (root / "pal").mkdir()
    (root / "pal" / "p.pal").write_bytes(pal_bytes(ramp_palette()))
    (root / "grow.gif").write_bytes(growing_gif(9000))
    (root / "grow_small.gif").write_bytes(growing_gif(3000))
    # 512 x 512 pixels, every one a colour of its own.
    (root / "distinct.png").write_bytes(png(512, 512, lambda y: b"".join(
        bytes((x & 255, ((y * 512 + x) >> 8) & 255, (y * 512 + x) >> 16, 255)) for x in range(512))))
    # 7999 x 7999, under the default --max-pixels: one colour and a sprite.
    plain = bytes((0, 0, 0, 255)) * 7999
    sprite = bytes((0, 0, 0, 255)) * 100 + bytes((200, 0, 0, 255)) * 100 + bytes((0, 0, 0, 255)) * 7799
    (root / "large.png").write_bytes(png(7999, 7999, lambda y: sprite if 100 <= y < 200 else plain))

    def one(x: int, y: int) -> Frame:
        return Frame(width=1, rows=[[Run(0, [1])]], x_offset=x, y_offset=y)

    def empty(side: int) -> Frame:
        return Frame(width=side, rows=[[] for _ in range(side)])

    (root / "apart.oxa").write_bytes(oxa_bytes([one(0, 0), one(9400, 9400)]))
    (root / "empty8k.oxa").write_bytes(oxa_bytes([empty(8000)]))
    (root / "empty12k.oxa").write_bytes(oxa_bytes([empty(12000)]))
    (root / "gallery").mkdir()
    (root / "gallery" / "pal").mkdir()
    (root / "gallery" / "pal" / "p.pal").write_bytes(pal_bytes(ramp_palette()))
    (root / "gallery" / "apart.oxa").write_bytes(oxa_bytes([one(0, 0), one(9400, 9400)]))
    (root / "gallery" / "small.oxa").write_bytes(oxa_bytes([one(0, 0), one(3, 2)]))
    return root


@pytest.mark.parametrize(
    "args, line",
    [
        (["import", "grow.gif", "-o", "out/g.oxa", "--palette", "pal/p.pal", "--nearest", "--max-pixels", "1000000"],
         "oxa: grow.gif: a frame grows the canvas above --max-pixels 1000000"),
        (["palette", "from", "grow.gif", "-o", "out/g.pal"],
         "oxa: grow.gif: a frame grows the canvas above --max-pixels 64000000"),
        (["render", "apart.oxa", "-o", "out", "--format", "gif"], "oxa: apart.oxa: needs about 1686 MiB, above --max-memory 1G"),
        (["render", "apart.oxa", "-o", "out", "--format", "apng"], "oxa: apart.oxa: needs about 1855 MiB, above --max-memory 1G"),
        (["render", "apart.oxa", "-o", "out", "--format", "webp"], "oxa: apart.oxa: needs about 3035 MiB, above --max-memory 1G"),
        # Every format at once is refused before the first is written.
        (["render", "apart.oxa", "-o", "out", "--format", "png,gif,webp"], "oxa: apart.oxa: needs about 3035 MiB, above --max-memory 1G"),
        (["render", "empty12k.oxa", "-o", "out"], "oxa: empty12k.oxa: needs about 1099 MiB, above --max-memory 1G"),
        (["render", "empty8k.oxa", "-o", "out", "--max-memory", "100M"], "oxa: empty8k.oxa: needs about 489 MiB, above --max-memory 100M"),
        (["preview", "apart.oxa", "-o", "out/p.html", "--max-memory", "1000M"],
         "oxa: apart.oxa: needs about 1012 MiB, above --max-memory 1000M"),
    ],
    ids=["gif-seek-import", "gif-seek-palette", "apart-gif", "apart-apng", "apart-webp", "apart-all", "render-12k",
         "budget-given", "preview"],
)
def test_refused_in_one_line_with_nothing_written(files: Path, args, line: str) -> None:
    proc = oxa(files, *args)
    assert (proc.returncode, proc.stderr.splitlines()) == (1, [line])
    assert not (files / "out").exists() or not any((files / "out").rglob("*.*"))


@pytest.mark.parametrize(
    "args",
    [
        ["import", "distinct.png", "-o", "made/auto.oxa", "--palette", "auto"],
        ["import", "distinct.png", "-o", "made/near.oxa", "--palette", "pal/p.pal", "--nearest"],
        ["import", "large.png", "-o", "made/large.oxa", "--palette", "pal/p.pal", "--nearest"],
        ["import", "grow_small.gif", "-o", "made/grow.oxa", "--palette", "pal/p.pal", "--nearest"],
        ["render", "apart.oxa", "-o", "made", "--format", "png"],
        ["preview", "apart.oxa", "-o", "made/apart.html"],
        ["info", "empty12k.oxa"],
    ],
    ids=["distinct-auto", "distinct-nearest", "large-still", "gif-growing-within-cap", "apart-png", "apart-preview", "info-12k"],
)
def test_completes_within_the_budget(files: Path, args) -> None:
    proc = oxa(files, *args)
    assert proc.returncode == 0, proc.stderr


def test_large_import_keeps_its_pixels(files: Path) -> None:
    """The 7999 x 7999 import, loaded back: the sprite where it was."""
    import duziv

    proc = oxa(files, "import", "large.png", "-o", "back/large.oxa", "--palette", "auto")
    assert proc.returncode == 0, proc.stderr
    loaded = duziv.OxaF()
    data = loaded.load(os.fsencode(files / "back" / "large.oxa"))
    frame = data.frames[0]
    assert (frame.width, frame.height) == (7999, 7999)
    row = frame.pixel_sets[150].blocks
    colors = data.palette.colors()
    painted = [(b.offset, b.color_count, {(colors[i].r, colors[i].g) for i in b.colors}) for b in row]
    # 100 black, 100 red, the rest black, in runs of 255 pixels.
    assert [n for _, n, _ in painted] == [255] * 31 + [94]
    assert [c for _, _, c in painted][:2] == [{(0, 0), (200, 0)}, {(0, 0)}]


def test_info_renders_nothing(files: Path) -> None:
    """``info`` reads the records of a 12000 x 12000 frame; an address space
    far below its 550 MiB of pixels is room enough."""
    limit = str(300 << 20)
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, "0" if ASAN else limit, "info", "empty12k.oxa"], cwd=files,
        capture_output=True, text=True, env=child_env(ROOT), timeout=600,
    )
    assert proc.returncode == 0, proc.stderr
    assert "12000x12000 at (0, 0)" in proc.stdout


def test_preview_folder_refuses_one_file_and_shows_the_others(files: Path) -> None:
    proc = oxa(files, "preview", "gallery", "-o", "shown/index.html")
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [f"oxa: {os.path.join('gallery', 'apart.oxa')}: needs about 1686 MiB, above --max-memory 1G"]
    assert "1 animations" in proc.stdout


PLUGIN = """
import resource, sys, warnings
if sys.argv[1] != "0":
    resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[1]), int(sys.argv[1])))
from PIL import Image
import duziv_tools.pillow
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    im = Image.open(sys.argv[2])
print(im.size, [str(w.message) for w in seen])
im.load()
print(im.getpixel((0, 0)))
"""


def test_plugin_warns_of_what_it_holds_and_loads_within_the_cap(files: Path) -> None:
    proc = subprocess.run(
        [sys.executable, "-c", PLUGIN, "0" if ASAN else str(ADDRESS_SPACE), "empty8k.oxa"], cwd=files,
        capture_output=True, text=True, env=child_env(ROOT), timeout=600,
    )
    assert proc.returncode == 0, proc.stderr
    size, loaded = proc.stdout.splitlines()
    # The frame (64M pixels) is under the limit; with the canvas it is not.
    assert size.startswith("(8000, 8000) ['the stored frames and the canvas hold 128000000 pixels, more than the limit")
    assert loaded == "(0, 0, 0, 0)"


def test_batch_refuses_one_file_and_converts_the_others(files: Path) -> None:
    proc = oxa(files, "batch", "gallery", "-o", "converted", "--format", "gif")
    assert proc.returncode == 1
    # Two workers share the budget: neither may hold more than half of it.
    assert [line for line in proc.stderr.splitlines() if line.startswith("oxa:") and ": warning:" not in line] == [
        f"oxa: {os.path.join('gallery', 'apart.oxa')}: needs about 1686 MiB, above --max-memory 1G, "
        "512 MiB for each of 2 jobs"
    ]
    assert sorted(p.name for p in (files / "converted").rglob("*.gif")) == ["small.gif"]


@pytest.mark.parametrize("seed", range(4))
def test_array_plans_encode_as_row_lists_do(seed: int) -> None:
    """Frames planned as index arrays give the bytes of the same rows given
    as lists: gaps and stretches at and around 255, 510 and a row's ends."""
    import random

    from duziv_tools.encode import FramePlan, encode_frame

    rng = random.Random(seed)
    for _ in range(300):
        width = rng.choice([1, 2, 254, 255, 256, 509, 510, 511, 800])
        painted = rng.random()
        grid = np.array(
            [[rng.randrange(256) if rng.random() < painted else -1 for _ in range(width)] for _ in range(3)],
            dtype=np.int16,
        )
        if rng.random() < 0.4:
            grid[:, rng.randrange(width) :] = -1
        shadow = rng.random() < 0.3
        rows = [[None if v < 0 else v for v in row] for row in grid.tolist()]
        outcomes = []
        for plan in (FramePlan(rows, shadow=shadow), FramePlan(grid, shadow=shadow)):
            try:
                outcomes.append(encode_frame(plan))
            except ValueError as e:
                outcomes.append(str(e))
        assert outcomes[0] == outcomes[1], (width, shadow)
