"""``oxa palette``: make a palette from pictures, convert palettes between
this project's format and other programs', show one."""
from __future__ import annotations

import argparse
import os
from pathlib import Path
from typing import Any, List, Optional, Sequence

from duziv_tools.commands.common import EXIT_FAILED, EXIT_OK, UsageError, describe, needs_extra, report
from duziv_tools.disk.writing import write_bytes
from duziv_tools.disk.status import status
from duziv_tools.disk.claims import Claims
from duziv_tools.disk.paths import is_regular, os_reason, shown
from duziv_tools.foreign.palettes import FORMAT_NAMES, FORMATS
from duziv_tools.foreign.palette_file import MAX_COLORS
from duziv_tools.failure import Failure


def _colors(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if not 1 <= value <= MAX_COLORS:
        raise argparse.ArgumentTypeError(f"{value} is outside 1..{MAX_COLORS}")
    return value


def add(sub: Any) -> None:
    p = sub.add_parser(
        "palette", help="make a palette from pictures, convert one to or from other programs' formats, show one",
        **describe(
            "from: every distinct visible colour of the pictures (every frame of animated ones;\n"
            "pixels with alpha 0 need no entry) in the order they first appear, when they fit\n"
            "--colors; otherwise a quantisation that keeps alpha, reporting how many pixels moved\n"
            "and the largest RGBA distance. One indexed GIF, PNG or APNG (one palette for all its\n"
            "frames) gives its own palette, in its order, its transparent index as alpha 0.\n"
            "convert: between this project's .pal, GIMP .gpl, JASC-PAL text, Adobe .act (768\n"
            "bytes, or 772 with a count and a transparent index), hex lists (RRGGBB or RRGGBBAA\n"
            "per line) and PNG swatches (one pixel per colour). The input's format comes from\n"
            "its content, then its extension (a file whose first word, read as this project's\n"
            "colour count, matches its size is this project's palette), or --from; the output's\n"
            "from --to or its extension (.pal is this project's format unless --to jasc).\n"
            "show: index, RGBA and hex per colour, or with -o a swatch picture.\n"
            "A palette file is read whole; one above 16 MiB is refused.",
            "  oxa palette from walk_*.png -o pal/walk.pal\n"
            "  oxa palette from photo.png -o pal/photo.pal --colors 64\n"
            "  oxa palette convert game.gpl -o pal/game.pal\n"
            "  oxa palette convert pal/game.pal -o game.act\n"
            "  oxa palette convert pal/game.pal -o game_jasc.pal --to jasc\n"
            "  oxa palette show pal/game.pal\n"
            "  oxa palette show pal/game.pal -o swatch.png",
        ),
    )
    actions = p.add_subparsers(dest="palette_command", metavar="ACTION", parser_class=type(p))
    actions.required = True

    q = actions.add_parser("from", help="a palette from the colours of pictures")
    q.add_argument("images", nargs="+", metavar="IMAGE", help="still or animated images, or a sprite sheet's JSON atlas")
    q.add_argument("-o", "--out", required=True, metavar="OUT.pal", help="palette to write (format from --to or the extension)")
    q.add_argument("--colors", type=_colors, default=MAX_COLORS, metavar="N", help="at most N colours, 1..256 (default: 256)")
    q.add_argument("--to", choices=FORMATS, help="output format (default: from the extension)")
    q.set_defaults(run=run_from)

    q = actions.add_parser("convert", help="a palette in another format")
    q.add_argument("source", metavar="IN")
    q.add_argument("-o", "--out", required=True, metavar="OUT")
    q.add_argument("--to", choices=FORMATS, help="output format (default: from the extension)")
    q.add_argument("--from", dest="source_format", choices=FORMATS, help="input format (default: from its content)")
    q.set_defaults(run=run_convert)

    q = actions.add_parser("show", help="a palette's colours, as text or as a swatch picture")
    q.add_argument("source", metavar="PAL")
    q.add_argument("-o", "--out", metavar="SWATCH.png", help="write a swatch picture instead (16 squares to a row)")
    q.add_argument("--from", dest="source_format", choices=FORMATS, help="input format (default: from its content)")
    q.set_defaults(run=run_show)


def _report(path: object, reason: str) -> int:
    report(path, reason)
    return EXIT_FAILED


def _write(path: str, data: bytes) -> bool:
    """``data`` written to ``path``, its folder made if need be; False, after
    the failure line, when that could not be done."""
    target = Path(path)
    try:
        if str(target.parent) and not target.parent.is_dir():
            target.parent.mkdir(parents=True, exist_ok=True)
        write_bytes(target, data)
    except OSError as e:
        _report(path, f"cannot write: {os_reason(e)}")
        return False
    return True


def _save(colors: List[Any], fmt: str, out: str, said: Sequence[str]) -> Optional[bytes]:
    """``colors`` encoded as ``fmt`` and written to ``out``, then the lines
    ``said`` and what the format could not keep; the bytes written, or None
    after the failure line."""
    from duziv_tools.foreign.palettes import encode, lost_alpha
    from duziv_tools.foreign.palette_file import PaletteError

    try:
        data = encode(colors, fmt, name=Path(out).stem)
    except PaletteError as e:
        _report(out, str(e))
        return None
    if not _write(out, data):
        return None
    for line in said:
        status(line)
    lost = lost_alpha(colors, fmt)
    if lost:
        status(f"{shown(out)}: {lost}")
    return data


def _output_format(out: str, to: Optional[str]) -> str:
    from duziv_tools.foreign.palettes import output_format
    from duziv_tools.foreign.palette_file import PaletteError

    try:
        return output_format(out, to)
    except PaletteError as e:
        raise UsageError(str(e)) from None


def run_from(args: argparse.Namespace) -> int:
    needs_extra()
    from duziv_tools.colors.source_palette import kept_order
    from duziv_tools.colors.quantise import BuiltPalette, build_palette
    from duziv_tools.importing.sources import read_source, with_pictures

    fmt = _output_format(args.out, args.to)
    # An atlas's picture is an input too: read, so checked and claimed.
    inputs = with_pictures(args.images)
    for image in inputs:
        # Pillow opens by name and would wait forever on a FIFO.
        why = is_regular(image)
        if why is not None:
            return _report(image, why)
    claims = Claims()
    for image in inputs:
        claims.read(image, "image")
    claims.write_all([(args.out, "palette")])
    from duziv_tools.loading.budget import holding
    from duziv_tools.importing.reading import HELD, reading

    frames = []
    with reading() as read:
        for path in args.images:
            try:
                frames += [f.rgba for f in read_source(path).frames]
            except Failure as e:
                return _report(e.path or path, str(e))
    try:
        with holding(HELD * read.decoded):
            order, why = kept_order(args.images, frames, args.colors)
            if why is not None:
                status(f"{shown(args.images[0])}: {shown(why)}")
            built = BuiltPalette(order) if order is not None else build_palette(frames, args.colors)
    except Failure as e:
        return _report(args.images[0] if len(args.images) == 1 else args.out, str(e))
    if not built.colors:
        return _report(args.out, f"the {len(frames)} frames have no visible pixel; a palette needs at least one colour")
    if order is not None:
        how = "the source's palette in its own order"
    elif built.exact:
        how = f"every distinct visible colour of {len(frames)} frames, in first-appearance order"
    else:
        how = (
            f"{built.distinct} distinct visible colours quantised: {built.moved_pixels} of {built.visible_pixels} "
            f"visible pixels moved, largest RGBA distance {built.max_distance:.1f}"
        )
    said = f"{shown(args.out)}: {len(built.colors)} colours as {FORMAT_NAMES[fmt]}; {how}"
    return EXIT_FAILED if _save(built.colors, fmt, args.out, [said]) is None else EXIT_OK


def _read(path: str, fmt: Optional[str]) -> Any:
    from duziv_tools.foreign.palettes import read_palette
    from duziv_tools.foreign.palette_file import PaletteError

    if os.path.isdir(path):
        _report(path, "is a directory")
        return None
    try:
        return read_palette(path, fmt)
    except OSError as e:
        _report(path, e.strerror or str(e))
    except PaletteError as e:
        _report(path, str(e))
    return None


def run_convert(args: argparse.Namespace) -> int:
    from duziv_tools.foreign.pal import is_project_palette

    fmt = _output_format(args.out, args.to)
    palette = _read(args.source, args.source_format)
    if palette is None:
        return EXIT_FAILED
    # Read whole before writing: converting in place is an edit, but only
    # within one format (a hard link named .gpl to a .pal is still the .pal).
    claims = Claims()
    claims.read(args.source, "palette", whole=True, fmt=palette.format)
    claims.write_all([(args.out, "palette")], fmt=fmt)
    said = [
        f"{shown(args.out)}: {len(palette.colors)} colours, from {FORMAT_NAMES[palette.format]} {shown(args.source)}, "
        f"as {FORMAT_NAMES[fmt]}"
    ] + [f"{shown(args.source)}: {note}" for note in palette.notes]
    data = _save(palette.colors, fmt, args.out, said)
    if data is None:
        return EXIT_FAILED
    if fmt == "act" and is_project_palette(data):
        status(f"{shown(args.out)}: its size and first bytes also read as this project's palette; read it back with --from act")
    return EXIT_OK


def run_show(args: argparse.Namespace) -> int:
    from duziv_tools.foreign.palettes import show_lines, swatch_picture

    palette = _read(args.source, args.source_format)
    if palette is None:
        return EXIT_FAILED
    if args.out is None:
        print(f"{shown(args.source)}: {len(palette.colors)} colours, {FORMAT_NAMES[palette.format]}")
        print("\n".join(show_lines(palette.colors)))
        return EXIT_OK
    needs_extra()
    import io

    claims = Claims()
    claims.read(args.source, "palette")
    claims.write_all([(args.out, "picture")])

    buffer = io.BytesIO()
    swatch_picture(palette.colors).save(buffer, format="PNG")
    if not _write(args.out, buffer.getvalue()):
        return EXIT_FAILED
    status(f"{shown(args.out)}: swatch of {len(palette.colors)} colours from {shown(args.source)}")
    return EXIT_OK
