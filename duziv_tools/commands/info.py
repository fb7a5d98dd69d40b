"""``oxa info``: what an animation holds."""
from __future__ import annotations

import argparse
import json
from typing import Any, Dict, List

from duziv_tools.commands.common import EXIT_FAILED, EXIT_OK, check_palette, describe, report, warn
from duziv_tools.failure import Failure


def add(sub: Any) -> None:
    p = sub.add_parser(
        "info", help="what an animation holds: header, palette, frames, problems",
        **describe(
            "Print each animation's frame count, background flag, speed, palette location and\n"
            "the palette a load actually reads (or why there is none), then per frame its kind,\n"
            "size, offsets, rows and runs, and the problems the load reports (a file that ends\n"
            "before its last frame among them). With notes beside the file (FILE.oxa.json,\n"
            "written by import) it shows the canvas they give and where a render's frame\n"
            "durations come from.",
            "  oxa info out/sample.oxa\n"
            "  oxa info --rows out/sample.oxa            # every row's runs: +skip×length [indices]\n"
            "  oxa info --json art/*.oxa > report.json",
        ),
    )
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--json", action="store_true", help="one JSON document (a list, one entry per file) on stdout")
    p.add_argument("--rows", action="store_true", help="list every row's runs too")
    p.add_argument("--palette", default="", metavar="PAL", help="palette file to use instead of the one the file names")
    p.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    from duziv_tools.loading.load import open_animation
    from duziv_tools.loading.structure import info, info_lines

    check_palette(args.palette)
    failed = 0
    reports: List[Dict[str, Any]] = []
    for path in args.files:
        try:
            load = open_animation(path, args.palette, render=False)
            entry = info(load, rows=args.rows)
        except Failure as e:
            report(path, str(e))
            failed += 1
            if args.json:
                reports.append({"path": path, "error": str(e)})
            continue
        if load.notes_problem is not None:
            warn(path, load.notes_problem)
        if args.json:
            reports.append(entry)
        else:
            print("\n".join(info_lines(entry, rows=args.rows)))
    if args.json:
        print(json.dumps(reports, indent=1))
    return EXIT_FAILED if failed else EXIT_OK
