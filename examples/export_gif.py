#!/usr/bin/env python3
"""Export an animation as an animated GIF.

All frames are placed on one canvas by their offsets: the canvas covers every
frame's rectangle (x_offset, y_offset, width, height), and its top-left corner
is the smallest offset. When the animation has a background frame, the first
frame is drawn beneath every other frame, and shadow frames are drawn over it
half-transparent (see --shadow-alpha); every remaining frame becomes one GIF
frame. Without a background frame, every frame becomes one GIF frame.

Colours are kept exactly when the composed frames use at most 255 colours
(one GIF palette entry is kept for transparency); otherwise Pillow reduces them.

Needs Pillow and numpy (pip install ".[examples]").
"""
from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass
from pathlib import Path

import duziv
import numpy as np
from PIL import Image

from render_frames import frame_image, load

TRANSPARENT = 255  # GIF palette index for pixels with alpha below 128


@dataclass
class Canvas:
    left: int
    top: int
    width: int
    height: int

    def place(self, frame: duziv.OxaFrameBufferObject) -> tuple[int, int]:
        return frame.offset_x - self.left, frame.offset_y - self.top


def canvas_for(frames: list[duziv.OxaFrameBufferObject]) -> Canvas:
    shown = [f for f in frames if f.width and f.height]
    if not shown:
        raise SystemExit("every frame is empty; nothing to export")
    left = min(f.offset_x for f in shown)
    top = min(f.offset_y for f in shown)
    right = max(f.offset_x + f.width for f in shown)
    bottom = max(f.offset_y + f.height for f in shown)
    return Canvas(left, top, right - left, bottom - top)


def compose(oxa: duziv.OxaF, data: duziv.OxaData, shadow_alpha: int = 128) -> list[Image.Image]:
    """The GIF's frames as RGBA images of the canvas size."""
    frames = oxa.get_frame_buffer()
    canvas = canvas_for(frames)
    layers = list(enumerate(frames))
    base = Image.new("RGBA", (canvas.width, canvas.height), (0, 0, 0, 0))
    if data.has_background and len(frames) > 1:
        _, backdrop = layers.pop(0)
        _draw(base, canvas, backdrop)
        shadows = [(i, f) for i, f in layers if data.frames[i].is_shadow]
        layers = [(i, f) for i, f in layers if not data.frames[i].is_shadow]
        for _, shadow in shadows:
            _draw(base, canvas, shadow, shadow_alpha)
    images = []
    for _, frame in layers:
        image = base.copy()
        _draw(image, canvas, frame)
        images.append(image)
    return images


def _draw(target: Image.Image, canvas: Canvas, frame: duziv.OxaFrameBufferObject, alpha: int = 255) -> None:
    if not frame.width or not frame.height:
        return
    image = frame_image(frame)
    if alpha != 255:
        image.putalpha(image.getchannel("A").point([a * alpha // 255 for a in range(256)]))
    target.alpha_composite(image, canvas.place(frame))


def to_gif_frames(images: list[Image.Image]) -> list[Image.Image]:
    """Palette images sharing one exact palette, or Pillow's reduction."""
    pixels = [np.frombuffer(im.tobytes(), dtype=np.uint8).reshape(-1, 4) for im in images]
    keys = [(p[:, 0].astype(np.uint32) << 16) | (p[:, 1].astype(np.uint32) << 8) | p[:, 2] for p in pixels]
    opaque = [p[:, 3] >= 128 for p in pixels]
    colors = np.unique(np.concatenate([k[o] for k, o in zip(keys, opaque)]))
    if len(colors) > TRANSPARENT:
        print(f"{len(colors)} colours; reducing to 255 for the GIF", file=sys.stderr)
        return [im.convert("RGB").quantize(255) for im in images]
    palette = bytearray(3 * 256)
    for i, c in enumerate(colors.tolist()):
        palette[3 * i : 3 * i + 3] = bytes(((c >> 16) & 255, (c >> 8) & 255, c & 255))
    out = []
    for image, k, o in zip(images, keys, opaque):
        index = np.where(o, np.searchsorted(colors, k), TRANSPARENT).astype(np.uint8)
        gif = Image.frombytes("P", image.size, index.tobytes())
        gif.putpalette(bytes(palette))
        out.append(gif)
    return out


def export_gif(animation: Path, out: Path, palette: str = "", duration: int = 100, shadow_alpha: int = 128) -> int:
    """Write the GIF; returns its number of frames."""
    oxa, data = load(animation, palette)
    frames = to_gif_frames(compose(oxa, data, shadow_alpha))
    out.parent.mkdir(parents=True, exist_ok=True)
    frames[0].save(
        out,
        save_all=True,
        append_images=frames[1:],
        duration=duration,
        loop=0,
        disposal=2,
        transparency=TRANSPARENT,
        optimize=False,
    )
    return len(frames)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("animation", type=Path, help="animation file to export")
    parser.add_argument("--out", type=Path, default=Path("animation.gif"), help="GIF file to write")
    parser.add_argument("--palette", default="", help="palette file to use instead of the one the animation names")
    parser.add_argument("--duration", type=int, default=100, help="milliseconds per GIF frame (default: 100)")
    parser.add_argument(
        "--shadow-alpha", type=int, default=128, choices=range(256), metavar="0..255",
        help="opacity of shadow frames over the background (default: 128)",
    )
    args = parser.parse_args(argv)
    count = export_gif(args.animation, args.out, args.palette, args.duration, args.shadow_alpha)
    print(f"wrote {args.out} ({count} frames)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
