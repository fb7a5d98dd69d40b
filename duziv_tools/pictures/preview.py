"""A self-contained HTML page that plays an animation (``oxa preview``).

Frames are embedded as PNG data; the page's content policy forbids loading
anything else, so it works offline and shows exactly the module's pixels.
"""
from __future__ import annotations

import base64
import html
import io
import json
import os
import re
from pathlib import Path
from typing import Any, Dict, List

from PIL import Image

from duziv_tools.disk.writing import write_atomic
from duziv_tools.disk.paths import shown
from duziv_tools.pictures.registry import Options
from duziv_tools.loading.load import Load
from duziv_tools.loading.budget import charge
from duziv_tools.pictures.render import backdrop_image, frame_image, scene_memory, stored_durations
from duziv_tools.pictures.canvas import Scene, scene_box, scene_of


def png_data(image: Image.Image) -> str:
    buffer = io.BytesIO()
    image.save(buffer, format="PNG")
    return "data:image/png;base64," + base64.b64encode(buffer.getvalue()).decode("ascii")


def page_data(load: Load, options: Options) -> Dict[str, Any]:
    """Everything the page's script draws from."""
    scene = scene_of(load)
    # The canvas the render would use: --canvas-size, the notes', or the frames' box.
    left, top, right, bottom = scene_box(load, options)
    scene = Scene(left, top, right - left, bottom - top, scene.backdrop, scene.shadows, scene.order)
    # Every frame's picture is made and let go in turn; the backdrop is kept.
    charge(scene_memory(load, scene.width * scene.height, 0))
    colors = [list(c) for c in load.colors]
    frames: List[Dict[str, Any]] = []
    for frame, buffer in zip(load.frames, load.buffers):
        stored = load.rows(frame.index)
        frames.append({
            "index": frame.index,
            "w": buffer.width, "h": buffer.height,
            "x": buffer.offset_x - scene.left, "y": buffer.offset_y - scene.top,
            "offset_x": buffer.offset_x, "offset_y": buffer.offset_y,
            "kind": frame.kind,
            "rows": len(stored),
            "runs": sum(len(row) for row in stored),
            "size_field": frame.frame_size,
            "png": None if frame.empty else png_data(frame_image(buffer)),
        })
    return {
        "name": shown(os.path.basename(load.path)),
        "speed": load.speed,
        "ms": options.duration(load.speed),
        # Each scene frame's own duration, from the notes; null: every frame lasts "ms".
        "durations": (
            stored_durations(load, options, scene.order)
            if options.ms is None and load.notes is not None and load.notes.durations_ms is not None else None
        ),
        "location": shown(load.palette.location),
        "scene": {"w": scene.width, "h": scene.height, "left": scene.left, "top": scene.top},
        "backdrop": png_data(backdrop_image(load, scene, options.shadow_alpha)),
        "order": scene.order,
        "frames": frames,
        "palette": colors,
        # Entries past the file's own count are the load's fill, not colours of the art.
        "stored": min(len(colors), load.palette.stored_colors or len(colors)),
    }


# Inside <script> the parser looks for "</script" and "<!--" before any
# script runs, so no "<" may reach it; ">" and "&" go too, and the two line
# separators that older script engines end a string at.
_SCRIPT_SAFE = {ord("<"): "\\u003c", ord(">"): "\\u003e", ord("&"): "\\u0026", 0x2028: "\\u2028", 0x2029: "\\u2029"}


def script_json(value: Any) -> str:
    """``value`` as JSON that can sit inside a <script> element as it is."""
    return json.dumps(value, separators=(",", ":")).translate(_SCRIPT_SAFE)


# Every page oxa writes starts so: it loads nothing from anywhere (pictures
# come as data), and shows transparency on a checkerboard (class "checks").
HEAD = r"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<title>@TITLE@</title>
<style>
  body { margin: 0; font: 13px/1.4 system-ui, sans-serif; color: #222; background: #fff; }
  header h1 { font-size: 14px; margin: 0; }
  .checks { background-color: #ddd;
            background-image: linear-gradient(45deg, #bbb 25%, transparent 25%, transparent 75%, #bbb 75%),
                              linear-gradient(45deg, #bbb 25%, transparent 25%, transparent 75%, #bbb 75%);
            background-size: 16px 16px; background-position: 0 0, 8px 8px; }@STYLE@</style>
</head>
"""


def html_page(style: str, body: str, values: Dict[str, str]) -> str:
    """A whole page: the shared head with the page's own ``style``, then
    ``body``; each @NAME@ in either is replaced by values[NAME] (TITLE
    included), in one pass, so a value holding "@DATA@" stays as it is."""
    fill = {"STYLE": style, **values}
    return re.sub(r"@([A-Z]+)@", lambda m: fill.get(m.group(1), m.group(0)), HEAD + body)


def page(load: Load, options: Options) -> str:
    data = script_json(page_data(load, options))
    title = html.escape(shown(os.path.basename(load.path)))
    return html_page(STYLE, BODY, {"TITLE": title, "DATA": data})


def write_preview(load: Load, out: Path, options: Options) -> None:
    text = page(load, options)
    write_atomic(out, lambda f: f.write(text.encode("utf-8")))


STYLE = r"""
  header { padding: 6px 10px; border-bottom: 1px solid #ccc; display: flex; flex-wrap: wrap; gap: 6px 14px; align-items: center; }
  button { font: inherit; min-width: 2.4em; }
  #stage { padding: 10px; }
  #view { display: block; }
  main { display: flex; flex-wrap: wrap; gap: 16px; padding: 0 10px 10px; align-items: flex-start; }
  table { border-collapse: collapse; }
  th, td { padding: 1px 8px; text-align: right; border-bottom: 1px solid #eee; }
  th { background: #f4f4f4; }
  tr.frame { cursor: pointer; }
  tr.current td { background: #ffe9a8; }
  tr.backdrop td { color: #777; }
  #swatches { display: grid; grid-template-columns: repeat(16, 18px); gap: 1px; }
  #swatches div { width: 18px; height: 18px; outline: 1px solid #0002; }
  #swatches div.padding { background-image: linear-gradient(45deg, transparent 45%, #e33 45%, #e33 55%, transparent 55%) !important; opacity: .45; }
"""

BODY = r"""<body>
<header>
  <h1 id="title"></h1>
  <span>
    <button id="prev" title="previous frame (left arrow)">&#9664;</button>
    <button id="play" title="play or pause (space)">pause</button>
    <button id="next" title="next frame (right arrow)">&#9654;</button>
  </span>
  <label>zoom <input id="zoom" type="range" min="1" max="16" step="1"> <span id="zoomText"></span></label>
  <label>ms per frame <input id="ms" type="number" min="1" max="10000" step="1" style="width:5em"></label>
  <label>speed <select id="rate">
    <option value="0.25">0.25&times;</option><option value="0.5">0.5&times;</option>
    <option value="1" selected>1&times;</option><option value="2">2&times;</option><option value="4">4&times;</option>
  </select></label>
  <span id="status"></span>
</header>
<div id="stage"><canvas id="view" class="checks"></canvas></div>
<main>
  <section><h2>Frames</h2><table id="frames"><thead><tr>
    <th>#</th><th>kind</th><th>size</th><th>offset</th><th>rows</th><th>runs</th><th>size field</th>
  </tr></thead><tbody></tbody></table></section>
  <section><h2>Palette</h2><div id="swatches"></div><p id="paletteInfo"></p></section>
</main>
<script id="data" type="application/json">@DATA@</script>
<script>
"use strict";
const D = JSON.parse(document.getElementById("data").textContent);
const $ = (id) => document.getElementById(id);
const canvas = $("view"), ctx = canvas.getContext("2d");
const images = {};
let backdrop = null, step = 0, playing = true, timer = null;
let zoom = Math.max(1, Math.min(8, Math.floor(480 / Math.max(D.scene.w, D.scene.h, 1))));
let ms = D.ms;
let own = D.durations !== null;  // each frame's duration from the notes, until a duration is chosen

for (const part of location.hash.replace(/^#/, "").split("&")) {
  const [key, value] = part.split("=");
  if (key === "paused") playing = false;
  if (key === "frame") step = Math.max(0, Math.min(D.order.length - 1, parseInt(value, 10) || 0));
  if (key === "zoom") zoom = Math.max(1, Math.min(16, parseInt(value, 10) || 1));
  if (key === "ms") { ms = Math.max(1, parseInt(value, 10) || D.ms); own = false; }
}

function loadImage(src) {
  return new Promise((resolve) => { const im = new Image(); im.onload = () => resolve(im); im.src = src; });
}

function current() { return D.order.length ? D.frames[D.order[step]] : null; }

function draw() {
  canvas.width = D.scene.w * zoom;
  canvas.height = D.scene.h * zoom;
  ctx.imageSmoothingEnabled = false;
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.drawImage(backdrop, 0, 0, D.scene.w * zoom, D.scene.h * zoom);
  const f = current();
  if (f && images[f.index]) ctx.drawImage(images[f.index], f.x * zoom, f.y * zoom, f.w * zoom, f.h * zoom);
  $("zoom").value = zoom;
  $("zoomText").textContent = zoom + "\u00d7";
  $("play").textContent = playing ? "pause" : "play";
  // Counted from 0, as the address and the frame table count them.
  $("status").textContent = f ? `scene frame ${step} of 0\u2013${D.order.length - 1} (file frame ${f.index})` : "backdrop only";
  $("status").dataset.step = String(step);
  remember();
  for (const row of document.querySelectorAll("#frames tbody tr")) {
    row.classList.toggle("current", f !== null && Number(row.dataset.index) === f.index);
  }
}

// The address follows what is shown, so reloading or sharing it opens the same view.
function remember() {
  const hash = `#frame=${step}&zoom=${zoom}` + (ms !== D.ms ? `&ms=${ms}` : "") + (playing ? "" : "&paused");
  if (location.hash === hash) return;
  try { history.replaceState(null, "", hash); } catch (e) { location.replace(hash); }
}

function schedule() {
  clearTimeout(timer);
  if (!playing || D.order.length < 2) return;
  timer = setTimeout(() => {
    step = (step + 1) % D.order.length;
    $("status").dataset.ticks = String(Number($("status").dataset.ticks || 0) + 1);
    draw();
    schedule();
  }, (own ? D.durations[step] : ms) / Number($("rate").value));
}

function go(delta) { playing = false; step = (step + delta + D.order.length) % Math.max(1, D.order.length); draw(); schedule(); }

function build() {
  $("title").textContent = `${D.name}: ${D.frames.length} frames, speed ${D.speed}, palette ${JSON.stringify(D.location)}`;
  document.title = D.name;
  const body = $("frames").querySelector("tbody");
  for (const f of D.frames) {
    const tr = document.createElement("tr");
    tr.dataset.index = f.index;
    tr.className = f.kind === "frame" ? "frame" : "backdrop";
    for (const text of [f.index, f.kind, `${f.w}\u00d7${f.h}`, `${f.offset_x}, ${f.offset_y}`, f.rows, f.runs, f.size_field]) {
      const td = document.createElement("td"); td.textContent = text; tr.appendChild(td);
    }
    if (f.kind === "frame") tr.addEventListener("click", () => { playing = false; step = D.order.indexOf(f.index); draw(); schedule(); });
    body.appendChild(tr);
  }
  const sw = $("swatches");
  D.palette.forEach(([r, g, b, a], i) => {
    const div = document.createElement("div");
    div.style.background = `rgba(${r}, ${g}, ${b}, ${a / 255})`;
    div.title = `${i}: ${r}, ${g}, ${b}, ${a}`;
    if (i >= D.stored) { div.className = "padding"; div.title += " (padding: not in the palette file)"; }
    sw.appendChild(div);
  });
  const padding = D.palette.length - D.stored;
  $("paletteInfo").textContent = padding > 0
    ? `${D.stored} colours in the palette file; the load pads it with ${padding} opaque black entries (crossed out). Hover a swatch for its index and RGBA`
    : `${D.palette.length} colours; hover a swatch for its index and RGBA`;
  $("ms").value = ms;
  $("prev").onclick = () => go(-1);
  $("next").onclick = () => go(1);
  $("play").onclick = () => { playing = !playing; draw(); schedule(); };
  $("zoom").oninput = (e) => { zoom = Number(e.target.value); draw(); };
  $("ms").onchange = (e) => { ms = Math.max(1, Number(e.target.value) || D.ms); own = false; remember(); schedule(); };
  $("rate").onchange = () => schedule();
  document.addEventListener("keydown", (e) => {
    if (e.target.tagName === "INPUT" || e.target.tagName === "SELECT") return;
    if (e.key === " ") { e.preventDefault(); $("play").click(); }
    if (e.key === "ArrowLeft") go(-1);
    if (e.key === "ArrowRight") go(1);
  });
}

build();
Promise.all([
  loadImage(D.backdrop).then((im) => { backdrop = im; }),
  ...D.frames.filter((f) => f.png).map((f) => loadImage(f.png).then((im) => { images[f.index] = im; })),
]).then(() => { draw(); schedule(); document.body.dataset.ready = "1"; });
</script>
</body>
</html>
"""
