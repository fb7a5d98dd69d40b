"""Rendered frames to pictures: PNG per frame, the scene as an animated GIF,
APNG or WebP, and sprite sheets with a JSON atlas.

The scene: every frame placed by its offsets on one canvas that covers all
frame rectangles. With a background frame, the first frame lies under every
other one; shadow frames are drawn onto that backdrop at ``shadow_alpha``;
each remaining frame is one frame of the scene. Needs Pillow and numpy.
"""
from __future__ import annotations

import io
import json
import math
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, BinaryIO, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union, cast

import duziv
from PIL import Image

from duziv_tools.loading.budget import LOADED, RGBA, charge
from duziv_tools.disk.writing import write_atomic, written_together
from duziv_tools.disk.paths import shown
from duziv_tools.pictures.canvas import Scene, picked, scene_box, scene_of
from duziv_tools.pictures.registry import FORMATS, Options
from duziv_tools.defaults import ALPHA_THRESHOLD, SHADOW_ALPHA
from duziv_tools.loading.load import Load, Rendered, scene_frames
from duziv_tools.failure import Failure

if TYPE_CHECKING:
    import numpy as np

GIF_TRANSPARENT = 255  # GIF palette index for pixels below the alpha threshold
# Offsets reach +-32767, so frames far apart make a vast canvas: what a scene
# holds is charged to the memory budget before it is drawn.

__all__ = ["Options", "render", "compose", "frame_image", "frame_array", "scene_of"]


def frame_image(frame: Union[duziv.OxaFrameBufferObject, Rendered]) -> Image.Image:
    # Over the load's own bytes, not a copy of them.
    return Image.frombuffer("RGBA", (frame.width, frame.height), frame.pixels, "raw", "RGBA", 0, 1)  # type: ignore[arg-type]


def frame_array(frame: Union[duziv.OxaFrameBufferObject, Rendered]) -> np.ndarray:
    """A read-only (height, width, 4) view of one copy of the frame's pixels."""
    import numpy as np

    return np.frombuffer(frame.pixels, dtype=np.uint8).reshape(frame.height, frame.width, 4)




def backdrop_image(load: Load, scene: Scene, shadow_alpha: int) -> Image.Image:
    """The background frame with the shadows on it, canvas-sized."""
    return DrawnScene(load, shadow_alpha, scene.box).backdrop_image()


def compose(load: Load, shadow_alpha: int = SHADOW_ALPHA) -> List[Image.Image]:
    """The scene's frames as canvas-sized RGBA images. When nothing is left
    to show in turn (only a background, or only shadows), the backdrop is the
    one frame."""
    scene = scene_of(load)
    charge(scene_memory(load, scene.width * scene.height, max(1, len(scene.order))))
    drawn = DrawnScene(load, shadow_alpha, scene.box)
    return [drawn.frame(i) for i in range(drawn.count)]


def scene_memory(load: Load, canvas: int, pictures: int, per_pixel: int = RGBA) -> int:
    """Bytes a scene drawn from ``load`` holds at once: the load's frames
    (the module's, and the copies the pictures are drawn from), the backdrop and two
    working canvases of ``canvas`` pixels, and ``pictures`` kept pictures of
    ``per_pixel`` bytes a pixel."""
    return LOADED * load.layout.pixels + 3 * RGBA * canvas + pictures * per_pixel * canvas


class DrawnScene:
    """A load's scene as the native library draws it, one frame at a time,
    on the canvas ``box`` (left, top, right, bottom)."""

    def __init__(self, load: Load, shadow_alpha: int, box: Tuple[int, int, int, int]) -> None:
        left, top, right, bottom = box
        if right <= left or bottom <= top:
            raise Failure(f"the canvas {box} holds no pixels")
        self._door = load.door
        self.shadow_alpha = shadow_alpha
        self.box = box
        self.size = (right - left, bottom - top)

    @property
    def count(self) -> int:
        """Scene frames: one per frame shown in turn, or the backdrop alone."""
        return int(self._door.scene_count)

    def shown(self, index: int) -> Optional[int]:
        """The frame that scene frame ``index`` shows over the backdrop (None
        when the backdrop is the only frame)."""
        return self._door.scene_shown(index)

    def _drawn(self, index: int, shown: bool) -> Image.Image:
        width, height = self.size
        pixels = bytearray(width * height * RGBA)
        canvas = memoryview(pixels).cast("B", (height, width, RGBA))
        self._door.draw_scene(canvas, index, self.box[0], self.box[1], self.shadow_alpha, shown)
        return Image.frombuffer("RGBA", self.size, pixels, "raw", "RGBA", 0, 1)

    def backdrop_image(self) -> Image.Image:
        """The background frame with the shadows on it."""
        return self._drawn(0, False)

    def frame(self, index: int) -> Image.Image:
        return self._drawn(index, True)


def finished(image: Image.Image, options: Options) -> Image.Image:
    """A picture as written: over the --bg colour, enlarged --scale times."""
    if options.bg is not None:
        under = Image.new("RGBA", image.size, options.bg)
        under.alpha_composite(image)
        image = under
    if options.scale != 1:
        image = image.resize((image.width * options.scale, image.height * options.scale), Image.Resampling.NEAREST)
    return image


def stored_durations(load: Load, options: Options, indices: Sequence[Optional[int]]) -> List[int]:
    """Milliseconds each of the stored frames ``indices`` is shown (None:
    the backdrop alone): --ms, else the notes' durations, else the file's
    one duration."""
    base = options.duration(load.speed)
    notes = load.notes
    if options.ms is not None or notes is None or notes.durations_ms is None:
        return [base] * len(indices)
    return [(notes.duration(i) if i is not None else None) or base for i in indices]


def scene_durations(load: Load, options: Options) -> List[int]:
    """Milliseconds each scene frame --frames picks is shown."""
    backdrop, shadows, order = scene_frames(load.frames)
    count = max(1, len(order))
    alone: Optional[int] = backdrop if backdrop is not None else shadows[0] if shadows else None
    shown: List[Optional[int]] = [order[i] if order else alone for i in picked(options.frames, count, "scene frames")]
    return stored_durations(load, options, shown)


def timing_source(load: Load, options: Options) -> str:
    """Where a render's frame durations come from, in words."""
    if options.ms is not None:
        return f"--ms {options.ms}"
    if load.notes is not None and load.notes.durations_ms is not None:
        return "the notes' durations"
    if options.ms_per_speed is not None and load.speed:
        return f"speed {load.speed} x --ms-per-speed {options.ms_per_speed:g}"
    return f"the default {options.duration(load.speed)} ms"


def loop_count(load: Load) -> int:
    """How often an animated picture plays: the notes' loop, else for ever."""
    if load.notes is not None and load.notes.loop is not None:
        return int(load.notes.loop)
    return 0


def scene_pictures(load: Load, options: Options) -> List[Image.Image]:
    """The scene frames --frames picks, on the canvas, finished."""
    return list(each_scene_picture(load, options))


def each_scene_picture(load: Load, options: Options) -> Iterator[Image.Image]:
    """``scene_pictures`` one at a time, for writers that need only one."""
    layered = DrawnScene(load, options.shadow_alpha, scene_box(load, options))
    for i in picked(options.frames, layered.count, "scene frames"):
        yield finished(layered.frame(i), options)


def scene_count(load: Load, options: Options) -> int:
    """How many scene frames --frames picks."""
    _, _, order = scene_frames(load.frames)
    return len(picked(options.frames, max(1, len(order)), "scene frames"))


def _canvas_pixels(load: Load, options: Options) -> int:
    left, top, right, bottom = scene_box(load, options)
    return (right - left) * (bottom - top) * options.scale * options.scale


# Per pixel of every scene frame, what each writer keeps until it writes:
# GIF the palette picture, its indices and the small-GIF writer's two copies
# (the runs are charged as counted); Pillow's APNG writer its copy of each
# frame and the differences it works out between them.
KEPT = {"gif": 4, "apng": RGBA + 1}
# The WebP encoder is handed one frame at a time but keeps canvases of its
# own: about four, measured.
WEBP_CANVASES = 4


def format_memory(load: Load, options: Options, name: str) -> int:
    """Bytes one format of ``render`` holds at once for ``load``."""
    if name == "png":
        if options.scene_pngs:
            return scene_memory(load, _canvas_pixels(load, options), 1)
        largest = max((f.width * f.height for f in load.frames), default=0) * options.scale * options.scale
        return LOADED * load.layout.pixels + 3 * RGBA * largest
    if name == "sheet":
        indices = picked(options.frames, len(load.frames), "frames")
        scaled = sum(load.frames[i].width * load.frames[i].height for i in indices) * options.scale * options.scale
        extrude = 2 * options.sheet_extrude + options.sheet_padding
        border = sum((load.frames[i].width + load.frames[i].height) * extrude for i in indices) * options.scale
        return LOADED * load.layout.pixels + RGBA * (load.layout.pixels + 2 * scaled + 2 * border)
    if name == "webp":
        # The encoder's file is held whole before it is written: at most the
        # scene's own RGBA bytes, lossless WebP being smaller than those.
        canvas = _canvas_pixels(load, options)
        return scene_memory(load, canvas, WEBP_CANVASES) + RGBA * canvas * scene_count(load, options)
    pictures = scene_count(load, options)
    return scene_memory(load, _canvas_pixels(load, options), pictures, KEPT[name])


@dataclass
class GifMapping:
    """The scene as palette images sharing one palette, index 255 transparent."""

    frames: List[Image.Image]
    colors: int  # distinct colours of the pixels kept opaque
    changed: int  # opaque pixels whose colour the reduction changed
    semi: int  # pixels with alpha strictly between 0 and 255


# Bytes each run of equal pixels costs while a GIF's palette is worked out.
RUN_BYTES = 4 + 4 + 4 + 1


def _runs(
    images: Iterable[Image.Image], charge_runs: Optional[Callable[[int], None]]
) -> Tuple[List["np.ndarray"], List["np.ndarray"], List[Tuple[int, int]], int]:
    """Each frame as runs of equal pixels: the runs' first words, their
    lengths, the frames' sizes and the runs in all (charged as they grow)."""
    import numpy as np

    heads: List["np.ndarray"] = []
    lengths: List["np.ndarray"] = []
    sizes: List[Tuple[int, int]] = []
    runs = 0
    for im in images:
        sizes.append(im.size)
        words = np.frombuffer(im.tobytes(), dtype="<u4")
        if len(words):
            starts = np.concatenate((np.zeros(1, np.intp), np.flatnonzero(words[1:] != words[:-1]) + 1))
            heads.append(words[starts])
            lengths.append(np.diff(np.append(starts, len(words))).astype(np.uint32))
        else:
            heads.append(words)
            lengths.append(np.zeros(0, np.uint32))
        del words
        # Runs are what a frame's colours make them; each kept run is a head,
        # a length, and its key and mask below.
        runs += len(heads[-1])
        if charge_runs is not None:
            charge_runs(RUN_BYTES * runs)
    return heads, lengths, sizes, runs


def _exact_indices(
    keys: List["np.ndarray"], opaque: List["np.ndarray"], lengths: List["np.ndarray"], distinct: "np.ndarray"
) -> Tuple[List["np.ndarray"], bytearray]:
    """Up to 255 colours: each pixel's index, the colours in ascending R, G,
    B order, and the palette."""
    import numpy as np

    colors = len(distinct)
    rgb = ((distinct & 0xFF) << 16) | (distinct & 0xFF00) | (distinct >> 16)
    order = np.argsort(rgb, kind="stable")
    rank = np.full(colors + 1, GIF_TRANSPARENT, dtype=np.uint8)
    rank[order] = np.arange(colors, dtype=np.uint8)
    indices = []
    for k, o, n in zip(keys, opaque, lengths):
        at = np.where(o, np.searchsorted(distinct, k), colors)
        indices.append(np.repeat(rank[at], n))
    palette = bytearray(3 * 256)
    for i, c in enumerate(rgb[order].tolist()):
        palette[3 * i : 3 * i + 3] = bytes(((c >> 16) & 255, (c >> 8) & 255, c & 255))
    return indices, palette


def _reduced_indices(
    heads: List["np.ndarray"], lengths: List["np.ndarray"], opaque: List["np.ndarray"], runs: int,
    charge_runs: Optional[Callable[[int], None]],
) -> Tuple[List["np.ndarray"], bytearray, int]:
    """More than 255 colours: one median cut over every opaque pixel of every
    frame, each pixel's index, the palette, and the opaque pixels whose
    colour changed."""
    import numpy as np

    kept_words = np.concatenate([h[o] for h, o in zip(heads, opaque)])
    kept_runs = np.concatenate([n[o] for n, o in zip(lengths, opaque)]).astype(np.intp)
    kept = kept_words.view(np.uint8).reshape(-1, 4)[:, :3]
    if charge_runs is not None:
        # Median cut sees every opaque pixel: a copy of each and Pillow's picture of them.
        charge_runs(RUN_BYTES * runs + 7 * int(kept_runs.sum()))
    # One median cut over every opaque pixel of every frame; a pixel takes
    # the colour of its box, so each run's first pixel speaks for the run.
    # One row, not one pixel a row: Pillow keeps a pointer per row.
    repeated = np.repeat(kept, kept_runs, axis=0)
    every = Image.frombytes("RGB", (len(repeated), 1), repeated.data.cast("B"))
    del repeated
    reduced = every.quantize(GIF_TRANSPARENT, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
    del every
    mapped = np.frombuffer(reduced.tobytes(), dtype=np.uint8)[np.cumsum(kept_runs) - kept_runs]
    used = reduced.getpalette() or []
    palette = bytearray(3 * 256)
    palette[: min(len(used), 3 * GIF_TRANSPARENT)] = bytes(used[: 3 * GIF_TRANSPARENT])
    table_rgb = np.frombuffer(bytes(palette), dtype=np.uint8).reshape(256, 3)
    changed = int(kept_runs[(table_rgb[mapped] != kept).any(axis=1)].sum())
    indices = []
    start = 0
    for o, n in zip(opaque, lengths):
        count = int(np.count_nonzero(o))
        index = np.full(len(o), GIF_TRANSPARENT, dtype=np.uint8)
        index[o] = mapped[start : start + count]
        start += count
        indices.append(np.repeat(index, n))
    return indices, palette, changed


def gif_frames(
    images: Iterable[Image.Image], threshold: int = ALPHA_THRESHOLD, charge_runs: Optional[Callable[[int], None]] = None
) -> GifMapping:
    """Palette images sharing one palette. Alpha at or above ``threshold`` is
    opaque, below it transparent (index 255, reserved). Up to 255 opaque
    colours map exactly, indices in ascending R, G, B order, looked up once
    per run of equal pixels; more are reduced to 255 by median cut over the
    opaque pixels of every frame together (Pillow's MEDIANCUT, no
    dithering), each pixel taking its box's colour."""
    # numpy is imported where it is used: a batch of PNGs never needs it.
    import numpy as np

    # Each frame as runs of equal pixels (little-endian words: R | G<<8 |
    # B<<16 | A<<24, so alpha >= t is word >= t<<24): sprites are long runs,
    # so the colour set and the lookup work on run heads, and the indices are
    # spread back over the runs. The result is the same as pixel by pixel.
    heads, lengths, sizes, runs = _runs(images, charge_runs)
    opaque = [h >= np.uint32(threshold << 24) for h in heads]
    keys = [h & np.uint32(0xFFFFFF) for h in heads]
    semi = sum(int(n[(h - np.uint32(1 << 24)) < np.uint32(254 << 24)].sum()) for h, n in zip(heads, lengths))
    distinct = np.unique(np.concatenate([k[o] for k, o in zip(keys, opaque)] + [np.zeros(0, np.uint32)]))
    colors = len(distinct)
    changed = 0
    if colors <= GIF_TRANSPARENT:
        indices, palette = _exact_indices(keys, opaque, lengths, distinct)
    else:
        indices, palette, changed = _reduced_indices(heads, lengths, opaque, runs, charge_runs)
    del heads, lengths, keys, opaque
    out = []
    for size in sizes:
        # Each frame's indices are let go as its picture is made.
        gif = Image.frombytes("P", size, indices.pop(0).tobytes())
        gif.putpalette(bytes(palette))
        out.append(gif)
    return GifMapping(out, colors, changed, semi)


def _png(image: Image.Image, options: Options) -> Callable[[BinaryIO], None]:
    return lambda f: image.save(f, format="PNG", compress_level=options.compress_level)


def write_pngs(load: Load, out: Path, stem: str, options: Options) -> List[Path]:
    """PNG per frame at its own size, or with ``canvas`` per scene frame on
    the scene; frames of width or height 0 have no picture and are left out."""
    if options.indexed:
        from duziv_tools.pictures.indexed import write_pngs as write_indexed

        return write_indexed(load, out, stem, options)
    # Each picture is written as soon as it is drawn: one held at a time.
    written: List[Path] = []
    if options.scene_pngs:
        layered = DrawnScene(load, options.shadow_alpha, scene_box(load, options))
        for i in picked(options.frames, layered.count, "scene frames"):
            written.append(out / f"{stem}_{i:03d}.png")
            write_atomic(written[-1], _png(finished(layered.frame(i), options), options))
    else:
        for i in picked(options.frames, len(load.buffers), "frames"):
            if not load.frames[i].empty:
                written.append(out / f"{stem}_{i:03d}.png")
                write_atomic(written[-1], _png(finished(frame_image(load.buffers[i]), options), options))
    return written


def write_gif(load: Load, out: Path, stem: str, options: Options) -> List[Path]:
    duration = scene_durations(load, options)
    held = format_memory(load, options, "gif")
    mapping = gif_frames(each_scene_picture(load, options), options.alpha_threshold, lambda runs: charge(held + runs))
    frames = mapping.frames
    if mapping.colors > GIF_TRANSPARENT:
        load.warnings.append(
            f"GIF: {mapping.colors} colours reduced to 255 by median cut (one transparent index kept); "
            f"{mapping.changed} pixels changed colour"
        )
    if mapping.semi:
        load.warnings.append(
            f"GIF: {mapping.semi} pixels are partly transparent; alpha {options.alpha_threshold} "
            f"and above became opaque, below it transparent (--alpha-threshold)"
        )
    path = out / f"{stem}.gif"
    from duziv_tools.foreign.gif import small_gif

    small = small_gif(frames, GIF_TRANSPARENT, duration, loop_count(load), palette_order(load))
    if small is not None:
        write_atomic(path, lambda f: f.write(small))
        return [path]
    write_atomic(path, lambda f: frames[0].save(
        f, format="GIF", save_all=True, append_images=frames[1:], duration=duration,
        loop=loop_count(load), disposal=2, transparency=GIF_TRANSPARENT, optimize=False,
    ))
    return [path]


class SceneSequence(Image.Image):
    """The picked scene frames as one multi-frame picture that draws a frame
    when it is sought: Pillow's animated writers walk it frame by frame, so
    only the frame at hand is held here (the APNG writer keeps its own copy
    of each)."""

    def __init__(self, load: Load, options: Options) -> None:
        super().__init__()
        self._layered = DrawnScene(load, options.shadow_alpha, scene_box(load, options))
        self._picked = picked(options.frames, self._layered.count, "scene frames")
        self._options = options
        self._mode = "RGBA"
        self._size = finished(Image.new("RGBA", self._layered.size), options).size
        self._at = -1
        # Whether any frame drawn so far has a pixel that is not opaque.
        self.translucent = False
        self.seek(0)

    @property
    def n_frames(self) -> int:
        return len(self._picked)

    @property
    def is_animated(self) -> bool:
        return len(self._picked) > 1

    def seek(self, frame: int) -> None:
        if not 0 <= frame < len(self._picked):
            raise EOFError("no more scene frames")
        if frame != self._at:
            picture = finished(self._layered.frame(self._picked[frame]), self._options)
            if not self.translucent:
                # One band: its extrema are (lowest, highest).
                self.translucent = cast(Tuple[int, int], picture.getchannel("A").getextrema())[0] < 255
            self.im = picture.im
            self._at = frame

    def tell(self) -> int:
        return self._at


def _write_animated(load: Load, path: Path, options: Options, fmt: str, **settings: Any) -> List[Path]:
    """The scene as one looping picture in Pillow's format ``fmt``, every
    frame shown for the speed's duration; ``settings`` are the format's own."""
    duration = scene_durations(load, options)
    scene = SceneSequence(load, options)
    loop = loop_count(load)
    write_atomic(path, lambda f: scene.save(f, format=fmt, save_all=True, duration=duration, loop=loop, **settings))
    return [path]


def write_apng(load: Load, out: Path, stem: str, options: Options) -> List[Path]:
    return _write_animated(
        load, out / f"{stem}.apng", options, "PNG", disposal=0, blend=0, compress_level=options.compress_level
    )


def write_webp(load: Load, out: Path, stem: str, options: Options) -> List[Path]:
    path = out / f"{stem}.webp"
    duration = scene_durations(load, options)
    scene = SceneSequence(load, options)
    # The encoder hands its file over whole; it is held once, flagged in
    # place and streamed out from there, never copied (format_memory charges it).
    buffer = io.BytesIO()
    scene.save(buffer, format="WEBP", save_all=True, duration=duration, loop=loop_count(load), lossless=True, quality=100, exact=True)
    with buffer.getbuffer() as data:
        if scene.translucent:
            set_webp_alpha_flag(data)
        write_atomic(path, lambda f: f.write(data))
    return [path]


def set_webp_alpha_flag(data: memoryview) -> None:
    """``webp_alpha_flagged`` on the file's own bytes, in place."""
    if bytes(data[12:16]) == b"VP8X" and len(data) >= 21:
        data[20] |= 0x10


def webp_alpha_flagged(data: bytes) -> bytes:
    """An animated WebP with the header's alpha flag set. The encoder sets
    it only when a stored frame rectangle holds a clear pixel; it trims each
    rectangle to what is drawn, so a scene whose clear pixels all lie outside
    those rectangles got no flag, and readers that trust the flag showed the
    uncovered canvas opaque black."""
    # RIFF, size, WEBP, then the VP8X chunk: tag, size, flags byte (alpha 0x10).
    if data[12:16] != b"VP8X" or len(data) < 21:
        return data
    return data[:20] + bytes((data[20] | 0x10,)) + data[21:]


def sheet_layout(
    sizes: Sequence[Tuple[int, int]], columns: Optional[int] = None, padding: int = 0, extrude: int = 0
) -> Tuple[int, int, List[Tuple[int, int]]]:
    """Shelves of ``columns`` frames (default: about as many as there are
    shelves), left to right, ``padding`` clear pixels between neighbours,
    each frame inside an ``extrude``-pixel border; returns the sheet size and
    each frame's top-left corner (inside its border). Frames without pixels
    take no room and sit at (0, 0)."""
    count = len(sizes)
    per_row = columns or max(1, math.isqrt(count - 1) + 1 if count else 1)
    places: List[Tuple[int, int]] = []
    width = y = 0
    for start in range(0, count, per_row):
        shelf = sizes[start : start + per_row]
        x = 0
        tallest = 0
        for w, h in shelf:
            if not (w and h):
                places.append((0, 0))
                continue
            if x:
                x += padding
            places.append((x + extrude, y + extrude))
            x += w + 2 * extrude
            tallest = max(tallest, h + 2 * extrude)
        width = max(width, x)
        if tallest:
            y += tallest + padding
    return max(width, 1), max(y - padding if y else 0, 1), places


def extruded(image: Image.Image, extrude: int) -> Image.Image:
    """``image`` inside a border of its own edge pixels, ``extrude`` wide."""
    if not extrude:
        return image
    import numpy as np

    pixels = np.asarray(image)
    return Image.fromarray(np.pad(pixels, ((extrude, extrude), (extrude, extrude), (0, 0)), mode="edge"))


def sheet_places(
    images: Dict[int, Image.Image], indices: Sequence[int], sizes: Sequence[Tuple[int, int]], options: Options
) -> Tuple[int, int, List[Tuple[int, int]], List[int]]:
    """The sheet's size, each picked frame's place, and the positions (in
    ``indices``) of the frames drawn: all with pixels, or with
    --sheet-merge-duplicates the first of each set of identical ones."""
    if options.sheet_pack or options.sheet_merge_duplicates:
        from duziv_tools.pictures.packing import layout

        import hashlib

        # A digest per frame, not its bytes: one copy of a picture at a time.
        keys = [hashlib.sha256(images[i].tobytes()).digest() if i in images else b"" for i in indices] if options.sheet_merge_duplicates else []
        done = layout(
            sizes, keys, options.sheet_columns, options.sheet_padding, options.sheet_extrude, options.sheet_border,
            options.sheet_pack,
        )
        return done.width, done.height, done.places, done.stored
    width, height, places = sheet_layout(sizes, options.sheet_columns, options.sheet_padding, options.sheet_extrude)
    border = options.sheet_border
    drawn = [n for n, (w, h) in enumerate(sizes) if w and h]
    if border:
        places = [(x + border, y + border) if n in drawn else (x, y) for n, (x, y) in enumerate(places)]
    return width + 2 * border, height + 2 * border, places, drawn


def write_sheet(load: Load, out: Path, stem: str, options: Options) -> List[Path]:
    """One PNG holding the picked frames at their own size (times --scale),
    and a JSON atlas in this project's layout (each frame's rectangle, offsets
    and kind) or the common hash or array texture-atlas layout (each frame on
    its source canvas, the box around every frame or --canvas-size, with its
    duration; ``meta.oxa`` keeps what reading it back needs)."""
    scale = options.scale
    indices = picked(options.frames, len(load.buffers), "frames")
    table = None
    if options.indexed:
        from duziv_tools.pictures.indexed import Table, without_shadows

        table = Table(load)
        indices = without_shadows(load, indices)
    images = {i: frame_image(load.buffers[i]) for i in indices if not load.frames[i].empty}
    if scale != 1:
        images = {i: im.resize((im.width * scale, im.height * scale), Image.Resampling.NEAREST) for i, im in images.items()}
    sizes = [(images[i].width, images[i].height) if i in images else (0, 0) for i in indices]
    extrude = options.sheet_extrude
    width, height, places, stored = sheet_places(images, indices, sizes, options)
    if width * height > options.max_pixels:
        raise Failure(f"the sheet of {width}x{height} pixels is above {options.max_pixels} pixels")
    # Charged before the run from the frames' own area; a packed or bordered
    # sheet can be larger, so its real size is charged before it is made:
    # the frames loaded and picked, and the sheet with its encoded copy.
    scaled = sum(w * h for w, h in sizes)
    charge(LOADED * load.layout.pixels + RGBA * (load.layout.pixels + scaled + 2 * width * height))
    if table is not None:
        from duziv_tools.pictures.indexed import sheet_picture

        sheet = sheet_picture(load, table, indices, places, stored, (width, height), options)
    else:
        sheet = Image.new("RGBA", (width, height), (0, 0, 0, 0))
        for n in stored:
            x, y = places[n]
            sheet.paste(extruded(images[indices[n]], extrude), (x - extrude, y - extrude))
    png, meta = (out / name for name in FORMATS["sheet"].files(stem, 0))
    if options.atlas == "oxa":
        atlas = oxa_atlas(load, scale, png.name, (width, height), indices, sizes, places, stem)
    else:
        atlas = engine_atlas(load, options, png.name, (width, height), indices, sizes, places, stem)
    write_atomic(png, _png(sheet, options))
    text = json.dumps(atlas, indent=1) + "\n"
    write_atomic(meta, lambda f: f.write(text.encode("utf-8")))
    return [png, meta]


def oxa_atlas(
    load: Load, scale: int, image: str, size: Tuple[int, int], indices: Sequence[int], sizes: Sequence[Tuple[int, int]],
    places: Sequence[Tuple[int, int]], stem: str,
) -> Dict[str, Any]:
    """The sheet's atlas in this project's layout: each frame's rectangle,
    offsets and kind."""
    width, height = size
    atlas: Dict[str, Any] = {
        "image": image,
        "size": {"w": width, "h": height},
        "speed": load.speed,
        "has_background": load.has_background,
        "frames": [],
    }
    named = load.notes is not None and load.notes.names is not None
    for i, (x, y), name in zip(indices, places, sprite_names(load, stem, indices)):
        frame, buffer = load.frames[i], load.buffers[i]
        w, h = sizes[indices.index(i)]
        atlas["frames"].append({
            **({"name": name} if named else {}),
            "index": frame.index,
            "x": x, "y": y, "w": w, "h": h,
            "offset_x": buffer.offset_x * scale, "offset_y": buffer.offset_y * scale,
            "kind": frame.kind,
            "shadow": frame.kind == "shadow",
            "background": frame.kind == "background",
        })
    return atlas


def engine_atlas(
    load: Load, options: Options, image: str, size: Tuple[int, int], indices: Sequence[int],
    sizes: Sequence[Tuple[int, int]], places: Sequence[Tuple[int, int]], stem: str,
) -> Dict[str, Any]:
    """The common texture-atlas JSON: ``frames`` keyed by name (hash) or
    listed (array), each with ``frame`` (in the sheet), ``spriteSourceSize``
    (where it lies on its source canvas), ``sourceSize`` and ``duration``;
    ``meta`` with ``image`` and ``size``."""
    import duziv

    scale = options.scale
    left, top, right, bottom = scene_box(load, options)
    durations = stored_durations(load, options, indices)
    entries: List[Tuple[str, Dict[str, Any]]] = []
    keys = atlas_keys(load, options, indices, stem)
    for key, i, (w, h), (x, y), duration in zip(keys, indices, sizes, places, durations):
        buffer = load.buffers[i]
        entries.append((key, {
            "frame": {"x": x, "y": y, "w": w, "h": h},
            "rotated": False,
            "trimmed": (w, h) != ((right - left) * scale, (bottom - top) * scale),
            "spriteSourceSize": {"x": (buffer.offset_x - left) * scale, "y": (buffer.offset_y - top) * scale, "w": w, "h": h},
            "sourceSize": {"w": (right - left) * scale, "h": (bottom - top) * scale},
            "duration": duration,
        }))
    meta: Dict[str, Any] = {
        "app": "oxa",
        "version": duziv.__version__,
        "image": image,
        "format": "RGBA8888",
        "size": {"w": size[0], "h": size[1]},
        "scale": "1",
        # Engines ignore this; reading the atlas back restores the frames' offsets and kinds.
        "oxa": {
            "origin": {"x": left * scale, "y": top * scale},
            "speed": load.speed,
            "kinds": [load.frames[i].kind for i in indices],
        },
    }
    tags = load.notes.tags if load.notes is not None else []
    if tags:
        # Ranges of the frames written, renumbered as the sheet holds them.
        place = {i: n for n, i in enumerate(indices)}
        meta["frameTags"] = [
            {"name": name, "from": place[a], "to": place[b], "direction": "forward"}
            for name, a, b in tags if all(i in place for i in range(a, b + 1))
            and place[b] - place[a] == b - a
        ]
    if options.atlas == "hash":
        return {"frames": dict(entries), "meta": meta}
    return {"frames": [dict(entry, filename=name) for name, entry in entries], "meta": meta}


def sprite_names(load: Load, stem: str, indices: Sequence[int]) -> List[str]:
    """The names sheets key the frames ``indices`` by: the notes' names, or
    NAME_NNN.png for a frame the notes do not name."""
    notes = load.notes
    return [(notes.name(i) if notes is not None else None) or f"{stem}_{i:03d}.png" for i in indices]


def palette_order(load: Load) -> Optional[Sequence[Tuple[int, int, int, int]]]:
    """The animation's palette as its file orders it, for writers that can
    keep that order (a GIF's colour table); None when its entries are not
    each opaque or clear, as a GIF's are."""
    count = load.palette.stored_colors
    if not count or not 0 < count <= 256:
        return None
    colors = load.colors[:count]
    if any(c[3] not in (0, 255) for c in colors):
        return None
    return colors


def atlas_keys(load: Load, options: Options, indices: Sequence[int], stem: str) -> List[str]:
    """The hash or array atlas's key for each picked frame, from
    --name-format ({name}: the animation's name, {index}: the frame's), or
    without it the notes' names when there are notes; two frames given one
    key fail the sheet."""
    from duziv_tools.pictures.registry import NAME_FORMAT

    if not options.name_format and load.notes is not None:
        return sprite_names(load, stem, indices)
    pattern = options.name_format or NAME_FORMAT
    keys = [pattern.format(name=stem, index=i) for i in indices]
    seen: Dict[str, int] = {}
    for i, key in zip(indices, keys):
        if key in seen:
            raise Failure(f"--name-format {pattern!r} names frames {seen[key]} and {i} both {key!r}")
        seen[key] = i
    return keys


def render(load: Load, out: Path, stem: str, options: Options) -> List[Path]:
    """Every format of ``options`` for one loaded animation; returns the files
    written. The formats are drawn one after another, so the one that holds
    most is charged, before any is drawn."""
    load.require_pictures()
    # A speed that gives no duration fails the file before any picture is written.
    options.duration(load.speed)
    said = options.timing_warning(load.speed)
    if said is not None and said not in load.warnings:
        load.warnings.append(said)
    charge(max(format_memory(load, options, name) for name in options.formats))
    written: List[Path] = []
    with written_together():
        for name in options.formats:
            written += FORMATS[name].write(load, out, stem, options)
    return written
