"""``duziv_tools.Animation``: an animation as numpy arrays and Pillow images.

It is the command line's model of one load (``duziv_tools.model.Load``)
seen through arrays: every ``Animation`` holds one load, whether it was
opened from a file or built from images or index grids (which are encoded
and loaded through the module, so they hold exactly what a file would).
Arrays are made on demand, so this module imports without numpy and Pillow;
the methods that return arrays or images need them.

Saving writes the bytes ``OxaF.save`` writes for the same data: frames whose
arrays were not changed keep their stored records (runs, size field) and
changed ones are encoded anew; the palette is padded to 256 colours as a
load pads it. Each file is written whole or not at all.
"""
from __future__ import annotations

import os
import tempfile
from typing import TYPE_CHECKING, Any, Iterable, List, Optional, Sequence, Tuple, Union

import duziv

from duziv_tools.encode import (
    FramePlan,
    Row,
    encode_animation,
    encode_file,
    encode_frame,
    encode_palette,
    encode_record,
    palette_location,
)
from duziv_tools.files import PathLike, shown, write_bytes
from duziv_tools.formats import SHADOW_ALPHA  # the scene's default, as ``oxa render`` draws it
from duziv_tools.model import BACKGROUND, FRAME, SHADOW, Failure, Load, open_animation

if TYPE_CHECKING:
    import numpy as np
    from PIL import Image

__all__ = ["Animation", "AnimationFrame", "decode_frame"]

Color = Tuple[int, int, int, int]
PALETTE_SIZE = 256
FILL: Color = (0, 0, 0, 255)  # what a load puts after a palette file's colours
SHADOW_RGBA: Color = (0, 0, 0, 255)  # every painted pixel of a shadow frame


def decode_frame(record: duziv.OxaFrame) -> Tuple[bytes, bytes]:
    """A stored frame's palette indices and painted mask (1 where a run
    paints), ``width * height`` bytes each, rows from the top, by the
    renderer's rules: each run skips ``offset`` pixels from where the last
    one stopped and paints its indices (all of them, whatever ``color_count``
    says, unless it is 0; a shadow run paints ``color_count`` pixels);
    pixels at or past the right edge are dropped. Shadow frames have index 0
    everywhere. A loaded palette always has 256 colours, so every index is
    one of them."""
    width, height = record.width, record.height
    indices = bytearray(width * height)
    painted = bytearray(width * height)
    shadow = bool(record.is_shadow)
    for y, row in enumerate(record.pixel_sets[:height]):
        start = y * width
        x = 0
        for run in row.blocks:
            x += run.offset
            count = run.color_count
            if not count:
                continue
            colors: List[int] = [] if shadow else run.colors
            n = min(count if shadow else len(colors), width - x)
            if n <= 0:
                continue
            if not shadow:
                indices[start + x : start + x + n] = bytes(colors[:n])
            painted[start + x : start + x + n] = b"\1" * n
            x += n
    return bytes(indices), bytes(painted)


class AnimationFrame:
    """One stored frame: ``indices`` (``(height, width)`` uint8), ``mask``
    (bool, True where a pixel is painted), ``x_offset``, ``y_offset`` and
    ``kind`` ("background", "shadow" or "frame"). The arrays are made on
    first use and may be edited, or replaced by arrays of another size."""

    def __init__(self, owner: Animation, load: Load, index: int) -> None:
        info = load.frames[index]
        self._owner = owner
        self._load = load
        self._index = index
        self.kind: str = info.kind
        self.x_offset: int = info.x_offset
        self.y_offset: int = info.y_offset
        self._stored: Optional[Tuple[bytes, bytes]] = None
        self._indices: Optional[np.ndarray] = None
        self._mask: Optional[np.ndarray] = None

    def __repr__(self) -> str:
        return f"<AnimationFrame {self.kind} {self.width}x{self.height} at ({self.x_offset}, {self.y_offset})>"

    @property
    def width(self) -> int:
        if self._indices is not None:
            return int(self._indices.shape[1])
        return self._load.frames[self._index].width

    @property
    def height(self) -> int:
        if self._indices is not None:
            return int(self._indices.shape[0])
        return self._load.frames[self._index].height

    def _arrays(self) -> None:
        if self._indices is not None:
            return
        import numpy as np
        indices, painted = self._stored_bytes()
        shape = (self._load.frames[self._index].height, self._load.frames[self._index].width)
        self._indices = np.frombuffer(indices, dtype=np.uint8).reshape(shape).copy()
        self._mask = np.frombuffer(painted, dtype=np.uint8).reshape(shape).astype(bool)

    def _stored_bytes(self) -> Tuple[bytes, bytes]:
        if self._stored is None:
            self._stored = decode_frame(self._load.record(self._index))
        return self._stored

    @property
    def indices(self) -> np.ndarray:
        self._arrays()
        assert self._indices is not None
        return self._indices

    @indices.setter
    def indices(self, value: Any) -> None:
        import numpy as np
        array = np.asarray(value)
        if array.ndim != 2:
            raise ValueError(f"indices are a (height, width) array, not {array.shape}")
        _check_indices(array)
        self._arrays()
        self._indices = array.astype(np.uint8)
        if self._mask is None or self._mask.shape != array.shape:
            self._mask = np.ones(array.shape, dtype=bool)

    @property
    def mask(self) -> np.ndarray:
        self._arrays()
        assert self._mask is not None
        return self._mask

    @mask.setter
    def mask(self, value: Any) -> None:
        import numpy as np
        array = np.asarray(value, dtype=bool)
        if array.shape != self.indices.shape:
            raise ValueError(f"the mask is {array.shape}, the indices {self.indices.shape}")
        self._mask = array.copy()

    def rgba(self) -> np.ndarray:
        """The frame as a ``(height, width, 4)`` uint8 array, as the module
        renders it: unpainted pixels (0, 0, 0, 0), shadow pixels opaque black."""
        import numpy as np
        indices, mask = self.indices, self.mask
        out = np.zeros(indices.shape + (4,), dtype=np.uint8)
        if self.kind == SHADOW:
            out[mask] = SHADOW_RGBA
        else:
            out[mask] = self._owner.palette[indices[mask]]
        return out

    def _changed(self) -> bool:
        if self._indices is None or self._mask is None:
            return False
        stored_indices, stored_mask = self._stored_bytes()
        import numpy as np
        info = self._load.frames[self._index]
        if self._indices.shape != (info.height, info.width):
            return True
        painted = np.frombuffer(stored_mask, dtype=np.uint8).reshape(self._mask.shape).astype(bool)
        if not np.array_equal(painted, self._mask):
            return True
        if self.kind == SHADOW:
            return False
        stored = np.frombuffer(stored_indices, dtype=np.uint8).reshape(self._indices.shape)
        return not np.array_equal(stored[self._mask], self._indices[self._mask])

    def _record(self, after_shadow: bool) -> bytes:
        """The frame record ``save`` writes."""
        shadow = self.kind == SHADOW
        if self._changed():
            assert self._indices is not None and self._mask is not None
            import numpy as np

            rows = np.where(self._mask, self._indices.astype(np.int16), np.int16(-1))
            plan = FramePlan(rows, x_offset=self.x_offset, y_offset=self.y_offset, shadow=shadow)
            return encode_frame(plan, after_shadow=after_shadow)
        record = self._load.record(self._index)
        if after_shadow and not shadow and record.height > 0xFF:
            raise ValueError(f"a frame after a shadow frame is at most 255 rows high, not {record.height}")
        return encode_record(
            frame_size=record.frame_size,
            height=record.height,
            shadow=shadow,
            width=record.width,
            x_offset=self.x_offset,
            y_offset=self.y_offset,
            rows=[
                (row.block_count, [(run.offset, run.color_count, run.colors) for run in row.blocks])
                for row in record.pixel_sets
            ],
        )


def _check_indices(array: Any) -> None:
    import numpy as np
    if array.size and (not np.issubdtype(array.dtype, np.integer) or array.min() < 0 or array.max() > 255):
        raise ValueError("palette indices are integers from 0 to 255")


def _palette_rows(palette: Any) -> List[Color]:
    """Colours from an (n, 4) array or sequence, 1 to 256 of them, padded to
    256 as a load pads a palette file's colours."""
    import numpy as np
    array = np.asarray(palette)
    if array.ndim != 2 or array.shape[1] != 4 or not 1 <= len(array) <= PALETTE_SIZE:
        raise ValueError(f"a palette is an (n, 4) array of 1 to 256 RGBA colours, not {array.shape}")
    if not np.issubdtype(array.dtype, np.integer) or array.min() < 0 or array.max() > 255:
        raise ValueError("palette channels are integers from 0 to 255")
    rows = [(int(r), int(g), int(b), int(a)) for r, g, b, a in array.tolist()]
    return rows + [FILL] * (PALETTE_SIZE - len(rows))


def _palette_file(path: PathLike) -> List[Color]:
    """A palette file's colours as a load reads them (filled to 256)."""
    name = os.fsdecode(path)
    if os.path.isdir(name):
        raise ValueError(f"{shown(name)}: is a directory, not a palette")
    palette = duziv.PalF()
    status = palette.load(os.fsencode(name))
    if status == -1:
        raise FileNotFoundError(f"{shown(name)}: cannot open the palette")
    if status != 1:
        raise ValueError(f"{shown(name)}: not a palette: its colour count is not 1 to 256")
    return [(c.r, c.g, c.b, c.a) for c in palette.colors()]


def _rgba(image: Any) -> np.ndarray:
    """An RGBA array from a Pillow image or an (h, w, 4) or (h, w, 3) array."""
    import numpy as np
    if hasattr(image, "convert") and hasattr(image, "mode"):
        return np.asarray(image.convert("RGBA"), dtype=np.uint8)
    array = np.asarray(image)
    if array.ndim != 3 or array.shape[2] not in (3, 4):
        raise ValueError(f"an image is a Pillow image or an (h, w, 4) array, not {array.shape}")
    if array.dtype != np.uint8:
        if not np.issubdtype(array.dtype, np.integer) or (array.size and (array.min() < 0 or array.max() > 255)):
            raise ValueError("image channels are integers from 0 to 255")
        array = array.astype(np.uint8)
    if array.shape[2] == 3:
        array = np.concatenate([array, np.full(array.shape[:2] + (1,), 255, dtype=np.uint8)], axis=2)
    return np.ascontiguousarray(array)


Offsets = Optional[Sequence[Tuple[int, int]]]


class Animation:
    """An animation: ``frames`` (a list of ``AnimationFrame``), ``palette``
    (a ``(256, 4)`` uint8 array), ``speed`` (carried, never interpreted) and
    ``has_background`` (the first frame is the background frame).

    Make one with ``Animation.open``, ``Animation.from_images`` or
    ``Animation.from_indices``; ``save`` writes it."""

    def __init__(self, load: Load, palette: Optional[Sequence[Color]] = None) -> None:
        self._load = load
        if palette is None:
            palette = [(c.r, c.g, c.b, c.a) for c in load.data.palette.colors()]
        self._colors: List[Color] = list(palette)
        self._palette: Optional[np.ndarray] = None
        self.speed: int = load.speed
        self.frames: List[AnimationFrame] = [AnimationFrame(self, load, i) for i in range(len(load.frames))]
        # What the source said that the file cannot hold (duziv_tools.notes.Notes):
        # read beside an opened file, written beside a saved one.
        self.notes = load.notes

    @property
    def notes_problem(self) -> Optional[str]:
        """Why the notes beside the opened file were ignored (they were
        written for other bytes, or do not read); None when there were none
        or they fit."""
        return self._load.notes_problem

    def __repr__(self) -> str:
        return f"<Animation {len(self.frames)} frames, speed {self.speed}{', with background' if self.has_background else ''}>"

    @property
    def load(self) -> Load:
        """The model of the load behind this animation (what it found: the
        palette read and why, the render's problems, a short file)."""
        return self._load

    @property
    def has_background(self) -> bool:
        return bool(self.frames) and self.frames[0].kind == BACKGROUND

    @property
    def palette(self) -> np.ndarray:
        if self._palette is None:
            import numpy as np
            self._palette = np.array(self._colors, dtype=np.uint8).reshape(-1, 4)
        return self._palette

    @palette.setter
    def palette(self, value: Any) -> None:
        import numpy as np
        self._palette = np.array(_palette_rows(value), dtype=np.uint8)

    # ------------------------------------------------------------- making

    @classmethod
    def open(cls, path: PathLike, palette: Optional[PathLike] = None) -> Animation:
        """Load ``path``; its palette is found as ``oxa`` finds it (its stored
        location, searched from the file's own folder upward), or ``palette``.
        A file cut short opens with missing bytes read as zero
        (``anim.load.truncation`` says where it ends). Raises ``OSError``
        when the file cannot be read, ``ValueError`` when no palette colours
        could be loaded."""
        try:
            load = open_animation(path, os.fsdecode(palette) if palette is not None else "", echo=False)
        except Failure as e:
            raise OSError(f"{shown(path)}: {e}") from None
        if not load.palette.colors:
            raise ValueError(f"{shown(path)}: no palette colours: {load.palette.problem}")
        return cls(load)

    @classmethod
    def from_indices(
        cls,
        indices: Sequence[Any],
        palette: Any,
        masks: Optional[Sequence[Any]] = None,
        offsets: Offsets = None,
        background: bool = False,
        shadow: Iterable[int] = (),
        speed: int = 0,
    ) -> Animation:
        """An animation from ``(h, w)`` grids of palette indices, one per
        frame. ``masks`` (bool grids, True where painted; default: all
        painted) leave pixels out; ``offsets`` places each frame (default
        (0, 0)); ``background`` makes the first frame the background frame and
        ``shadow`` lists shadow frames (their indices are ignored).
        ``palette`` is an (n, 4) array of up to 256 colours or a palette file."""
        import numpy as np
        colors = _palette_of(palette)
        shadows = set(shadow)
        plans = []
        for i, grid in enumerate(indices):
            array = np.asarray(grid)
            if array.ndim != 2:
                raise ValueError(f"frame {i}: indices are a (height, width) array, not {array.shape}")
            _check_indices(array)
            mask = np.ones(array.shape, dtype=bool) if masks is None or masks[i] is None else np.asarray(masks[i], dtype=bool)
            if mask.shape != array.shape:
                raise ValueError(f"frame {i}: the mask is {mask.shape}, the indices {array.shape}")
            rows = np.where(mask, array.astype(np.int16), np.int16(-1))
            x, y = offsets[i] if offsets is not None else (0, 0)
            plans.append(FramePlan(rows, x_offset=int(x), y_offset=int(y), shadow=i in shadows))
        return cls._built(plans, colors, background, speed)

    @classmethod
    def from_images(
        cls,
        images: Sequence[Any],
        palette: Any = "auto",
        offsets: Union[Offsets, str] = None,
        background: bool = False,
        shadow: Iterable[int] = (),
        speed: int = 0,
    ) -> Animation:
        """An animation from RGBA pictures (Pillow images or ``(h, w, 4)``
        arrays), one frame each. Pixels with alpha 0 are left out; every
        other pixel must be a palette colour exactly (the lowest index holding
        it is used). ``palette``: "auto" (every distinct visible colour, in the
        order it first appears; more than 256 is an error), an (n, 4) array,
        or a palette file. Each picture is placed whole at its offset
        (default (0, 0)), so the scene of pictures of one size is those
        pictures; ``offsets="crop"`` cuts each to the box around its visible
        pixels and places it at that box's corner, as ``oxa import`` does.
        ``background`` and ``shadow`` as for ``from_indices``; a shadow frame
        paints every visible pixel."""
        from duziv_tools.imports import ColorMatcher, frame_plan

        import numpy as np
        arrays = [_rgba(image) for image in images]
        shadows = set(shadow)
        if isinstance(palette, str) and palette == "auto":
            colors = auto_palette([a for i, a in enumerate(arrays) if i not in shadows])
        else:
            colors = _palette_of(palette)
        matcher = ColorMatcher(np.array(colors, dtype=np.uint8), nearest=False, hint="")
        plans = []
        for i, rgba in enumerate(arrays):
            offset: Optional[Tuple[int, int]] = None
            if offsets is None:
                offset = (0, 0)
            elif not isinstance(offsets, str):
                x, y = offsets[i]
                offset = (int(x), int(y))
            elif offsets != "crop":
                raise ValueError('offsets are (x, y) pairs, or "crop"')
            try:
                plans.append(frame_plan(rgba, None if i in shadows else matcher, offset, f"image {i}"))
            except Failure as e:
                raise ValueError(f"{e.path}: {e}") from None
        return cls._built(plans, colors, background, speed)

    @classmethod
    def _built(cls, plans: Sequence[FramePlan], colors: List[Color], background: bool, speed: int) -> Animation:
        """Encode the frames and load them through the module, so the new
        animation holds exactly what a file of them holds."""
        if not 0 <= speed <= 0xFFFFFFFF:
            raise ValueError(f"speed {speed} is outside 0..4294967295")
        with tempfile.TemporaryDirectory(prefix="duziv-") as folder:
            anim_path = os.path.join(folder, "a.oxa")
            pal_path = os.path.join(folder, "a.pal")
            with open(anim_path, "wb") as f:
                f.write(encode_animation(plans, location="a.pal", speed=speed, background=background))
            with open(pal_path, "wb") as f:
                f.write(encode_palette(colors))
            try:
                load = open_animation(anim_path, pal_path, echo=False)
            except Failure as e:
                raise ValueError(str(e)) from None
        return cls(load, colors)

    # ------------------------------------------------------------ showing

    def scene(self, canvas: Optional[Sequence[int]] = None, shadow_alpha: int = SHADOW_ALPHA) -> List[np.ndarray]:
        """The scene's frames as ``(height, width, 4)`` RGBA arrays, as
        ``oxa render --canvas`` draws them: the background frame under every
        other frame, shadow frames on it at ``shadow_alpha``, each remaining
        frame one scene frame. ``canvas``: ``(width, height)`` from (0, 0), or
        a box ``(left, top, right, bottom)``; default, the canvas the notes
        give, else the box around every frame."""
        import numpy as np
        return [np.asarray(image) for image in self.to_pil(canvas, shadow_alpha)]

    def to_pil(self, canvas: Optional[Sequence[int]] = None, shadow_alpha: int = SHADOW_ALPHA) -> List[Image.Image]:
        """``scene`` as Pillow RGBA images."""
        from PIL import Image

        from duziv_tools.render import Layer, compose_layers

        layers = []
        for frame in self.frames:
            rgba = frame.rgba()
            image = Image.frombytes("RGBA", (rgba.shape[1], rgba.shape[0]), rgba.tobytes())
            layers.append(Layer(frame.kind, image, frame.x_offset, frame.y_offset))
        box = None
        if canvas is not None:
            box = (0, 0, *canvas) if len(canvas) == 2 else tuple(canvas)
            if len(box) != 4:
                raise ValueError("canvas is (width, height) or (left, top, right, bottom)")
        elif self.notes is not None:
            box = self.notes.box()
        try:
            return compose_layers(layers, shadow_alpha, box)  # type: ignore[arg-type]
        except Failure as e:
            raise ValueError(str(e)) from None

    # ------------------------------------------------------------- saving

    def encoded(self, location: str) -> Tuple[bytes, bytes]:
        """The animation file and palette file bytes ``save`` writes, with
        ``location`` stored as the palette's location."""
        records = []
        seen_shadow = False
        for i, frame in enumerate(self.frames):
            if frame.kind == BACKGROUND and i != 0:
                raise ValueError(f"frame {i} is a background frame; only the first frame can be")
            try:
                records.append(frame._record(seen_shadow))
            except ValueError as e:
                raise ValueError(f"frame {i}: {e}") from None
            seen_shadow = seen_shadow or frame.kind == SHADOW
        if not 0 <= self.speed <= 0xFFFFFFFF:
            raise ValueError(f"speed {self.speed} is outside 0..4294967295")
        anim = encode_file(records, location=location, speed=self.speed, background=self.has_background)
        colors = _palette_rows(self.palette) if self._palette is not None else self._colors
        return anim, encode_palette(colors)

    def save(self, path: PathLike, project_root: Optional[PathLike] = None, palette_path: Optional[PathLike] = None) -> None:
        """Write the animation to ``path`` and its palette to ``palette_path``
        (default ``pal/NAME.pal`` beside it), storing the palette's location
        relative to ``project_root`` (default the animation's folder), as
        ``OxaF.save`` does and with the same bytes. Folders are made as
        needed. Each file is written whole or not at all (under a temporary
        name, then renamed); the palette is written first. ``notes`` that
        still fit the frames are written beside it, ``NAME.oxa.json``, with
        the new bytes' hash."""
        target = os.fsdecode(path)
        folder = os.path.dirname(os.path.abspath(target))
        if palette_path is None:
            stem = os.path.splitext(os.path.basename(target))[0]
            palette_path = os.path.join(folder, "pal", stem + ".pal")
        pal = os.fsdecode(palette_path)
        root = os.fsdecode(project_root) if project_root is not None else folder
        if os.path.abspath(pal) == os.path.abspath(target):
            raise ValueError(f"{shown(target)}: the animation and its palette cannot be one file")
        anim_bytes, pal_bytes = self.encoded(palette_location(pal, root))
        for name in (pal, target):
            parent = os.path.dirname(os.path.abspath(name))
            os.makedirs(parent, exist_ok=True)
        write_bytes(pal, pal_bytes)
        write_bytes(target, anim_bytes)
        from duziv_tools.files import reaches_stdout
        from duziv_tools.notes import carried, write

        kept = carried(self.notes, len(self.frames))
        if kept is not None and not reaches_stdout(target):
            write(target, kept, anim_bytes)


def _palette_of(palette: Any) -> List[Color]:
    if isinstance(palette, (str, bytes, os.PathLike)):
        return _palette_file(palette)
    return _palette_rows(palette)


def auto_palette(images: Sequence[np.ndarray]) -> List[Color]:
    """Every distinct visible colour of the pictures, in the order it first
    appears; an error when there are more than 256, since the pictures could
    then not be kept exactly."""
    from duziv_tools.palettes import build_palette

    built = build_palette(images)
    if not built.exact:
        raise ValueError(
            f"the pictures hold {built.distinct} distinct visible colours; a palette holds 256 "
            "(reduce them first, or give a palette)"
        )
    return (list(built.colors) or [FILL]) + [FILL] * (PALETTE_SIZE - max(1, len(built.colors)))


__all__ += ["auto_palette", "BACKGROUND", "SHADOW", "FRAME"]
