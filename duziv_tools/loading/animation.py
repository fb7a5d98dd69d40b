"""``duziv_tools.Animation``: an animation as numpy arrays and Pillow images.

It is the command line's model of one load (``duziv_tools.loading.load.Load``)
seen through arrays: every ``Animation`` holds one load, whether it was
opened from a file or built from images or index grids (which are encoded
and loaded by the native library from memory, so they hold exactly what a
file would). Arrays are made on demand, so this module imports without
numpy and Pillow; the methods that return arrays or images need them.

Every pixel and every byte comes from the native library: ``rgba`` and
``scene`` are its render of the animation as it stands (edited frames
encoded and loaded again), and ``save`` writes the bytes ``OxaF.save``
writes for the same data: frames whose arrays were not changed keep their
stored records (runs, size field, shadow bit) and changed ones are encoded
anew; the palette is padded to 256 colours as a load pads it. Each file is
written whole or not at all.
"""
from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Iterable, List, Optional, Sequence, Tuple, Union

import _duziv_tools
import duziv

from duziv_tools.encode import FramePlan, encode_palette, palette_location
from duziv_tools.disk.writing import write_bytes, written_together
from duziv_tools.disk.paths import PathLike, reaches_stdout, shown
from duziv_tools.defaults import SHADOW_ALPHA  # the scene's default, as ``oxa render`` draws it
from duziv_tools.loading.load import BACKGROUND, FRAME, SHADOW, Load, load_built, open_animation
from duziv_tools.failure import Failure
from duziv_tools.loading.notes import carried, write

if TYPE_CHECKING:
    import numpy as np
    from PIL import Image

__all__ = ["Animation", "AnimationFrame", "encode_plans"]

Color = Tuple[int, int, int, int]
PALETTE_SIZE = 256
FILL: Color = (0, 0, 0, 255)  # what a load puts after a palette file's colours

# One frame as the native encoder takes it: (indices, painted, x, y, shadow),
# or a load's stored frame, (load, index, x, y, shadow).
DoorFrame = Tuple[Any, Any, int, int, bool]


def plan_frame(plan: FramePlan) -> DoorFrame:
    """A frame plan (rows of indices, -1 or None where transparent) as the
    native encoder takes it."""
    import numpy as np

    rows = plan.rows
    if isinstance(rows, np.ndarray):
        grid = rows
    else:
        width = plan.width
        grid = np.full((len(rows), width), -1, dtype=np.int16)
        for y, row in enumerate(rows):
            grid[y, : len(row)] = [-1 if v is None else v for v in row]
    if grid.size and (grid.max() > 255 or grid.min() < -1):
        bad = int(grid.max()) if grid.max() > 255 else int(grid.min())
        raise ValueError(f"palette index {bad} is outside 0..255")
    painted = np.ascontiguousarray(grid >= 0).view(np.uint8)
    indices = grid.astype(np.uint8)
    return (indices, painted, int(plan.x_offset), int(plan.y_offset), bool(plan.shadow))


class _Planned(Sequence[DoorFrame]):
    """Frame plans handed to the native encoder one at a time: each frame's
    planes are made when the encoder reaches it and let go after."""

    def __init__(self, plans: Sequence[FramePlan]) -> None:
        self._plans = plans

    def __len__(self) -> int:
        return len(self._plans)

    def __getitem__(self, index: Any) -> Any:
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        try:
            return plan_frame(self._plans[index])
        except ValueError as e:
            raise ValueError(f"frame {index}: {e}") from None


def encode_plans(plans: Sequence[FramePlan], location: str, speed: int = 0, background: bool = False) -> bytes:
    """The animation file ``OxaF.save`` writes for these frame plans, encoded
    by the native library; ValueError for what the format cannot hold."""
    return _encode(_Planned(plans), location, speed, background)


def _encode(frames: Sequence[DoorFrame], location: str, speed: int, background: bool) -> bytes:
    if not 0 <= speed <= 0xFFFFFFFF:
        raise ValueError(f"speed {speed} is outside 0..4294967295")
    try:
        return _duziv_tools.encode_animation(frames, os.fsencode(location), speed, background)
    except OverflowError as e:
        raise ValueError(str(e)) from None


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
        # A background frame keeps the shadow bit it was stored with, and is
        # drawn and saved by it.
        self._stored_shadow: bool = info.is_shadow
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

    @property
    def shadow(self) -> bool:
        """Whether the frame is stored, drawn and saved as a shadow frame."""
        if self.kind == BACKGROUND:
            return self._stored_shadow
        return self.kind == SHADOW

    def _stored_planes(self) -> Tuple[np.ndarray, np.ndarray]:
        import numpy as np

        door = self._load.door
        return np.asarray(door.indices(self._index)), np.asarray(door.painted(self._index))

    def _arrays(self) -> None:
        if self._indices is not None:
            return
        import numpy as np

        indices, painted = self._stored_planes()
        self._indices = np.array(indices, dtype=np.uint8)
        self._mask = painted != 0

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

        door = self._owner._rendered_door()
        index = self._owner.frames.index(self)
        return np.array(door.pixels(index), dtype=np.uint8)

    def _changed(self) -> bool:
        if self.shadow != self._stored_shadow and self.kind != BACKGROUND:
            return True
        if self._indices is None or self._mask is None:
            return False
        import numpy as np

        info = self._load.frames[self._index]
        if self._indices.shape != (info.height, info.width):
            return True
        stored_indices, painted = self._stored_planes()
        if not np.array_equal(painted != 0, self._mask):
            return True
        if self.shadow:
            return False
        return not np.array_equal(stored_indices[self._mask], self._indices[self._mask])

    def _door_frame(self) -> DoorFrame:
        """The frame as the native encoder takes it: its stored record while
        its arrays are unchanged, else its arrays."""
        if not self._changed():
            return (self._load.door, self._index, self.x_offset, self.y_offset, self.shadow)
        import numpy as np

        mask = np.ascontiguousarray(self.mask).view(np.uint8)
        return (np.ascontiguousarray(self.indices), mask, self.x_offset, self.y_offset, self.shadow)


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
            palette = load.colors
        self._colors: List[Color] = list(palette)
        self._palette: Optional[np.ndarray] = None
        self.speed: int = load.speed
        self.frames: List[AnimationFrame] = [AnimationFrame(self, load, i) for i in range(len(load.frames))]
        self._originals = list(self.frames)
        self._drawn: Optional[Tuple[bytes, bytes, Any]] = None  # the last edited state loaded, and its load
        # What the source said that the file cannot hold (duziv_tools.loading.notes.Notes):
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

    def _as_loaded(self) -> bool:
        """Whether the animation is still exactly what its load read."""
        if self.frames != self._originals:
            return False
        if self._palette is not None and self._palette.tolist() != [list(c) for c in self._colors]:
            return False
        for frame, info in zip(self.frames, self._load.frames):
            if frame._indices is not None or frame.kind != info.kind:
                return False
            if (frame.x_offset, frame.y_offset) != (info.x_offset, info.y_offset):
                return False
        return True

    def _rendered_door(self) -> Any:
        """The native load whose pixels are this animation's as it stands:
        its own load while nothing changed, else the edited animation
        encoded and loaded from memory (kept until the next change)."""
        if self._as_loaded() and self._load.door.rendered:
            return self._load.door
        anim, pal = self.encoded("")
        if self._drawn is None or self._drawn[:2] != (anim, pal):
            self._drawn = (anim, pal, load_built(anim, pal).door)
        return self._drawn[2]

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
        frames: List[DoorFrame] = []
        for i, grid in enumerate(indices):
            array = np.asarray(grid)
            if array.ndim != 2:
                raise ValueError(f"frame {i}: indices are a (height, width) array, not {array.shape}")
            _check_indices(array)
            mask = np.ones(array.shape, dtype=bool) if masks is None or masks[i] is None else np.asarray(masks[i], dtype=bool)
            if mask.shape != array.shape:
                raise ValueError(f"frame {i}: the mask is {mask.shape}, the indices {array.shape}")
            x, y = offsets[i] if offsets is not None else (0, 0)
            frames.append((array.astype(np.uint8), np.ascontiguousarray(mask).view(np.uint8), int(x), int(y), i in shadows))
        return cls._built(frames, colors, background, speed)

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
        from duziv_tools.colors.matching import ColorMatcher, frame_plan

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
                plans.append(plan_frame(frame_plan(rgba, None if i in shadows else matcher, offset, f"image {i}")))
            except Failure as e:
                raise ValueError(f"{e.path}: {e}") from None
        return cls._built(plans, colors, background, speed)

    @classmethod
    def _built(cls, frames: Sequence[DoorFrame], colors: List[Color], background: bool, speed: int) -> Animation:
        """Encode the frames and load them from memory, so the new animation
        holds exactly what a file of them holds."""
        if background and not frames:
            raise ValueError("a background frame needs at least one frame")
        anim = _encode(frames, "a.pal", speed, background)
        try:
            load = load_built(anim, encode_palette(colors))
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

        if not 0 <= shadow_alpha <= 255:
            raise ValueError("shadow_alpha is 0..255")
        door = self._rendered_door()
        box: Optional[Tuple[int, ...]] = None
        if canvas is not None:
            box = (0, 0, *canvas) if len(canvas) == 2 else tuple(canvas)
            if len(box) != 4:
                raise ValueError("canvas is (width, height) or (left, top, right, bottom)")
        else:
            # The canvas the notes give, else the box around every frame.
            box = self.notes.box() if self.notes is not None else None
            if box is None:
                box = door.scene_box
            if box is None:
                raise ValueError("every frame is empty; there is no scene to draw")
        left, top, right, bottom = (int(v) for v in box)
        if right <= left or bottom <= top:
            raise ValueError(f"the canvas {tuple(box)} holds no pixels")
        out = []
        for index in range(door.scene_count):
            picture = np.empty((bottom - top, right - left, 4), dtype=np.uint8)
            door.draw_scene(picture, index, left, top, shadow_alpha)
            out.append(picture)
        return out

    def to_pil(self, canvas: Optional[Sequence[int]] = None, shadow_alpha: int = SHADOW_ALPHA) -> List[Image.Image]:
        """``scene`` as Pillow RGBA images."""
        from PIL import Image

        return [Image.fromarray(picture) for picture in self.scene(canvas, shadow_alpha)]

    # ------------------------------------------------------------- saving

    def encoded(self, location: str) -> Tuple[bytes, bytes]:
        """The animation file and palette file bytes ``save`` writes, with
        ``location`` stored as the palette's location."""
        frames = []
        for i, frame in enumerate(self.frames):
            if frame.kind == BACKGROUND and i != 0:
                raise ValueError(f"frame {i} is a background frame; only the first frame can be")
            frames.append(frame._door_frame())
        anim = _encode(frames, location, self.speed, self.has_background)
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
        with written_together():
            write_bytes(pal, pal_bytes)
            write_bytes(target, anim_bytes)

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
    from duziv_tools.colors.quantise import build_palette

    built = build_palette(images)
    if not built.exact:
        raise ValueError(
            f"the pictures hold {built.distinct} distinct visible colours; a palette holds 256 "
            "(reduce them first, or give a palette)"
        )
    return (list(built.colors) or [FILL]) + [FILL] * (PALETTE_SIZE - max(1, len(built.colors)))


__all__ += ["auto_palette", "BACKGROUND", "SHADOW", "FRAME"]
