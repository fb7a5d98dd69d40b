"""The output formats of ``oxa render`` and ``oxa batch``, in one registry:
each format's name, what it writes, the names of the files it makes, and the
options that shape it. The parser lists the names from here, ``render`` and
``batch`` call the writers, and ``--resume`` records the options each format
read. Needs only the standard library: writers are imported when called.
"""
from __future__ import annotations

import importlib
import os
import re
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple

from duziv_tools.defaults import ALPHA_THRESHOLD, DEFAULT_MS, MAX_PIXELS, SHADOW_ALPHA
from duziv_tools.failure import Failure

if TYPE_CHECKING:
    from duziv_tools.loading.load import Load


@dataclass
class Options:
    """How to render; one set per ``oxa render`` or ``oxa batch`` run."""

    formats: Sequence[str] = ("png",)
    canvas: bool = False  # PNG frames placed on the scene
    shadow_alpha: int = SHADOW_ALPHA
    ms: Optional[int] = None  # frame duration; default DEFAULT_MS
    ms_per_speed: Optional[float] = None  # or the stored speed times this
    palette: str = ""  # io_pal: a palette file instead of the stored one
    alpha_threshold: int = ALPHA_THRESHOLD  # GIF: alpha at or above this is opaque
    compress_level: int = 6  # PNG and APNG zlib level
    max_pixels: int = MAX_PIXELS  # refuse scenes and frames above this many pixels
    canvas_size: Optional[Tuple[int, int]] = None  # the scene on W x H from (0, 0); None: the union of the frames
    scale: int = 1  # every picture enlarged N times, nearest neighbour
    # (first, last) ranges of picked frames: scene frames for scene pictures,
    # stored frames for PNG frames and sheets; None: all
    frames: Optional[Sequence[Tuple[int, int]]] = None
    bg: Optional[Tuple[int, int, int, int]] = None  # a colour under every scene picture and PNG frame
    sheet_columns: Optional[int] = None  # frames per sheet row; None: about as many as rows
    sheet_padding: int = 0  # clear pixels between neighbouring frames of a sheet
    sheet_extrude: int = 0  # each frame's edge pixels repeated this many times around it
    atlas: str = "oxa"  # the sheet's JSON: oxa, hash or array
    sheet_pack: bool = False  # frames packed by size rather than laid on shelves
    sheet_border: int = 0  # clear pixels round the sheet's outer edge
    sheet_merge_duplicates: bool = False  # identical frames stored once, their entries sharing a rectangle
    name_format: Optional[str] = None  # hash/array keys, from {name} and {index}; None: NAME_FORMAT
    indexed: bool = False  # PNG frames and sheets as palette pictures of the stored indices

    @property
    def scene_pngs(self) -> bool:
        """PNG frames are scene frames: --canvas, or a canvas size given."""
        return self.canvas or self.canvas_size is not None

    def duration(self, speed: int) -> int:
        if self.ms_per_speed is None:
            return DEFAULT_MS if self.ms is None else self.ms
        if speed == 0:
            # Imports from stills store 0: there is no duration to scale.
            return DEFAULT_MS
        ms = round(speed * self.ms_per_speed)
        if ms <= 0:
            raise Failure(f"speed {speed} times --ms-per-speed {self.ms_per_speed:g} is no duration; give --ms")
        return ms

    def timing_warning(self, speed: int) -> Optional[str]:
        """What the render says when --ms-per-speed meets a stored speed of 0."""
        if self.ms_per_speed is not None and speed == 0:
            return f"its stored speed is 0: frames last the default {DEFAULT_MS} ms, not speed times --ms-per-speed"
        return None

    def as_dict(self) -> Dict[str, Any]:
        out = asdict(self)
        out["formats"] = list(self.formats)
        return out


# The keys of a hash or array atlas: {name} is the animation's name, {index} the frame's.
NAME_FORMAT = "{name}_{index:03d}.png"
_NAME_FIELDS = {"name": "", "index": 0}


def name_format(text: str) -> str:
    """``text`` when it is a format string whose only fields are {name} and
    {index}, each with at most a plain format suffix: no attribute or item of
    either, no conversion, no nested field. ValueError, with the reason,
    otherwise."""
    import string

    fields = 0
    try:
        parsed = list(string.Formatter().parse(text))
    except ValueError as e:
        raise ValueError(f"--name-format {text!r}: {e}") from None
    for _, field_name, suffix, conversion in parsed:
        if field_name is None:
            continue
        if field_name not in _NAME_FIELDS:
            raise ValueError(f"--name-format {text!r}: {{{field_name}}} is not a field; the fields are {{name}} and {{index}}")
        if conversion is not None or "{" in (suffix or ""):
            raise ValueError(f"--name-format {text!r}: {{{field_name}}} takes a plain format suffix only, such as {{index:03d}}")
        try:
            format(_NAME_FIELDS[field_name], suffix or "")
        except ValueError as e:
            raise ValueError(f"--name-format {text!r}: {{{field_name}:{suffix}}}: {e}") from None
        fields += 1
    if not fields:
        raise ValueError(f"--name-format {text!r} has no field: every frame would get the same key")
    return text


Writer = Callable[["Load", Path, str, Options], List[Path]]


@dataclass(frozen=True)
class Format:
    name: str
    help: str
    writer: str  # "module:function", imported on first use
    names: Tuple[str, ...]  # files made, with {stem}; "{stem}_NNN.png" stands for one per frame
    options: Tuple[str, ...]  # Options fields that shape the output
    kind: str = "picture"

    def write(self, load: "Load", out: Path, stem: str, options: Options) -> List[Path]:
        module, function = self.writer.split(":")
        writer: Writer = getattr(importlib.import_module(module), function)
        return writer(load, out, stem, options)

    def files(self, stem: str, frames: int) -> List[str]:
        """The names written for an animation of ``frames`` frames (every one
        that could be: empty frames get no PNG, so fewer may appear)."""
        out: List[str] = []
        for pattern in self.names:
            if "NNN" in pattern:
                out += [pattern.format(stem=stem).replace("NNN", f"{i:03d}") for i in range(frames)]
            else:
                out.append(pattern.format(stem=stem))
        return out

    def claims(self, stem: str, name: str) -> bool:
        """True when a file called ``name`` could be one this format writes for ``stem``."""
        for pattern in self.names:
            regex = re.escape(pattern.format(stem=stem)).replace("NNN", r"\d{3,}")
            if re.fullmatch(regex, name):
                return True
        return False


_TIMING = ("shadow_alpha", "ms", "ms_per_speed")
_PICTURE = ("canvas_size", "scale", "frames", "bg")

FORMATS: Dict[str, Format] = {
    f.name: f
    for f in (
        Format(
            "png", "a PNG per frame (with --canvas, per scene frame)", "duziv_tools.pictures.render:write_pngs",
            ("{stem}_NNN.png",), ("canvas", "shadow_alpha", "compress_level", "indexed") + _PICTURE,
        ),
        Format(
            "gif", "the scene animated", "duziv_tools.pictures.render:write_gif",
            ("{stem}.gif",), _TIMING + ("alpha_threshold",) + _PICTURE,
        ),
        Format(
            "apng", "the scene animated", "duziv_tools.pictures.render:write_apng",
            ("{stem}.apng",), _TIMING + ("compress_level",) + _PICTURE,
        ),
        Format("webp", "the scene animated", "duziv_tools.pictures.render:write_webp", ("{stem}.webp",), _TIMING + _PICTURE),
        Format(
            "sheet", "a sprite sheet and a JSON atlas", "duziv_tools.pictures.render:write_sheet",
            ("{stem}.sheet.png", "{stem}.sheet.json"),
            ("compress_level", "ms", "ms_per_speed", "scale", "frames", "canvas_size")
            + ("sheet_columns", "sheet_padding", "sheet_extrude", "atlas")
            + ("sheet_pack", "sheet_border", "sheet_merge_duplicates", "name_format", "indexed"),
        ),
    )
}

# Beside the outputs of one source; written last, so its presence says they are whole.
MANIFEST = "{stem}.oxa-done.json"


def per_frame_names(folder: Path) -> Dict[str, List[str]]:
    """The per-frame names present in ``folder`` (NAME_NNN.png), by the stem
    they belong to: one listing for any number of animations."""
    patterns = [
        re.compile(re.escape(p).replace(re.escape("{stem}"), "(.*)").replace("NNN", r"\d{3,}"))
        for f in FORMATS.values() for p in f.names if "NNN" in p
    ]
    found: Dict[str, List[str]] = {}
    try:
        present = os.listdir(folder)
    except OSError:
        return found
    for name in present:
        for pattern in patterns:
            match = pattern.fullmatch(name)
            if match:
                found.setdefault(match.group(1), []).append(name)
    return found


def output_names(
    folder: Path, stem: str, options: Options, frames: Optional[int] = None, manifest: bool = False,
    present: Optional[Dict[str, List[str]]] = None,
) -> List[Path]:
    """Every path a render of ``stem`` into ``folder`` could write: the names
    for ``frames`` frames, or without a count the fixed names and the
    per-frame names already present (only those can reach an input through
    a link; ``present`` is ``per_frame_names(folder)`` when known)."""
    if frames is None and present is None:
        present = per_frame_names(folder)
    names: List[str] = []
    for name in options.formats:
        fmt = FORMATS[name]
        names += fmt.files(stem, frames or 0)
        if frames is None and present is not None:
            names += [n for n in present.get(stem, []) if fmt.claims(stem, n)]
    if manifest:
        names.append(MANIFEST.format(stem=stem))
    return [folder / n for n in dict.fromkeys(names)]


def chosen(names: Sequence[str]) -> List[Format]:
    return [FORMATS[n] for n in names]


def shaping_options(options: Options, fmt: Format) -> Dict[str, Any]:
    """The options that shaped one format's output, for the --resume manifest."""
    every = options.as_dict()
    shaped = {name: every[name] for name in fmt.options}
    shaped["palette"] = options.palette
    return shaped
