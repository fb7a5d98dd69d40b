"""A gallery of every animation under a folder (``oxa preview DIR``): one
page of thumbnails that play, each opening its own player page.

The thumbnails are animated PNGs embedded as data, so the browser plays
them itself, with no script per thumbnail; the player pages sit in a folder
beside the gallery. Like the player, the gallery loads nothing from anywhere.
"""
from __future__ import annotations

import base64
import html
import io
import os
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional, Tuple
from urllib.parse import quote

from PIL import Image

from duziv_tools.disk.writing import write_atomic
from duziv_tools.disk.paths import is_regular, shown
from duziv_tools.pictures.registry import Options
from duziv_tools.loading.load import load_pictures
from duziv_tools.failure import Failure
from duziv_tools.pictures.preview import html_page, write_preview
from duziv_tools.pictures.render import compose

THUMB = 128  # the largest side of a thumbnail, in pixels


@dataclass
class Gallery:
    shown: int = 0
    failed: List[Tuple[str, str]] = field(default_factory=list)  # (path, reason)
    pages: Path = Path()


def animations(folder: Path, skipped: Optional[List[Tuple[str, str]]] = None) -> List[Path]:
    """Every regular ``.oxa`` file under ``folder``, in name order (links to
    folders are not followed, so a loop cannot trap the walk). Folders the
    walk cannot read and ``.oxa`` entries that are not regular files (a FIFO,
    a link loop) go into ``skipped`` with the reason, as ``batch`` reports them."""
    found: List[Path] = []
    left: List[Tuple[str, str]] = []

    def cannot_read(error: OSError) -> None:
        where = error.filename if error.filename is not None else os.fspath(folder)
        left.append((os.fsdecode(where), f"cannot read the folder: {error.strerror or error}"))

    for root, dirs, files in os.walk(folder, onerror=cannot_read):
        dirs.sort()
        for name in sorted(files):
            path = Path(root) / name
            if not name.lower().endswith(".oxa"):
                continue
            why = is_regular(path)
            if why is None:
                found.append(path)
            else:
                left.append((os.fspath(path), why))
    if skipped is not None:
        skipped.extend(left)
    return found


def thumbnail(images: List[Image.Image], ms: int) -> str:
    """The scene as an animated PNG data address, shrunk (by whole steps,
    nearest neighbour) to fit THUMB pixels."""
    width, height = images[0].size
    step = max(1, -(-max(width, height) // THUMB))
    if step > 1:
        size = (max(1, width // step), max(1, height // step))
        images = [im.resize(size, Image.Resampling.NEAREST) for im in images]
    buffer = io.BytesIO()
    if len(images) == 1:
        images[0].save(buffer, format="PNG")
    else:
        images[0].save(
            buffer, format="PNG", save_all=True, append_images=images[1:], duration=ms, loop=0,
            disposal=0, blend=0, compress_level=6,
        )
    return "data:image/png;base64," + base64.b64encode(buffer.getvalue()).decode("ascii")


def _page_name(number: int, relative: str) -> str:
    stem = re.sub(r"[^A-Za-z0-9._-]+", "_", relative.rsplit(".", 1)[0])[-60:]
    return f"{number:04d}-{stem}.html"


def write_gallery(folder: Path, out: Path, options: Options) -> Gallery:
    """The gallery page ``out`` and, in the folder ``NAME_players`` beside it,
    one player page per animation; an animation that cannot be shown is
    listed with its reason and the others go on."""
    pages = out.with_name(out.stem + "_players")
    pages.mkdir(parents=True, exist_ok=True)
    result = Gallery(pages=pages)
    cards: List[str] = []
    for path in animations(folder, result.failed):
        relative = os.path.relpath(path, folder)
        try:
            load = load_pictures(path, options.palette, echo=False)
            images = compose(load, options.shadow_alpha)
            thumb = thumbnail(images, options.duration(load.speed))
            page = pages / _page_name(len(cards), relative)
            write_preview(load, page, options)
        except Failure as e:
            result.failed.append((os.fspath(path), str(e)))
            continue
        name = shown(relative)
        # A link is an address: '#', '?', '%' and bytes that are not UTF-8 in
        # the gallery's own name must reach the file, not start a fragment.
        href = f"{quote(os.fsencode(pages.name))}/{quote(os.fsencode(page.name))}#frame=0&zoom=4"
        count = len(images)
        cards.append(
            f'<a class="card" href="{html.escape(href)}" data-name="{html.escape(name.lower())}">'
            f'<span class="box checks"><img src="{thumb}" alt="" width="{min(THUMB, images[0].width)}"></span>'
            f'<span class="name">{html.escape(name)}</span>'
            f'<span class="count">{count} frame{"" if count == 1 else "s"}</span></a>'
        )
    result.shown = len(cards)
    failures = "".join(
        f"<li>{html.escape(shown(os.path.relpath(p, folder)))}: {html.escape(shown(reason))}</li>"
        for p, reason in result.failed
    )
    text = html_page(STYLE, BODY, {
        "TITLE": html.escape(shown(os.fspath(folder))),
        "COUNT": str(len(cards)),
        "FAILED": f"<h2>Not shown</h2><ul>{failures}</ul>" if failures else "",
        "CARDS": "\n".join(cards),
    })
    write_atomic(out, lambda f: f.write(text.encode("utf-8")))
    return result


STYLE = r"""
  header { position: sticky; top: 0; background: #fff; padding: 6px 10px; border-bottom: 1px solid #ccc; display: flex; gap: 14px; align-items: center; }
  #grid { display: flex; flex-wrap: wrap; gap: 10px; padding: 10px; }
  .card { display: flex; flex-direction: column; width: 140px; text-decoration: none; color: inherit; border: 1px solid #ddd; padding: 5px; }
  .card:hover { border-color: #888; }
  .box { display: flex; width: 128px; height: 128px; align-items: center; justify-content: center; }
  .box img { max-width: 128px; max-height: 128px; image-rendering: pixelated; }
  .name { overflow-wrap: anywhere; font-weight: 600; }
  .count { color: #666; }
  .card.hidden { display: none; }
"""

BODY = r"""<body>
<header>
  <h1>@TITLE@</h1>
  <input id="filter" type="search" placeholder="filter by name" autofocus>
  <span id="shown">@COUNT@ animations</span>
</header>
<div id="grid">
@CARDS@
</div>
@FAILED@
<script>
"use strict";
const cards = Array.from(document.querySelectorAll(".card"));
const filter = document.getElementById("filter");
function apply() {
  const words = filter.value.toLowerCase().split(/\s+/).filter(Boolean);
  let n = 0;
  for (const card of cards) {
    const hit = words.every((w) => card.dataset.name.includes(w));
    card.classList.toggle("hidden", !hit);
    if (hit) n += 1;
  }
  document.getElementById("shown").textContent = `${n} of ${cards.length} animations`;
  history.replaceState(null, "", filter.value ? "#filter=" + encodeURIComponent(filter.value) : location.pathname);
}
filter.addEventListener("input", apply);
const start = new URLSearchParams(location.hash.slice(1)).get("filter");
if (start) { filter.value = start; apply(); }
// When every thumbnail in view is decoded and a frame has been drawn: the
// page's load time, kept for whoever measures it.
const inView = cards.filter((c) => { const r = c.getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight; });
Promise.all(inView.map((c) => c.querySelector("img").decode().catch(() => null))).then(() =>
  requestAnimationFrame(() => requestAnimationFrame(() => {
    document.body.dataset.painted = String(Math.round(performance.now()));
  })));
</script>
</body>
</html>
"""
