"""``oxa batch``: every animation under a folder, in worker processes."""
from __future__ import annotations

import argparse
import os
from pathlib import Path
from typing import Any, Dict

from duziv_tools.commands.common import (
    UsageError, add_render_options, check_palette, describe, make_folder, needs_extra, positive, render_options,
)
from duziv_tools.disk.paths import is_regular, shown


def add(sub: Any) -> None:
    p = sub.add_parser(
        "batch", help="convert every .oxa under a folder, in parallel",
        **describe(
            "Render every .oxa file under SRC into the same layout under DST (a/b.oxa becomes\n"
            "DST/a/b_000.png ... or DST/a/b.gif and so on), in worker processes. One broken file\n"
            "never stops the batch: it is reported and counted. With --resume, files whose\n"
            "outputs are newer than they are skipped. A progress bar shows on a terminal, plain\n"
            "lines otherwise; a summary ends the run.",
            "  oxa batch art/ -o png/ --format png\n"
            "  oxa batch art/ -o gif/ --format gif --ms-per-speed 1 --jobs 2\n"
            "  oxa batch art/ -o sheets/ --format sheet --resume",
        ),
    )
    p.add_argument("src", metavar="SRC")
    p.add_argument("-o", "--out", required=True, metavar="DST", help="folder to write into (made if missing)")
    add_render_options(p, "png")
    p.add_argument("--jobs", "-j", type=positive, default=None, metavar="N", help="worker processes (default: one per core)")
    p.add_argument("--resume", action="store_true", help="skip files whose outputs are newer than they are")
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    needs_extra()
    from duziv_tools.batch import clashes, find_animations, run_batch

    if not os.path.isdir(args.src):
        raise UsageError(f"{shown(args.src)}: not a folder")
    options = render_options(args)
    check_palette(options.palette)
    src = Path(args.src)
    unreadable: Dict[str, str] = {}
    found = find_animations(src, unreadable)
    clash = clashes(found)
    if clash is not None:
        raise UsageError(f"{clash}; convert them into separate folders")
    # The module opens files by name and would wait forever on a FIFO.
    refused = {rel: why for rel in found for why in [is_regular(os.path.join(src, rel))] if why is not None}
    refused.update(unreadable)
    files = [rel for rel in found if rel not in refused]
    make_folder(args.out)
    return run_batch(src, Path(args.out), options, files, jobs=args.jobs, resume=args.resume, skipped=refused)
