"""What every command shares: usage errors, one-line reports, the number
types of the options, and the render options of ``render`` and ``batch``."""
from __future__ import annotations

import argparse
import importlib.util
import math
import os
import sys
from pathlib import Path
from typing import Any, Callable, Dict, List, NoReturn, Optional, Sequence, Tuple, TypeVar

from duziv_tools.disk.paths import is_regular, shown
from duziv_tools.pictures.registry import FORMATS, Options, name_format
from duziv_tools.defaults import ALPHA_THRESHOLD, DEFAULT_MS, SHADOW_ALPHA

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2
NEEDS_EXTRA = "needs Pillow and numpy: python3 -m pip install Pillow numpy"


class UsageError(Exception):
    """Arguments that parse but do not fit together; exit status 2."""


class Parser(argparse.ArgumentParser):
    """Usage errors as one line, with where to find help."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: {shown(message)} (see '{self.prog} --help')\n")


def report(path: object, reason: str) -> None:
    """One failed input: "oxa: <path>: <reason>", escaped, on one line."""
    print(f"oxa: {shown(path)}: {shown(reason)}", file=sys.stderr)


def warn(path: object, reason: str) -> None:
    print(f"oxa: {shown(path)}: warning: {shown(reason)}", file=sys.stderr)


def describe(text: str, examples: str) -> Dict[str, Any]:
    return {
        "description": text,
        "epilog": "examples:\n" + examples,
        "formatter_class": argparse.RawDescriptionHelpFormatter,
    }


def needs_extra() -> None:
    """Refuse early, in one line, when the cli extra is missing (without
    importing them: a batch of PNGs never loads numpy)."""
    if importlib.util.find_spec("numpy") is None or importlib.util.find_spec("PIL") is None:
        raise UsageError(NEEDS_EXTRA)


def make_folder(folder: str) -> None:
    try:
        Path(folder).mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise UsageError(f"{shown(folder)}: cannot make the output folder: {e.strerror}") from None


def check_palette(palette: str) -> None:
    """A --palette given for every input must be a regular file (the module
    opens it by name and would wait forever on a FIFO) holding this project's
    palette, not another program's (the module would read its bytes as colours)."""
    if palette and os.path.exists(palette) and not os.path.isdir(palette):
        why = is_regular(palette)
        if why is not None:
            raise UsageError(f"{shown(palette)}: {why}")
        from duziv_tools.foreign.palettes import foreign_palette

        foreign = foreign_palette(palette)
        if foreign is not None:
            raise UsageError(foreign)


def palette_of(path: str, override: str) -> Optional[str]:
    """The palette file a load of ``path`` would read; None when there is
    none or the file is unreadable."""
    from duziv_tools.loading.load import palette_of as found

    return found(path, override)


def _formats(text: str) -> List[str]:
    chosen = [f.strip().lower() for f in text.split(",") if f.strip()]
    wrong = [f for f in chosen if f not in FORMATS]
    if not chosen or wrong:
        raise argparse.ArgumentTypeError(f"formats are {', '.join(FORMATS)}, not {text!r}")
    return list(dict.fromkeys(chosen))


N = TypeVar("N", int, float)


def number(
    parse: Callable[[str], N], fits: Callable[[N], bool], refusal: str, what: str = "a number"
) -> Callable[[str], N]:
    """An argparse type: ``parse`` the text, then refuse a value that does not
    ``fit``, saying ``refusal`` (formatted with the value)."""

    def convert(text: str) -> N:
        try:
            value = parse(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not {what}") from None
        if not fits(value):
            raise argparse.ArgumentTypeError(refusal.format(value))
        return value

    return convert


byte = number(lambda t: int(t, 0), lambda v: 0 <= v <= 255, "{} is outside 0..255")
positive = number(int, lambda v: v >= 1, "{} is not at least 1", "a whole number")
natural = number(int, lambda v: 0 <= v <= 4096, "{} is outside 0..4096", "a whole number")
positive_real = number(float, lambda v: v > 0 and math.isfinite(v), "{} is not a number above 0")
real = number(float, math.isfinite, "{} is not a finite number")
factor = number(float, lambda v: v >= 0 and math.isfinite(v), "{} is not a finite number of 0 or more")
speed = number(lambda t: int(t, 0), lambda v: 0 <= v <= 0xFFFFFFFF, "{} does not fit 32 bits")
level = number(int, lambda v: 0 <= v <= 9, "{} is outside 0..9", "a whole number")
alpha_level = number(lambda t: int(t, 0), lambda v: 1 <= v <= 255, "{} is outside 1..255")
pixel_cap = number(int, lambda v: v >= 1, "{} is not at least 1", "a whole number")


def swap(text: str) -> Tuple[int, int]:
    parts = text.split(":")
    if len(parts) != 2:
        raise argparse.ArgumentTypeError(f"a swap is I:J, not {text!r}")
    return byte(parts[0]), byte(parts[1])


def offset(text: str) -> Tuple[int, int]:
    parts = text.split(",")
    try:
        x, y = (int(p) for p in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"an offset is X,Y, not {text!r}") from None
    if not (-32768 <= x <= 32767 and -32768 <= y <= 32767):
        raise argparse.ArgumentTypeError(f"offset {text} does not fit 16 bits")
    return x, y


def canvas_size(text: str) -> Tuple[int, int]:
    parts = text.lower().split("x")
    try:
        width, height = (int(p) for p in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"a canvas size is WxH, not {text!r}") from None
    if not (1 <= width <= 65535 and 1 <= height <= 65535):
        raise argparse.ArgumentTypeError(f"canvas {text}: each side is 1 to 65535 pixels")
    return width, height


def frame_ranges(text: str) -> List[Tuple[int, int]]:
    """``0-3,7,9-``: ranges of frame numbers counted from 0; an open end runs
    to the last frame (shown as -1)."""
    out: List[Tuple[int, int]] = []
    for part in text.split(","):
        first, dash, last = part.strip().partition("-")
        try:
            a = int(first)
            b = (-1 if last == "" else int(last)) if dash else a
        except ValueError:
            raise argparse.ArgumentTypeError(f"frames are N, N-M or N- separated by commas, not {text!r}") from None
        if a < 0 or (b != -1 and b < a):
            raise argparse.ArgumentTypeError(f"frames {part.strip()!r}: a range runs up from 0")
        out.append((a, b))
    return out


def color(text: str) -> Tuple[int, int, int, int]:
    digits = text[1:] if text.startswith("#") else text
    if len(digits) not in (6, 8) or any(c not in "0123456789abcdefABCDEF" for c in digits):
        raise argparse.ArgumentTypeError(f"a colour is #rrggbb or #rrggbbaa, not {text!r}")
    value = bytes.fromhex(digits if len(digits) == 8 else digits + "ff")
    return value[0], value[1], value[2], value[3]


ATLASES = ("oxa", "hash", "array")


def add_picture_options(p: argparse.ArgumentParser) -> None:
    """Canvas, scale, frames, background colour and sheet layout: what shapes
    each picture of ``render`` and ``batch``."""
    p.add_argument(
        "--canvas-size", type=canvas_size, metavar="WxH",
        help="the scene on a W x H canvas, frames placed at their stored offsets from (0,0); PNGs are then scene frames",
    )
    p.add_argument("--scale", type=positive, default=1, metavar="N", help="enlarge every picture N times, nearest neighbour")
    p.add_argument(
        "--frames", type=frame_ranges, metavar="0-3,7",
        help="only these frames, counted from 0: scene frames for scene pictures (GIF, APNG, WebP, "
        "--canvas/--canvas-size PNGs), stored frames for PNG frames and sheets",
    )
    p.add_argument("--bg", type=color, metavar="#rrggbb[aa]", help="a colour under every scene picture and PNG frame")
    p.add_argument("--sheet-columns", type=positive, metavar="N", help="frames per sheet row (default: about as many as rows)")
    p.add_argument("--sheet-padding", type=natural, default=0, metavar="P", help="clear pixels between sheet frames (default: 0)")
    p.add_argument(
        "--sheet-extrude", type=natural, default=0, metavar="E",
        help="repeat each sheet frame's edge pixels E times around it (default: 0)",
    )
    p.add_argument(
        "--atlas", choices=ATLASES, default="oxa",
        help="the sheet's JSON: oxa (this project's), hash or array (the common texture-atlas layouts)",
    )
    p.add_argument("--sheet-pack", action="store_true", help="pack sheet frames by size instead of in rows (skyline packing)")
    p.add_argument("--sheet-border", type=natural, default=0, metavar="N", help="clear pixels round the sheet's outer edge (default: 0)")
    p.add_argument(
        "--sheet-merge-duplicates", action="store_true",
        help="store identical sheet frames once; their atlas entries point at one rectangle",
    )
    p.add_argument(
        "--name-format", type=_name_format, metavar="FORMAT",
        help="keys of a hash or array atlas: a format string of {name} (the animation's) and {index} "
        "(the frame's), such as {name}-{index:02d} (default: {name}_{index:03d}.png)",
    )
    p.add_argument(
        "--indexed", action="store_true",
        help="PNG frames and sheets as palette PNGs: the animation's palette (alpha through tRNS) and its stored indices",
    )


def _name_format(text: str) -> str:
    try:
        return name_format(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def add_timing(p: argparse.ArgumentParser) -> None:
    timing = p.add_mutually_exclusive_group()
    timing.add_argument("--ms", type=positive, help=f"milliseconds per frame of an animated output (default: {DEFAULT_MS})")
    timing.add_argument(
        "--ms-per-speed", type=positive_real, metavar="MS",
        help="milliseconds per frame = the file's stored speed times MS (the file does not say what speed means)",
    )


def add_render_options(p: argparse.ArgumentParser, default_format: str) -> None:
    """The options of ``render`` and ``batch``; the formats come from the registry."""
    listed = "; ".join(f"{f.name} ({f.help})" for f in FORMATS.values())
    p.add_argument(
        "--format", type=_formats, default=[default_format], metavar="FMT[,FMT...]",
        help=f"{listed}; several with commas (default: {default_format})",
    )
    p.add_argument("--sheet", action="store_true", help="the same as adding sheet to --format")
    p.add_argument(
        "--canvas", action="store_true",
        help="PNG frames on the scene: placed by their offsets, over the background frame and shadows",
    )
    p.add_argument(
        "--shadow-alpha", type=byte, default=SHADOW_ALPHA, metavar="0..255",
        help=f"opacity of shadow frames drawn on the scene (default: {SHADOW_ALPHA})",
    )
    add_timing(p)
    add_picture_options(p)
    p.add_argument(
        "--alpha-threshold", type=alpha_level, default=ALPHA_THRESHOLD, metavar="1..255",
        help="GIF: pixels with alpha at or above this are opaque, below it transparent; "
        f"partly transparent pixels are counted and reported (default: {ALPHA_THRESHOLD})",
    )
    p.add_argument(
        "--compress-level", type=level, default=6, metavar="0..9",
        help="PNG, APNG and sheet zlib level: 0 stores, 1 is fastest, 9 smallest (default: 6)",
    )
    p.add_argument("--palette", default="", metavar="PAL", help="palette file to use instead of the one each animation names")


def render_options(args: argparse.Namespace) -> Options:
    formats = list(args.format)
    if args.sheet and "sheet" not in formats:
        formats.append("sheet")
    if args.name_format is not None and args.atlas == "oxa":
        raise UsageError("--name-format names the keys of --atlas hash or array")
    if args.indexed and not set(formats) & {"png", "sheet"}:
        raise UsageError("--indexed shapes png and sheet outputs; give --format png or sheet")
    return Options(
        formats=formats, canvas=args.canvas, shadow_alpha=args.shadow_alpha,
        ms=args.ms, ms_per_speed=args.ms_per_speed, palette=args.palette,
        canvas_size=args.canvas_size, scale=args.scale, frames=args.frames, bg=args.bg,
        sheet_columns=args.sheet_columns, sheet_padding=args.sheet_padding, sheet_extrude=args.sheet_extrude,
        atlas=args.atlas, alpha_threshold=args.alpha_threshold, compress_level=args.compress_level,
        sheet_pack=args.sheet_pack, sheet_border=args.sheet_border,
        sheet_merge_duplicates=args.sheet_merge_duplicates, name_format=args.name_format, indexed=args.indexed,
    )


def names(paths: Sequence[Path]) -> str:
    if len(paths) > 3:
        return f"{shown(paths[0].name)} .. {shown(paths[-1].name)} ({len(paths)} files)"
    return ", ".join(shown(p.name) for p in paths)
