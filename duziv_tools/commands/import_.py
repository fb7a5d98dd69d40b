"""``oxa import``: an animation built from RGBA images."""
from __future__ import annotations

import argparse
from pathlib import Path
from typing import TYPE_CHECKING, Any, List, Optional, Tuple

from duziv_tools.commands.common import (
    EXIT_FAILED, EXIT_OK, UsageError, check_palette, describe, needs_extra, number, offset, pixel_cap, positive_real, report,
    speed,
)
from duziv_tools.disk.status import status
from duziv_tools.disk.claims import Claims
from duziv_tools.disk.paths import is_regular, os_reason, reaches_stdout, shown
from duziv_tools.defaults import MAX_PIXELS
from duziv_tools.failure import Failure

if TYPE_CHECKING:
    from duziv_tools.foreign.grids import Grid
    from duziv_tools.importing.plan import Imported

DITHERS = ("none", "floyd-steinberg")  # as duziv_tools.importing.plan has them: that module needs numpy
palette_size = number(int, lambda v: 1 <= v <= 256, "{} is outside 1..256", "a whole number")


def add(sub: Any) -> None:
    p = sub.add_parser(
        "import", help="build an animation from images, animated images or a sprite sheet",
        **describe(
            "Build an animation from images, in the order given: one frame per still image,\n"
            "every frame of an animated GIF, APNG or WebP (composited as the format says), and\n"
            "every frame of a sprite sheet given by its atlas (this project's JSON, the hash or\n"
            "array texture-atlas layout, JSON keyed by picture, a text atlas or an XML\n"
            "TextureAtlas, each told by its content), or with --grid the cells of each picture.\n"
            "Pixels with alpha 0 are left out; every other\n"
            "pixel must be a palette colour exactly, or with --nearest becomes the nearest one\n"
            "(by RGBA distance). --palette auto builds the palette from the frames and writes it\n"
            "to pal/NAME.pal beside the output. Each frame is cut to the box around its visible\n"
            "pixels and placed there, unless --offset places it whole. The file stores the\n"
            "palette's path relative to --project (default: the output's folder), so it loads\n"
            "without naming the palette when the palette lies below it. The file holds one\n"
            "speed: --speed, else the most common frame duration divided by --ms-per-speed.\n"
            "What the sources say that the file cannot hold (each frame's duration, sprite\n"
            "names, the canvas, the loop count, named frame ranges) is written beside it as\n"
            "notes, FILE.oxa.json, which render, info, preview and batch read.",
            "  oxa import walk_*.png --palette pal/game.pal -o walk.oxa\n"
            "  oxa import loading.gif --palette auto -o loading.oxa\n"
            "  oxa import hero.sheet.json --palette auto -o hero.oxa\n"
            "  oxa import sky.png ball_*.png --background --palette p.pal -o scene.oxa --speed 100\n"
            "  oxa import bg.png shadow.png ball.png --background --shadow 1 --palette p.pal -o b.oxa\n"
            "  oxa import photo.png --palette p.pal --nearest -o photo.oxa\n"
            "  oxa import photo.png --palette auto --colors 16 --dither floyd-steinberg -o photo.oxa\n"
            "  oxa import digits.png --grid 16x16 --grid-margin 1 --grid-spacing 2 --palette auto -o digits.oxa",
        ),
    )
    _frame_options(p)
    _timing_options(p)
    _auto_palette_options(p)
    _output_options(p)
    _grid_options(p)
    p.set_defaults(run=run)


def _frame_options(p: argparse.ArgumentParser) -> None:
    """The inputs, the palette, the output and each frame's role."""
    p.add_argument("images", nargs="+", metavar="IMAGE")
    p.add_argument(
        "--palette", required=True, metavar="PAL",
        help="palette file whose colours the pixels use, or auto: built from the frames as 'oxa palette from' does",
    )
    p.add_argument("-o", "--out", required=True, type=Path, metavar="FILE.oxa", help="animation file to write")
    p.add_argument("--nearest", action="store_true", help="map colours not in the palette to the nearest one")
    p.add_argument(
        "--offset", type=offset, action="append", metavar="X,Y",
        help="place frames whole at X,Y: once for all frames, or once per image in order "
        "(--offset=-3,7 for a negative X)",
    )
    p.add_argument("--background", action="store_true", help="the first image is the background frame")
    p.add_argument(
        "--shadow", type=int, action="append", default=[], metavar="N",
        help="frame N (counted from 0) is a shadow frame: its visible pixels are drawn opaque black; repeatable",
    )


def _timing_options(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--speed", type=speed, default=None,
        help="speed value to store (carried, not interpreted; default: from the frame durations, else 0)",
    )
    p.add_argument(
        "--ms-per-speed", type=positive_real, default=1.0, metavar="MS",
        help="with frame durations and no --speed: speed = the most common duration / MS, rounded (default: 1)",
    )


def _auto_palette_options(p: argparse.ArgumentParser) -> None:
    """What shapes the palette --palette auto builds."""
    p.add_argument(
        "--palette-out", type=Path, metavar="PAL",
        help="with --palette auto: where to write the palette (default: pal/NAME.pal beside the output)",
    )
    p.add_argument(
        "--colors", type=palette_size, metavar="N",
        help="with --palette auto: at most N colours (1..256), the frames' colours quantised and mapped in one step",
    )
    p.add_argument(
        "--dither", choices=DITHERS, metavar="{none,floyd-steinberg}",
        help="with --palette auto: how opaque pixels take a reduced palette's colours (default: none, the nearest)",
    )


def _output_options(p: argparse.ArgumentParser) -> None:
    p.add_argument(
        "--no-notes", action="store_true",
        help="write no notes (FILE.oxa.json: frame durations, names, canvas, loop and tags the sources give)",
    )
    p.add_argument("--project", type=Path, metavar="DIR", help="project root the palette's path is stored relative to")
    p.add_argument(
        "--max-pixels", type=pixel_cap, default=MAX_PIXELS, metavar="N",
        help=f"refuse, before decoding, an image of more pixels than this (all frames together; default: {MAX_PIXELS})",
    )


def _grid_options(p: argparse.ArgumentParser) -> None:
    grid = p.add_argument_group("grid sheets")
    grid.add_argument(
        "--grid", type=cell_size, metavar="WxH",
        help="cut every input picture into WxH cells, row by row; each cell is a frame, cropped as "
        "images are; empty cells after the last one with pixels are left out",
    )
    grid.add_argument("--grid-margin", type=natural, default=0, metavar="M", help="with --grid: M pixels on every edge of the sheet")
    grid.add_argument("--grid-spacing", type=natural, default=0, metavar="S", help="with --grid: S pixels between cells on both axes")
    grid.add_argument("--grid-count", type=positive, metavar="N", help="with --grid: stop after N cells")


def cell_size(text: str) -> Tuple[int, int]:
    w, x, h = text.lower().partition("x")
    if not (x and w.isdigit() and h.isdigit() and int(w) > 0 and int(h) > 0):
        raise argparse.ArgumentTypeError(f"{text!r} is not a cell size WxH, such as 16x16")
    return int(w), int(h)


def natural(text: str) -> int:
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of 0 or more")
    return int(text)


def positive(text: str) -> int:
    if not text.isdigit() or int(text) == 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of 1 or more")
    return int(text)


def _grid(args: argparse.Namespace, auto: str) -> "Optional[Grid]":
    """The grid to cut pictures into, if any; UsageError for options that do
    not go together."""
    from duziv_tools.foreign.grids import Grid

    if args.palette == auto and reaches_stdout(args.out):
        # pal/NAME.pal beside /dev/stdout is no place for a palette, and a
        # location stored relative to /dev finds nothing.
        if args.palette_out is None:
            raise UsageError(f"{shown(args.out)} is a stream: with --palette auto give --palette-out for the palette")
        if args.project is None:
            raise UsageError(f"{shown(args.out)} is a stream: give --project, the folder the palette's path is stored relative to")
    grid = None
    if args.grid is not None:
        grid = Grid(args.grid[0], args.grid[1], args.grid_margin, args.grid_spacing, args.grid_count)
    elif args.grid_margin or args.grid_spacing or args.grid_count is not None:
        raise UsageError("--grid-margin, --grid-spacing and --grid-count go with --grid")
    if args.palette_out is not None and args.palette != auto:
        raise UsageError("--palette-out is where --palette auto writes the palette it builds")
    for given, option in ((args.colors, "--colors"), (args.dither, "--dither")):
        if given is not None and args.palette != auto:
            raise UsageError(f"{option} shapes the palette --palette auto builds; a palette file has its colours")
    return grid


def _claim(args: argparse.Namespace, inputs: List[str], palette_out: Path, auto: bool, notes: bool) -> None:
    """Every file the import reads and writes; Collision when an output
    would land on an input or on another output."""
    from duziv_tools.loading.notes import path_for

    claims = Claims()
    for image in inputs:
        claims.read(image, "image")
    if not auto:
        claims.read(args.palette, "palette")
    outputs = [(args.out, "animation")]
    if auto:
        outputs.append((palette_out, "palette"))
    if notes and not reaches_stdout(args.out):
        outputs.append((path_for(args.out), "notes"))
    claims.write_all(outputs)


def _said(args: argparse.Namespace, result: "Imported", auto: bool) -> None:
    """The import's status lines: its notes, what it wrote, the summary."""
    for note in result.notes:
        status(f"{shown(args.out)}: {shown(note)}")
    if result.palette_written is not None:
        status(f"{shown(args.out)}: wrote palette {shown(result.palette_written)} ({result.colors} colours)")
    if result.notes_written is not None:
        status(f"{shown(args.out)}: wrote notes {shown(result.notes_written)}")
    moved = ""
    if args.nearest or auto:
        moved = f"; {result.moved} pixels moved to the nearest colour, worst distance {result.worst:.1f}"
    status(f"{shown(args.out)}: {result.frames} frames, palette stored as '{shown(result.location)}', speed {result.speed}{moved}")


def run(args: argparse.Namespace) -> int:
    needs_extra()
    from duziv_tools.importing.plan import AUTO, ImportPlan, PlanError, auto_palette_path, build
    from duziv_tools.importing.sources import with_pictures

    grid = _grid(args, AUTO)
    auto = args.palette == AUTO
    # An atlas's picture is an input too: read, so checked and claimed.
    inputs = with_pictures(args.images)
    for image in inputs:
        # Pillow opens by name and would wait forever on a FIFO.
        why = is_regular(image)
        if why is not None:
            report(image, why)
            return EXIT_FAILED
    if not auto:
        check_palette(args.palette)
    palette_out = args.palette_out if args.palette_out is not None else auto_palette_path(args.out)
    notes = not args.no_notes
    _claim(args, inputs, palette_out, auto, notes)
    plan = ImportPlan(
        images=list(args.images), palette=args.palette, out=args.out, nearest=args.nearest,
        offsets=args.offset or [], background=args.background, shadows=set(args.shadow),
        speed=args.speed, project=args.project, ms_per_speed=args.ms_per_speed, max_pixels=args.max_pixels,
        palette_out=palette_out if auto else None, notes=notes,
        colors=args.colors, dither=args.dither or "none", grid=grid,
    )
    try:
        result = build(plan)
    except PlanError as e:
        raise UsageError(str(e)) from None
    except Failure as e:
        # Nothing is written when any image or the palette fails.
        report(e.path or args.out, str(e))
        return EXIT_FAILED
    except OSError as e:
        report(args.out, f"cannot write: {os_reason(e)}")
        return EXIT_FAILED
    _said(args, result, auto)
    return EXIT_OK
