"""``oxa preview``: one self-contained HTML page that plays an animation."""
from __future__ import annotations

import argparse
import os
from pathlib import Path
from typing import Any, Union

from duziv_tools.commands.common import (
    EXIT_FAILED, EXIT_OK, add_timing, byte, check_palette, describe, needs_extra, palette_of, report, warn,
)
from duziv_tools.disk.status import status
from duziv_tools.disk.claims import Claims
from duziv_tools.disk.paths import os_reason, shown
from duziv_tools.pictures.registry import Options
from duziv_tools.defaults import SHADOW_ALPHA
from duziv_tools.failure import Failure


def add(sub: Any) -> None:
    p = sub.add_parser(
        "preview", help="a self-contained HTML page that plays an animation, or a gallery of a folder",
        **describe(
            "Write an HTML page that plays the animation's scene on a canvas, with play/pause,\n"
            "frame stepping, zoom and speed, the frame table and the palette as swatches. The\n"
            "frames are embedded as PNG data; the page loads nothing from anywhere. The page\n"
            "address follows the view, #frame=N&zoom=Z&paused (scene frames counted from 0).\n"
            "Given a folder, write a gallery: every animation under it as a thumbnail that\n"
            "plays, with its name and frame count and a filter box; a click opens its player\n"
            "page, written into the folder NAME_players beside the gallery.",
            "  oxa preview out/sample.oxa -o out/sample.html\n"
            "  oxa preview art/ -o art.html                 # gallery, players in art_players/\n"
            "  oxa preview hero.oxa -o hero.html --ms-per-speed 1 --shadow-alpha 64",
        ),
    )
    p.add_argument("file", metavar="FILE|DIR")
    p.add_argument("-o", "--out", required=True, type=Path, metavar="PAGE.html", help="page to write")
    p.add_argument(
        "--shadow-alpha", type=byte, default=SHADOW_ALPHA, metavar="0..255",
        help=f"opacity of shadow frames (default: {SHADOW_ALPHA})",
    )
    add_timing(p)
    p.add_argument("--palette", default="", metavar="PAL", help="palette file to use instead of the one the file names")
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    needs_extra()
    from duziv_tools.loading.load import Load, open_animation
    from duziv_tools.pictures.preview import write_preview

    options = Options(shadow_alpha=args.shadow_alpha, ms=args.ms, ms_per_speed=args.ms_per_speed, palette=args.palette)
    check_palette(args.palette)
    if os.path.isdir(os.fsencode(args.file)):
        return _gallery(args, options)
    from duziv_tools.loading.notes import path_for

    claims = Claims()
    claims.read(args.file, "animation")
    claims.read(path_for(args.file), "notes")
    # The file is read once: the load that names its palette for the claims
    # is the one shown.
    try:
        opened: Union[Load, Failure] = open_animation(args.file, args.palette, echo=False, render=False)
    except Failure as e:
        opened = e
    if isinstance(opened, Load) and opened.palette.path is not None:
        claims.read(opened.palette.path, "palette")
    claims.write_all([(args.out, "page")])
    try:
        if isinstance(opened, Failure):
            raise opened
        load = opened
        load.say_and_render()
        args.out.parent.mkdir(parents=True, exist_ok=True)
        write_preview(load, args.out, options)
    except Failure as e:
        report(args.file, str(e))
        return EXIT_FAILED
    except OSError as e:
        report(args.file, f"cannot write: {os_reason(e)}")
        return EXIT_FAILED
    said = options.timing_warning(load.speed)
    for text in load.warnings + ([said] if said else []):
        warn(args.file, text)
    status(f"{shown(args.file)}: wrote {shown(args.out)}")
    return EXIT_OK


def _gallery(args: argparse.Namespace, options: Any) -> int:
    from duziv_tools.pictures.gallery import animations, write_gallery

    claims = Claims()
    for found in animations(Path(args.file)):
        claims.read(found, "animation")
        palette = palette_of(os.fspath(found), args.palette)
        if palette is not None:
            claims.read(palette, "palette")
    claims.write_all([(args.out, "page")])
    try:
        args.out.parent.mkdir(parents=True, exist_ok=True)
        result = write_gallery(Path(args.file), args.out, options)
    except OSError as e:
        report(args.file, f"cannot write: {os_reason(e)}")
        return EXIT_FAILED
    for path, reason in result.failed:
        report(path, reason)
    status(f"{shown(args.file)}: wrote {shown(args.out)}: {result.shown} animations, players in {shown(result.pages)}")
    return EXIT_FAILED if result.failed else EXIT_OK
