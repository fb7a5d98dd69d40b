"""Rendered frames to pictures: PNG per frame, the scene as an animated GIF,
APNG or WebP, and sprite sheets with a JSON atlas.

The scene: every frame placed by its offsets on one canvas that covers all
frame rectangles. With a background frame, the first frame lies under every
other one; shadow frames are drawn onto that backdrop at ``shadow_alpha``;
each remaining frame is one frame of the scene. Needs Pillow and numpy.
"""
from __future__ import annotations

import json
import math
import os
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence

import duziv
from PIL import Image

from duziv_tools.animation import Failure, Loaded

if TYPE_CHECKING:
    import numpy as np

GIF_TRANSPARENT = 255  # GIF palette index for pixels with alpha below 128
# Offsets reach +-32767, so frames far apart make a vast canvas; a scene held
# in memory is kept to this many RGBA bytes.
SCENE_BYTES = 1 << 30


@dataclass
class Options:
    """How to render; one set per ``oxa render`` or ``oxa batch`` run."""

    formats: Sequence[str] = ("png",)
    canvas: bool = False  # PNG frames placed on the scene
    shadow_alpha: int = 128
    ms: Optional[int] = None  # frame duration; default 100
    ms_per_speed: Optional[float] = None  # or the stored speed times this
    palette: str = ""  # io_pal: a palette file instead of the stored one

    def duration(self, speed: int) -> int:
        if self.ms_per_speed is None:
            return 100 if self.ms is None else self.ms
        ms = round(speed * self.ms_per_speed)
        if ms <= 0:
            raise Failure(f"speed {speed} times --ms-per-speed {self.ms_per_speed:g} is no duration; give --ms")
        return ms


def frame_image(frame: duziv.OxaFrameBufferObject) -> Image.Image:
    return Image.frombytes("RGBA", (frame.width, frame.height), frame.pixels)


def frame_array(frame: duziv.OxaFrameBufferObject) -> np.ndarray:
    """A read-only (height, width, 4) view of one copy of the frame's pixels."""
    import numpy as np

    return np.frombuffer(frame.pixels, dtype=np.uint8).reshape(frame.height, frame.width, 4)


@dataclass
class Scene:
    left: int
    top: int
    width: int
    height: int
    backdrop: Optional[int]  # index of the background frame
    shadows: List[int] = field(default_factory=list)
    order: List[int] = field(default_factory=list)  # the frames shown in turn

    def place(self, frame: duziv.OxaFrameBufferObject) -> tuple[int, int]:
        return frame.offset_x - self.left, frame.offset_y - self.top


def scene_of(loaded: Loaded) -> Scene:
    frames = loaded.frames
    shown = [f for f in frames if f.width and f.height]
    if not shown:
        raise Failure("every frame is empty; there is no scene to draw")
    left = min(f.offset_x for f in shown)
    top = min(f.offset_y for f in shown)
    right = max(f.offset_x + f.width for f in shown)
    bottom = max(f.offset_y + f.height for f in shown)
    backdrop = 0 if loaded.data.has_background and len(frames) > 1 else None
    model = loaded.data.frames
    rest = [i for i in range(len(frames)) if i != backdrop]
    shadows = [i for i in rest if model[i].is_shadow]
    order = [i for i in rest if not model[i].is_shadow]
    width, height = right - left, bottom - top
    if 4 * width * height * (len(order) + 1) > SCENE_BYTES:
        raise Failure(f"the scene of {width}x{height} pixels, {len(order)} frames, is too large to draw; render the frames alone")
    return Scene(left, top, width, height, backdrop, shadows, order)


def _draw(target: Image.Image, scene: Scene, frame: duziv.OxaFrameBufferObject, alpha: int = 255) -> None:
    if not frame.width or not frame.height:
        return
    image = frame_image(frame)
    if alpha != 255:
        image.putalpha(image.getchannel("A").point([a * alpha // 255 for a in range(256)]))
    target.alpha_composite(image, scene.place(frame))


def backdrop_image(loaded: Loaded, scene: Scene, shadow_alpha: int) -> Image.Image:
    """The background frame with the shadows on it, canvas-sized."""
    base = Image.new("RGBA", (scene.width, scene.height), (0, 0, 0, 0))
    if scene.backdrop is not None:
        _draw(base, scene, loaded.frames[scene.backdrop])
    for index in scene.shadows:
        _draw(base, scene, loaded.frames[index], shadow_alpha)
    return base


def compose(loaded: Loaded, shadow_alpha: int = 128) -> list[Image.Image]:
    """The scene's frames as canvas-sized RGBA images. When nothing is left
    to show in turn (only a background, or only shadows), the backdrop is the
    one frame."""
    scene = scene_of(loaded)
    base = backdrop_image(loaded, scene, shadow_alpha)
    images = []
    for index in scene.order:
        image = base.copy()
        _draw(image, scene, loaded.frames[index])
        images.append(image)
    return images or [base]


def gif_frames(images: Sequence[Image.Image]) -> tuple[list[Image.Image], int]:
    """Palette images sharing one exact palette when the opaque pixels use at
    most 255 colours, else Pillow's reduction; and the colour count."""
    # numpy is imported where it is used: a batch of PNGs never needs it.
    import numpy as np

    pixels = [np.frombuffer(im.tobytes(), dtype=np.uint8).reshape(-1, 4) for im in images]
    keys = [(p[:, 0].astype(np.uint32) << 16) | (p[:, 1].astype(np.uint32) << 8) | p[:, 2] for p in pixels]
    opaque = [p[:, 3] >= 128 for p in pixels]
    colors = np.unique(np.concatenate([k[o] for k, o in zip(keys, opaque)]))
    if len(colors) > GIF_TRANSPARENT:
        return [im.convert("RGB").quantize(255) for im in images], len(colors)
    palette = bytearray(3 * 256)
    for i, c in enumerate(colors.tolist()):
        palette[3 * i : 3 * i + 3] = bytes(((c >> 16) & 255, (c >> 8) & 255, c & 255))
    out = []
    for image, k, o in zip(images, keys, opaque):
        index = np.where(o, np.searchsorted(colors, k), GIF_TRANSPARENT).astype(np.uint8)
        gif = Image.frombytes("P", image.size, index.tobytes())
        gif.putpalette(bytes(palette))
        out.append(gif)
    return out, len(colors)


def write_atomic(path: Path, write: Callable[[str], object]) -> None:
    """Write through a temporary name in the same folder and rename it, so a
    file under the final name is always complete."""
    tmp = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    try:
        write(os.fspath(tmp))
        os.replace(tmp, path)
    except BaseException as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(e, OSError) and e.errno is not None:
            # Name the file the user asked for, not the temporary one.
            raise OSError(e.errno, e.strerror, os.fspath(path)) from None
        raise


def outputs(stem: str, fmt: str) -> list[str]:
    """The names a format writes whose presence shows the work is done: the
    one file, or for PNG frames the first frame, which is renamed last."""
    return {
        "png": [f"{stem}_000.png"],
        "gif": [f"{stem}.gif"],
        "apng": [f"{stem}.apng"],
        "webp": [f"{stem}.webp"],
        "sheet": [f"{stem}.sheet.png", f"{stem}.sheet.json"],
    }[fmt]


def _png_writer(image: Image.Image) -> Callable[[str], None]:
    return lambda tmp: image.save(tmp, format="PNG")


def write_pngs(loaded: Loaded, out: Path, stem: str, options: Options) -> list[Path]:
    """PNG per frame at its own size, or with ``canvas`` per scene frame on
    the scene; frames of width or height 0 have no picture and are left out."""
    if options.canvas:
        images: List[Optional[Image.Image]] = list(compose(loaded, options.shadow_alpha))
    else:
        images = [frame_image(f) if f.width and f.height else None for f in loaded.frames]
    named = [(out / f"{stem}_{i:03d}.png", im) for i, im in enumerate(images) if im is not None]
    # The first is renamed last: its presence tells --resume that all are there.
    for path, image in named[1:] + named[:1]:
        write_atomic(path, _png_writer(image))
    return [path for path, _ in named]


def write_animated(loaded: Loaded, out: Path, stem: str, fmt: str, options: Options) -> list[Path]:
    duration = options.duration(loaded.data.info.speed)
    images = compose(loaded, options.shadow_alpha)
    path = out / outputs(stem, fmt)[0]
    if fmt == "gif":
        frames, colors = gif_frames(images)
        if colors > GIF_TRANSPARENT:
            print(f"oxa: {loaded.path}: {colors} colours; the GIF holds 255, so Pillow reduces them", file=sys.stderr)

        def save(tmp: str) -> None:
            frames[0].save(
                tmp, format="GIF", save_all=True, append_images=frames[1:], duration=duration,
                loop=0, disposal=2, transparency=GIF_TRANSPARENT, optimize=False,
            )
    elif fmt == "apng":

        def save(tmp: str) -> None:
            images[0].save(
                tmp, format="PNG", save_all=True, append_images=images[1:], duration=duration,
                loop=0, disposal=0, blend=0,
            )
    else:

        def save(tmp: str) -> None:
            images[0].save(
                tmp, format="WEBP", save_all=True, append_images=images[1:], duration=duration,
                loop=0, lossless=True, quality=100, exact=True,
            )
    write_atomic(path, save)
    return [path]


def sheet_layout(frames: Sequence[duziv.OxaFrameBufferObject]) -> tuple[int, int, list[tuple[int, int]]]:
    """Shelf packing: about as many frames per shelf as there are shelves,
    left to right; returns the sheet size and each frame's top-left corner."""
    count = len(frames)
    per_row = max(1, math.isqrt(count - 1) + 1 if count else 1)
    places: list[tuple[int, int]] = []
    width = y = 0
    for start in range(0, count, per_row):
        shelf = frames[start : start + per_row]
        x = 0
        for f in shelf:
            places.append((x, y) if f.width and f.height else (0, 0))
            x += f.width
        width = max(width, x)
        y += max((f.height for f in shelf), default=0)
    return max(width, 1), max(y, 1), places


def write_sheet(loaded: Loaded, out: Path, stem: str, options: Options) -> list[Path]:
    """One PNG holding every frame at its own size, and a JSON atlas with each
    frame's rectangle in the sheet and its offsets."""
    frames = loaded.frames
    width, height, places = sheet_layout(frames)
    sheet = Image.new("RGBA", (width, height), (0, 0, 0, 0))
    model = loaded.data.frames
    atlas: Dict[str, Any] = {
        "image": f"{stem}.sheet.png",
        "size": {"w": width, "h": height},
        "speed": loaded.data.info.speed,
        "has_background": bool(loaded.data.has_background),
        "frames": [],
    }
    for index, (frame, (x, y)) in enumerate(zip(frames, places)):
        if frame.width and frame.height:
            sheet.paste(frame_image(frame), (x, y))
        atlas["frames"].append({
            "index": index,
            "x": x, "y": y, "w": frame.width, "h": frame.height,
            "offset_x": frame.offset_x, "offset_y": frame.offset_y,
            "shadow": bool(model[index].is_shadow),
            "background": bool(loaded.data.has_background) and index == 0,
        })
    png, meta = (out / name for name in outputs(stem, "sheet"))
    write_atomic(png, lambda tmp: sheet.save(tmp, format="PNG"))
    text = json.dumps(atlas, indent=1) + "\n"
    write_atomic(meta, lambda tmp: Path(tmp).write_text(text, encoding="utf-8"))
    return [png, meta]


def render(loaded: Loaded, out: Path, stem: str, options: Options) -> list[Path]:
    """Every format of ``options`` for one loaded animation; returns the files written."""
    written: list[Path] = []
    for fmt in options.formats:
        if fmt == "png":
            written += write_pngs(loaded, out, stem, options)
        elif fmt == "sheet":
            written += write_sheet(loaded, out, stem, options)
        else:
            written += write_animated(loaded, out, stem, fmt, options)
    return written
