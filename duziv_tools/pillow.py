"""Pillow plugin for animation files: ``import duziv_tools.pillow`` and
``PIL.Image.open("a.oxa")`` shows the scene, ``im.save("b.oxa", ...)`` writes
one, and imageio's Pillow plugin reads and writes them too.

Opening reads the file's bytes once and hands them to the native library,
which finds the palette as ``oxa`` does (from the folder of the file's
name) and reads the records without rendering; what the image will hold
(every stored frame and the canvas) is bounded against Pillow's
decompression-bomb limit. The first ``load()`` renders the frames; each
scene frame is composed when it is first looked at.
"""
from __future__ import annotations

import os
import stat
import warnings
from dataclasses import dataclass
from typing import IO, Any, Dict, List, Optional, Sequence, Union

from PIL import Image, ImageFile, ImageSequence, UnidentifiedImageError

from duziv_tools.disk.writing import write_bytes
from duziv_tools.disk.paths import reaches_stdout, shown
from duziv_tools.defaults import DEFAULT_MS, SHADOW_ALPHA
from duziv_tools.loading.load import Load, load_raw, plane_view, scene_frames
from duziv_tools.failure import Failure
from duziv_tools.pictures.render import DrawnScene
from duziv_tools.loading.animation import Animation
from duziv_tools.encode import palette_location
from duziv_tools.loading.notes import carried, write

__all__ = ["FORMAT", "OxaImageFile", "StoredFrame", "register", "DURATION_MS", "SHADOW_ALPHA"]

FORMAT = "OXA"
EXTENSION = ".oxa"
MAGIC = b"FAXO"
MIME = "image/x-oxa"
# What ``oxa render`` uses when nothing is said, under this module's names too.
DURATION_MS = DEFAULT_MS


def _accept(prefix: bytes) -> bool:
    # A file without a header block has no magic to tell it by; _open claims
    # it by its name and refuses every other file at once.
    return True


def _named(fp: IO[bytes], filename: Union[str, bytes, None]) -> Optional[str]:
    """The file's name as a path: Pillow's filename, else the file object's
    own ``name`` (imageio and ``open()`` hand over objects that have one)."""
    for name in (filename, getattr(fp, "name", None)):
        if isinstance(name, (str, bytes)) and name:
            return os.fsdecode(name)
    return None


def check_pixels(pixels: int) -> None:
    """Pillow's decompression-bomb rule applied to the pixels the image will
    hold (every stored frame, which the module renders together, and the
    canvas): a warning above ``Image.MAX_IMAGE_PIXELS``,
    ``DecompressionBombError`` above twice that."""
    limit = Image.MAX_IMAGE_PIXELS
    if limit is None:
        return
    if pixels > 2 * limit:
        raise Image.DecompressionBombError(
            f"the stored frames and the canvas hold {pixels} pixels, more than twice the limit of {limit} pixels: "
            "could be a decompression bomb DOS attack"
        )
    if pixels > limit:
        warnings.warn(
            f"the stored frames and the canvas hold {pixels} pixels, more than the limit of {limit} pixels: "
            "could be a decompression bomb DOS attack",
            Image.DecompressionBombWarning,
            stacklevel=2,
        )


def _read_all(fp: IO[bytes]) -> bytes:
    """The stream's bytes; a file descriptor that is not a regular file (a
    device, a FIFO) is refused rather than read without end."""
    try:
        fd = fp.fileno()
    except (AttributeError, OSError, ValueError):
        fd = -1
    if fd >= 0 and not stat.S_ISREG(os.fstat(fd).st_mode):
        raise UnidentifiedImageError("not a regular file")
    fp.seek(0)
    return fp.read()


@dataclass
class StoredFrame:
    """One stored frame at its own size: ``image`` is mode "P" with the
    animation's palette as RGBA entries (a shadow frame's palette is opaque
    black throughout), ``mask`` is mode "L", 255 where a run paints and 0
    elsewhere (every index is a real colour, so transparency cannot live in
    the palette)."""

    image: Image.Image
    mask: Image.Image
    x_offset: int
    y_offset: int
    kind: str  # "background", "shadow" or "frame"


class OxaImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "OX1 animation"
    _close_exclusive_fp_after_loading = False

    def _open(self) -> None:
        fp = self.fp
        assert fp is not None
        name = _named(fp, self.filename)
        head = fp.read(4)
        if head != MAGIC and not (name and name.lower().endswith(EXTENSION)):
            raise SyntaxError("not an animation file")
        raw = _read_all(fp)
        if name is None:
            raise UnidentifiedImageError(
                "a file object without a name: no folder to find the palette from; open the animation by its path"
            )
        try:
            load = load_raw(name, raw, _status(fp), render=False)
        except Failure as e:
            raise OSError(f"cannot load: {e}") from None
        del raw
        if not load.frame_count:
            raise UnidentifiedImageError("the animation has no frames")
        pal = load.palette
        if pal.path is None:
            where = f"tried {', '.join(shown(t) for t in pal.tried)}" if pal.tried else "no folder to search from"
            raise UnidentifiedImageError(f"{shown(name)}: palette {shown(pal.location)!r} not found ({where})")
        self._load = load
        if not load.frames or not pal.colors:
            raise UnidentifiedImageError(
                f"{shown(name)}: nothing to render: "
                + (pal.problem or "no palette colours" if load.frames else "no frames")
            )
        box = load.box
        if load.notes is not None and load.notes.box() is not None:
            box = load.notes.box()
        if box is None:
            raise UnidentifiedImageError(f"{shown(name)}: every frame is empty; there is no scene to draw")
        self._box = box
        self._backdrop, self._shadows, self._order = scene_frames(load.frames)
        self._scene: Optional[DrawnScene] = None
        self._mode = "RGBA"
        self._size = (box[2] - box[0], box[3] - box[1])
        check_pixels(load.layout.pixels + self._size[0] * self._size[1])
        self._frame = 0
        self._shown_frame = -1
        self._frame_info(0)

    def _frame_info(self, index: int) -> None:
        shown_index = self._order[index] if self._order else None
        if shown_index is None:
            shown_index = self._backdrop if self._backdrop is not None else (self._shadows or [0])[0]
        frame = self._load.frames[shown_index]
        notes = self._load.notes
        self.info.update(
            duration=(notes.duration(shown_index) if notes is not None else None) or DURATION_MS,
            loop=notes.loop if notes is not None and notes.loop is not None else 0,
            notes_problem=self._load.notes_problem,
            frame=shown_index,
            kind=frame.kind,
            x_offset=frame.x_offset,
            y_offset=frame.y_offset,
            speed=self._load.speed,
        )

    @property
    def n_frames(self) -> int:
        return max(1, len(self._order))

    @property
    def is_animated(self) -> bool:
        return self.n_frames > 1

    def seek(self, frame: int) -> None:
        if not self._seek_check(frame):
            return
        self._frame = frame
        self._frame_info(frame)

    def tell(self) -> int:
        return self._frame

    def load(self) -> Any:
        if self._shown_frame != self._frame:
            truncation = self._load.truncation
            if truncation is not None and not ImageFile.LOAD_TRUNCATED_IMAGES:
                raise OSError(f"image file is truncated: it {truncation}".replace("; missing bytes read as zero", ""))
            if self._scene is None:
                try:
                    self._load.render(charged=False)
                except Failure as e:
                    raise OSError(f"cannot render: {e}") from None
                self._scene = DrawnScene(self._load, SHADOW_ALPHA, self._box)
            self.im = self._scene.frame(self._frame).im
            self._shown_frame = self._frame
            self.readonly = 0
        return Image.Image.load(self)

    @property
    def scene_offset(self) -> tuple[int, int]:
        """Where the canvas's top-left corner lies in the frames' coordinates."""
        return self._box[0], self._box[1]

    def stored_frames(self) -> List[StoredFrame]:
        """Every stored frame at its own size with its offsets and kind, as
        palette images with a mask of painted pixels; not part of ``seek``,
        whose frames all have the canvas's size."""
        load = self._load
        palette = load.door.palette_colors
        shadow_palette = bytes((0, 0, 0, 255)) * (len(palette) // 4)
        out = []
        for frame in load.frames:
            size = (frame.width, frame.height)
            image = Image.frombytes("P", size, plane_view(load.door.indices(frame.index)).tobytes())
            # The stored shadow bit decides, as the renderer's: a background
            # frame that has it is drawn as shadow too.
            image.putpalette(shadow_palette if frame.is_shadow else palette, "RGBA")
            mask = Image.frombytes("L", size, plane_view(load.door.painted(frame.index)).tobytes())
            out.append(StoredFrame(image, mask, frame.x_offset, frame.y_offset, frame.kind))
        return out

    @property
    def animation_load(self) -> Load:
        """The model of the load behind this image (its frames rendered once
        the image is loaded)."""
        return self._load


def _status(fp: IO[bytes]) -> Optional[os.stat_result]:
    try:
        return os.fstat(fp.fileno())
    except (AttributeError, OSError, ValueError):
        return None


# ------------------------------------------------------------------ saving


def _frames_to_save(im: Image.Image, save_all: bool) -> List[Image.Image]:
    if not save_all:
        return [im.copy()]
    frames: List[Image.Image] = []
    for sequence in [im, *im.encoderinfo.get("append_images", [])]:
        current = sequence.tell()
        for frame in ImageSequence.Iterator(sequence):
            frames.append(frame.copy())
        sequence.seek(current)
    return frames


def _save(im: Image.Image, fp: IO[bytes], filename: Union[str, bytes]) -> None:
    _save_frames(im, fp, filename, save_all=False)


def _save_all(im: Image.Image, fp: IO[bytes], filename: Union[str, bytes]) -> None:
    _save_frames(im, fp, filename, save_all=True)


def _save_frames(im: Image.Image, fp: IO[bytes], filename: Union[str, bytes], save_all: bool) -> None:
    info: Dict[str, Any] = im.encoderinfo
    name = _named(fp, filename)
    palette = info.get("palette", "auto")
    palette_out = info.get("palette_out")
    folder = os.path.dirname(os.path.abspath(name)) if name else None
    if isinstance(palette, str) and palette == "auto":
        if palette_out is None:
            if name is None:
                raise ValueError('saving to a file object without a name needs palette_out= (where palette="auto" goes)')
            stem = os.path.splitext(os.path.basename(name))[0]
            palette_out = os.path.join(folder or ".", "pal", stem + ".pal")
        pal_path: Optional[str] = os.fsdecode(palette_out)
    elif isinstance(palette, (str, bytes, os.PathLike)):
        pal_path = os.fsdecode(palette)
        palette_out = None
    else:
        raise ValueError('palette= is a palette file or "auto"')
    assert pal_path is not None
    project = info.get("project")
    if project is None:
        if folder is None:
            raise ValueError("saving to a file object without a name needs project= (the palette is stored relative to it)")
        project = folder
    speed = info.get("speed")
    if speed is None:
        duration = info.get("duration", im.info.get("duration"))
        speed = int(duration) if isinstance(duration, (int, float)) else 0
    frames = _frames_to_save(im, save_all)
    anim = Animation.from_images(
        frames,
        palette=palette,
        offsets=info.get("offsets"),
        background=bool(info.get("background", False)),
        shadow=info.get("shadow", ()),
        speed=speed,
    )
    anim_bytes, pal_bytes = anim.encoded(palette_location(pal_path, os.fsdecode(project)))
    if palette_out is not None:
        os.makedirs(os.path.dirname(os.path.abspath(pal_path)), exist_ok=True)
        write_bytes(pal_path, pal_bytes)
    fp.write(anim_bytes)
    notes = _notes_to_carry(im, len(frames), info.get("offsets") is None)
    if notes is not None and name is not None:
        if not reaches_stdout(name):
            write(name, notes, anim_bytes)


def _notes_to_carry(im: Image.Image, frames: int, on_canvas: bool) -> Any:
    """The notes of an opened animation being saved again, for its ``frames``
    scene frames: their canvas is the pictures' own, so the new offsets are
    canvas positions (``on_canvas``; offsets given place them elsewhere)."""
    load = im.animation_load if isinstance(im, OxaImageFile) else None
    if load is None or load.notes is None:
        return None
    notes = carried(load.notes, frames)
    if notes is None:
        return None
    notes.origin = (0, 0)
    if not on_canvas:
        notes.canvas = None
    return notes if notes.said else None


# --------------------------------------------------------------- registering


def register() -> None:
    """Register the format with Pillow for opening and saving (idempotent;
    importing this module does it)."""
    Image.register_open(FORMAT, OxaImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_save_all(FORMAT, _save_all)
    Image.register_extension(FORMAT, EXTENSION)
    Image.register_mime(FORMAT, MIME)


register()
