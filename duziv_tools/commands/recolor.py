"""``oxa recolor``: new colours for an animation, saved with OxaF.save."""
from __future__ import annotations

import argparse
import os
from pathlib import Path
from typing import Any, Union

from duziv_tools.commands.common import (
    EXIT_FAILED, EXIT_OK, UsageError, check_palette, describe, factor, real, report, swap,
)
from duziv_tools.disk.status import status
from duziv_tools.disk.claims import Claims
from duziv_tools.disk.paths import os_reason, reaches_stdout, shown
from duziv_tools.failure import Failure


def add(sub: Any) -> None:
    p = sub.add_parser(
        "recolor", help="new palette, swapped indices or turned hues, saved as a new animation",
        **describe(
            "Load an animation, change its colours and save it with OxaF.save as OUT with its\n"
            "palette at --palette-out (default: pal/NAME.pal beside OUT). --palette takes the\n"
            "colours of another palette file, --hue and --saturation turn and scale every\n"
            "colour, --swap I:J exchanges two palette entries (after the other changes, in the\n"
            "order given). The frames keep their palette indices. OUT may be FILE itself.",
            "  oxa recolor hero.oxa --palette night.pal -o night/hero.oxa\n"
            "  oxa recolor hero.oxa --swap 18:20 --swap 19:21 -o hero_b.oxa\n"
            "  oxa recolor hero.oxa --hue 120 -o green/hero.oxa",
        ),
    )
    p.add_argument("file", metavar="FILE")
    p.add_argument("-o", "--out", required=True, type=Path, metavar="OUT.oxa", help="animation file to write")
    p.add_argument("--palette", default="", metavar="NEW.pal", help="take the colours of this palette file")
    p.add_argument("--swap", type=swap, action="append", default=[], metavar="I:J", help="exchange palette entries I and J")
    p.add_argument("--hue", type=real, default=0.0, metavar="DEG", help="turn every colour's hue by DEG degrees")
    p.add_argument("--saturation", type=factor, default=1.0, metavar="F", help="scale every colour's saturation by F")
    p.add_argument("--palette-out", type=Path, metavar="PAL", help="where to write the new palette (default: pal/NAME.pal beside OUT)")
    p.add_argument("--project", type=Path, metavar="DIR", help="project root the palette's path is stored relative to (default: OUT's folder)")
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from duziv_tools.colors.recolor import Recolor, recolor
    from duziv_tools.loading.load import Load, open_animation

    job = Recolor(
        file=args.file, out=args.out, palette=args.palette, swaps=list(args.swap), hue=args.hue,
        saturation=args.saturation, palette_out=args.palette_out, project=args.project,
    )
    check_palette(args.palette)

    if reaches_stdout(args.out):
        # pal/NAME.pal beside /dev/stdout is no place for a palette, and a
        # location stored relative to /dev finds nothing.
        if args.palette_out is None:
            raise UsageError(f"{shown(args.out)} is a stream: give --palette-out for the palette")
        if args.project is None:
            raise UsageError(f"{shown(args.out)} is a stream: give --project, the folder the palette's path is stored relative to")
    # Everything is read whole before the save: the same kind over its own
    # input is an edit in place (recolor a.oxa -o a.oxa).
    claims = Claims()
    claims.read(args.file, "animation", whole=True)
    # The file is read once: the load that names its palette for the claims
    # is the one recoloured.
    opened: Union[Load, Failure]
    try:
        opened = open_animation(args.file, args.palette, echo=False, render=False)
    except Failure as e:
        opened = e
    found = opened.palette.path if isinstance(opened, Load) else None
    for pal in (args.palette or None, found):
        if pal is not None:
            claims.read(pal, "palette", whole=True)
    from duziv_tools.loading.notes import path_for

    outputs = [(args.out, "animation"), (job.palette_target(), "palette")]
    if os.path.lexists(path_for(args.file)):
        claims.read(path_for(args.file), "notes", whole=True)
        if not reaches_stdout(args.out):
            outputs.append((path_for(args.out), "notes"))
        else:
            status(f"{shown(args.out)}: a stream: the notes beside {shown(args.file)} are not carried to it")
    claims.write_all(outputs)
    try:
        palette_out, location = recolor(job, opened)
    except Failure as e:
        report(e.path or args.file, str(e))
        return EXIT_FAILED
    except OSError as e:
        report(args.file, f"cannot write: {os_reason(e)}")
        return EXIT_FAILED
    status(f"{shown(args.out)}: saved with palette {shown(palette_out)} (stored as '{shown(location)}')")
    return EXIT_OK
