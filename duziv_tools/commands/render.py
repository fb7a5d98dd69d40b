"""``oxa render``: pictures of animations, in the formats of the registry."""
from __future__ import annotations

import argparse
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, List, Union

from duziv_tools.commands.common import (
    EXIT_FAILED, EXIT_OK, UsageError, add_render_options, check_palette, describe, make_folder, names,
    needs_extra, render_options, report, warn,
)
from duziv_tools.disk.status import status
from duziv_tools.disk.claims import Claims
from duziv_tools.disk.paths import os_reason, shown
from duziv_tools.pictures.registry import Options, output_names, per_frame_names
from duziv_tools.failure import Failure

if TYPE_CHECKING:
    from duziv_tools.loading.load import Load

# The file bytes whose loads are kept from the claims to the render; past
# this, a file is read again when its turn comes rather than held meanwhile.
KEPT_BYTES = 64 << 20


def add(sub: Any) -> None:
    p = sub.add_parser(
        "render", help="frames to PNG, the scene to GIF, APNG or WebP, or a sprite sheet",
        **describe(
            "Write pictures of each animation into DIR, named after the file: NAME_NNN.png per\n"
            "frame (NNN is the frame's index; with --canvas the scene frame's), NAME.gif,\n"
            "NAME.apng or NAME.webp for the scene, NAME.sheet.png with NAME.sheet.json for a\n"
            "sprite sheet. The scene: frames placed by their offsets on one canvas, the\n"
            "background frame under each, shadow frames drawn on it at --shadow-alpha.",
            "  oxa render out/sample.oxa -o out                    # PNG per frame\n"
            "  oxa render out/sample.oxa -o out --format png,gif   # and an animated GIF\n"
            "  oxa render a.oxa -o pics --format webp --ms-per-speed 1\n"
            "  oxa render a.oxa -o pics --sheet                    # sprite sheet + JSON atlas\n"
            "  oxa render a.oxa -o pics --canvas --shadow-alpha 96\n"
            "  oxa render a.oxa -o pics --indexed                  # palette PNGs of the stored indices\n"
            "  oxa render a.oxa -o pics --format sheet --sheet-pack --sheet-border 2 --atlas hash",
        ),
    )
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("-o", "--out", required=True, metavar="DIR", help="folder to write into (made if missing)")
    add_render_options(p, "png")
    p.set_defaults(run=run)


def _one_stem_each(files: List[str]) -> None:
    """UsageError when two files would write the same names."""
    stems: Dict[str, str] = {}
    for path in files:
        stem = Path(path).stem
        if stem in stems and stems[stem] != path:
            raise UsageError(
                f"{shown(stems[stem])} and {shown(path)} would write the same names; render them into separate folders"
            )
        stems[stem] = path


def _claimed(args: argparse.Namespace, options: Options) -> "Dict[str, Union[Load, Failure, None]]":
    """Every file read and written claimed, each animation opened once to
    name its palette: the loads kept (None past KEPT_BYTES, opened again
    when rendered) or why one did not open."""
    from duziv_tools.loading.load import open_animation
    from duziv_tools.loading.notes import path_for

    claims = Claims()
    # Each file is read once: the load that names its palette for the claims
    # is the one rendered, kept while the files kept stay small.
    loads: Dict[str, Union[Load, Failure, None]] = {}
    kept = 0
    for path in args.files:
        claims.read(path, "animation")
        claims.read(path_for(path), "notes")
        try:
            load = open_animation(path, args.palette, echo=False, render=False)
        except Failure as e:
            loads[path] = e
            continue
        if load.palette.path is not None:
            claims.read(load.palette.path, "palette")
        kept += load.stat.st_size if load.stat is not None else 0
        loads[path] = load if kept <= KEPT_BYTES else None
    present = per_frame_names(Path(args.out))
    for path in args.files:
        claims.write_all((out, "picture") for out in output_names(Path(args.out), Path(path).stem, options, present=present))
    return loads


def _rendered(path: str, held: "Union[Load, Failure, None]", palette: str) -> "Load":
    """The load of ``path`` with its pictures: the one kept, rendered now,
    or a new one; Failure when it cannot be."""
    from duziv_tools.loading.load import load_pictures

    if isinstance(held, Failure):
        raise held
    if held is None:
        return load_pictures(path, palette)
    held.say_and_render()
    return held


def run(args: argparse.Namespace) -> int:
    needs_extra()
    from duziv_tools.pictures.render import render

    _one_stem_each(args.files)
    options = render_options(args)
    check_palette(options.palette)
    loads = _claimed(args, options)
    make_folder(args.out)
    failed = 0
    for path in args.files:
        try:
            load = _rendered(path, loads.pop(path), args.palette)
            written: List[Path] = render(load, Path(args.out), Path(path).stem, options)
        except Failure as e:
            report(path, str(e))
            failed += 1
            continue
        except OSError as e:
            report(path, f"cannot write: {os_reason(e)}")
            failed += 1
            continue
        for text in load.warnings:
            warn(path, text)
        status(f"{shown(path)}: wrote {names(written)} in {shown(args.out)}")
    return EXIT_FAILED if failed else EXIT_OK
