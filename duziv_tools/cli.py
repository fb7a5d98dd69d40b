"""The ``oxa`` command line: look inside animations, render them, build them
from images, recolour them, convert whole folders, preview them in a browser.

Exit status: 0 when every input was handled, 1 when some input failed, 2 for
a usage error. Each failed input is one line on stderr, "oxa: <path>: <reason>";
the module's own "ERROR: " lines stay on stderr as it writes them.
"""
from __future__ import annotations

import argparse
import importlib.util
import json
import math
import os
import sys
from pathlib import Path
from typing import Any, Callable, Dict, List, NoReturn, Optional, Sequence, Tuple, TypeVar

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2
NEEDS_EXTRA = "needs Pillow and numpy: python3 -m pip install Pillow numpy"
FORMATS = ("png", "gif", "apng", "webp", "sheet")


class UsageError(Exception):
    """Arguments that parse but do not fit together; exit status 2."""


class Parser(argparse.ArgumentParser):
    """Usage errors as one line, with where to find help."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: {message} (see '{self.prog} --help')\n")


def report(path: object, reason: str) -> None:
    print(f"oxa: {path}: {reason}", file=sys.stderr)


def _version() -> str:
    try:
        import duziv
    except ImportError as e:
        return f"(duziv cannot be imported: {e})"
    return duziv.__version__


def _help(text: str, examples: str) -> Dict[str, Any]:
    return {
        "description": text,
        "epilog": "examples:\n" + examples,
        "formatter_class": argparse.RawDescriptionHelpFormatter,
    }


def _formats(text: str) -> List[str]:
    chosen = [f.strip().lower() for f in text.split(",") if f.strip()]
    wrong = [f for f in chosen if f not in FORMATS]
    if not chosen or wrong:
        raise argparse.ArgumentTypeError(f"formats are {', '.join(FORMATS)}, not {text!r}")
    return list(dict.fromkeys(chosen))


N = TypeVar("N", int, float)


def _number(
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


_byte = _number(lambda t: int(t, 0), lambda v: 0 <= v <= 255, "{} is outside 0..255")
_positive = _number(int, lambda v: v >= 1, "{} is not at least 1", "a whole number")
_positive_real = _number(float, lambda v: v > 0 and math.isfinite(v), "{} is not a number above 0")
_real = _number(float, math.isfinite, "{} is not a finite number")
_factor = _number(float, lambda v: v >= 0 and math.isfinite(v), "{} is not a finite number of 0 or more")
_speed = _number(lambda t: int(t, 0), lambda v: 0 <= v <= 0xFFFFFFFF, "{} does not fit 32 bits")


def _swap(text: str) -> Tuple[int, int]:
    parts = text.split(":")
    if len(parts) != 2:
        raise argparse.ArgumentTypeError(f"a swap is I:J, not {text!r}")
    return _byte(parts[0]), _byte(parts[1])


def _offset(text: str) -> Tuple[int, int]:
    parts = text.split(",")
    try:
        x, y = (int(p) for p in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"an offset is X,Y, not {text!r}") from None
    if not (-32768 <= x <= 32767 and -32768 <= y <= 32767):
        raise argparse.ArgumentTypeError(f"offset {text} does not fit 16 bits")
    return x, y


def _render_options(p: argparse.ArgumentParser, default_format: Optional[str]) -> None:
    if default_format is not None:
        p.add_argument(
            "--format", type=_formats, default=[default_format], metavar="FMT[,FMT...]",
            help="png (a PNG per frame), gif, apng, webp (the scene animated), sheet "
            f"(a sprite sheet and a JSON atlas); several with commas (default: {default_format})",
        )
        p.add_argument("--sheet", action="store_true", help="the same as adding sheet to --format")
    p.add_argument(
        "--canvas", action="store_true",
        help="PNG frames on the scene: placed by their offsets, over the background frame and shadows",
    )
    p.add_argument(
        "--shadow-alpha", type=_byte, default=128, metavar="0..255",
        help="opacity of shadow frames drawn on the scene (default: 128)",
    )
    timing = p.add_mutually_exclusive_group()
    timing.add_argument("--ms", type=_positive, help="milliseconds per frame of an animated output (default: 100)")
    timing.add_argument(
        "--ms-per-speed", type=_positive_real, metavar="MS",
        help="milliseconds per frame = the file's stored speed times MS (the file does not say what speed means)",
    )
    p.add_argument("--palette", default="", metavar="PAL", help="palette file to use instead of the one each animation names")


def build_parser() -> Parser:
    parser = Parser(
        prog="oxa",
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="Run 'oxa COMMAND --help' for each command's options and examples.",
    )
    parser.add_argument("--version", action="version", version=f"oxa {_version()}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    sub.required = True

    p = sub.add_parser(
        "info", help="what an animation holds: header, palette, frames, problems",
        **_help(
            "Print each animation's frame count, background flag, speed, palette location and\n"
            "the palette a load actually reads (or why there is none), then per frame its size,\n"
            "offsets, shadow flag, rows and runs, and the problems a render reports.",
            "  oxa info out/sample.oxa\n"
            "  oxa info --rows out/sample.oxa            # every row's runs: +skip×length [indices]\n"
            "  oxa info --json art/*.oxa > report.json",
        ),
    )
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("--json", action="store_true", help="one JSON document (a list, one entry per file) on stdout")
    p.add_argument("--rows", action="store_true", help="list every row's runs too")
    p.add_argument("--palette", default="", metavar="PAL", help="palette file to use instead of the one the file names")
    p.set_defaults(run=cmd_info)

    p = sub.add_parser(
        "render", help="frames to PNG, the scene to GIF, APNG or WebP, or a sprite sheet",
        **_help(
            "Write pictures of each animation into DIR, named after the file: NAME_NNN.png per\n"
            "frame (NNN is the frame's index; with --canvas the scene frame's), NAME.gif,\n"
            "NAME.apng or NAME.webp for the scene, NAME.sheet.png with NAME.sheet.json for a\n"
            "sprite sheet. The scene: frames placed by their offsets on one canvas, the\n"
            "background frame under each, shadow frames drawn on it at --shadow-alpha.",
            "  oxa render out/sample.oxa -o out                    # PNG per frame\n"
            "  oxa render out/sample.oxa -o out --format png,gif   # and an animated GIF\n"
            "  oxa render a.oxa -o pics --format webp --ms-per-speed 1\n"
            "  oxa render a.oxa -o pics --sheet                    # sprite sheet + JSON atlas\n"
            "  oxa render a.oxa -o pics --canvas --shadow-alpha 96",
        ),
    )
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("-o", "--out", required=True, metavar="DIR", help="folder to write into (made if missing)")
    _render_options(p, "png")
    p.set_defaults(run=cmd_render)

    p = sub.add_parser(
        "import", help="build an animation from images, animated images or a sprite sheet",
        **_help(
            "Build an animation from images, in the order given: one frame per still image,\n"
            "every frame of an animated GIF, APNG or WebP (composited as the format says), and\n"
            "every frame of a sprite sheet given by its JSON atlas (this project's, or the hash\n"
            "or array texture-atlas layout). Pixels with alpha 0 are left out; every other\n"
            "pixel must be a palette colour exactly, or with --nearest becomes the nearest one\n"
            "(by RGBA distance). --palette auto builds the palette from the frames and writes it\n"
            "to pal/NAME.pal beside the output. Each frame is cut to the box around its visible\n"
            "pixels and placed there, unless --offset places it whole. The file stores the\n"
            "palette's path relative to --project (default: the output's folder), so it loads\n"
            "without naming the palette when the palette lies below it. The file holds one\n"
            "speed: --speed, else the most common frame duration divided by --ms-per-speed.",
            "  oxa import walk_*.png --palette pal/game.pal -o walk.oxa\n"
            "  oxa import loading.gif --palette auto -o loading.oxa\n"
            "  oxa import hero.sheet.json --palette auto -o hero.oxa\n"
            "  oxa import sky.png ball_*.png --background --palette p.pal -o scene.oxa --speed 100\n"
            "  oxa import bg.png shadow.png ball.png --background --shadow 1 --palette p.pal -o b.oxa\n"
            "  oxa import photo.png --palette p.pal --nearest -o photo.oxa",
        ),
    )
    p.add_argument("images", nargs="+", metavar="IMAGE")
    p.add_argument(
        "--palette", required=True, metavar="PAL",
        help="palette file whose colours the pixels use, or auto: built from the frames as 'oxa palette from' does",
    )
    p.add_argument("-o", "--out", required=True, type=Path, metavar="FILE.oxa", help="animation file to write")
    p.add_argument("--nearest", action="store_true", help="map colours not in the palette to the nearest one")
    p.add_argument(
        "--offset", type=_offset, action="append", metavar="X,Y",
        help="place frames whole at X,Y: once for all frames, or once per image in order "
        "(--offset=-3,7 for a negative X)",
    )
    p.add_argument("--background", action="store_true", help="the first image is the background frame")
    p.add_argument(
        "--shadow", type=int, action="append", default=[], metavar="N",
        help="frame N (counted from 0) is a shadow frame: its visible pixels are drawn opaque black; repeatable",
    )
    p.add_argument(
        "--speed", type=_speed, default=None,
        help="speed value to store (carried, not interpreted; default: from the frame durations, else 0)",
    )
    p.add_argument(
        "--ms-per-speed", type=_positive_real, default=1.0, metavar="MS",
        help="with frame durations and no --speed: speed = the most common duration / MS, rounded (default: 1)",
    )
    p.add_argument("--project", type=Path, metavar="DIR", help="project root the palette's path is stored relative to")
    p.set_defaults(run=cmd_import)

    p = sub.add_parser(
        "recolor", help="new palette, swapped indices or turned hues, saved as a new animation",
        **_help(
            "Load an animation, change its colours and save it with OxaF.save as OUT with its\n"
            "palette at --palette-out (default: pal/NAME.pal beside OUT). --palette takes the\n"
            "colours of another palette file, --hue and --saturation turn and scale every\n"
            "colour, --swap I:J exchanges two palette entries (after the other changes, in the\n"
            "order given). The frames keep their palette indices.",
            "  oxa recolor hero.oxa --palette night.pal -o night/hero.oxa\n"
            "  oxa recolor hero.oxa --swap 18:20 --swap 19:21 -o hero_b.oxa\n"
            "  oxa recolor hero.oxa --hue 120 -o green/hero.oxa",
        ),
    )
    p.add_argument("file", metavar="FILE")
    p.add_argument("-o", "--out", required=True, type=Path, metavar="OUT.oxa", help="animation file to write")
    p.add_argument("--palette", default="", metavar="NEW.pal", help="take the colours of this palette file")
    p.add_argument("--swap", type=_swap, action="append", default=[], metavar="I:J", help="exchange palette entries I and J")
    p.add_argument("--hue", type=_real, default=0.0, metavar="DEG", help="turn every colour's hue by DEG degrees")
    p.add_argument("--saturation", type=_factor, default=1.0, metavar="F", help="scale every colour's saturation by F")
    p.add_argument("--palette-out", type=Path, metavar="PAL", help="where to write the new palette (default: pal/NAME.pal beside OUT)")
    p.add_argument("--project", type=Path, metavar="DIR", help="project root the palette's path is stored relative to (default: OUT's folder)")
    p.set_defaults(run=cmd_recolor)

    p = sub.add_parser(
        "batch", help="convert every .oxa under a folder, in parallel",
        **_help(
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
    _render_options(p, "png")
    p.add_argument("--jobs", "-j", type=_positive, default=None, metavar="N", help="worker processes (default: one per core)")
    p.add_argument("--resume", action="store_true", help="skip files whose outputs are newer than they are")
    p.set_defaults(run=cmd_batch)

    p = sub.add_parser(
        "preview", help="one self-contained HTML page that plays an animation",
        **_help(
            "Write an HTML page that plays the animation's scene on a canvas, with play/pause,\n"
            "frame stepping, zoom and speed, the frame table and the palette as swatches. The\n"
            "frames are embedded as PNG data; the page loads nothing from anywhere. The page\n"
            "address may end in #frame=N&zoom=Z&paused to open at scene frame N.",
            "  oxa preview out/sample.oxa -o out/sample.html\n"
            "  oxa preview hero.oxa -o hero.html --ms-per-speed 1 --shadow-alpha 64",
        ),
    )
    p.add_argument("file", metavar="FILE")
    p.add_argument("-o", "--out", required=True, type=Path, metavar="PAGE.html", help="page to write")
    p.add_argument("--shadow-alpha", type=_byte, default=128, metavar="0..255", help="opacity of shadow frames (default: 128)")
    timing = p.add_mutually_exclusive_group()
    timing.add_argument("--ms", type=_positive, help="milliseconds per frame (default: 100)")
    timing.add_argument("--ms-per-speed", type=_positive_real, metavar="MS", help="milliseconds per frame = stored speed times MS")
    p.add_argument("--palette", default="", metavar="PAL", help="palette file to use instead of the one the file names")
    p.set_defaults(run=cmd_preview)
    return parser


def _needs_extra() -> None:
    """Refuse early, in one line, when the cli extra is missing (without
    importing them: a batch of PNGs never loads numpy)."""
    if importlib.util.find_spec("numpy") is None or importlib.util.find_spec("PIL") is None:
        raise UsageError(NEEDS_EXTRA)


def cmd_info(args: argparse.Namespace) -> int:
    from duziv_tools.animation import Failure, load_model
    from duziv_tools.structure import info, info_lines

    failed = 0
    reports: List[Dict[str, Any]] = []
    for path in args.files:
        try:
            oxa = load_model(path, args.palette)
            entry = info(path, oxa, args.palette, rows=args.rows)
        except Failure as e:
            report(path, str(e))
            failed += 1
            if args.json:
                reports.append({"path": path, "error": str(e)})
            continue
        if args.json:
            reports.append(entry)
        else:
            print("\n".join(info_lines(entry, rows=args.rows)))
    if args.json:
        print(json.dumps(reports, indent=1))
    return EXIT_FAILED if failed else EXIT_OK


def _render_options_of(args: argparse.Namespace, formats: Sequence[str]) -> Any:
    from duziv_tools.render import Options

    return Options(
        formats=list(formats), canvas=args.canvas, shadow_alpha=args.shadow_alpha,
        ms=args.ms, ms_per_speed=args.ms_per_speed, palette=args.palette,
    )


def _chosen_formats(args: argparse.Namespace) -> List[str]:
    formats = list(args.format)
    if args.sheet and "sheet" not in formats:
        formats.append("sheet")
    return formats


def _make_folder(folder: str) -> None:
    try:
        Path(folder).mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise UsageError(f"{folder}: cannot make the output folder: {e.strerror}") from None


def _names(paths: Sequence[Path]) -> str:
    if len(paths) > 3:
        return f"{paths[0].name} .. {paths[-1].name} ({len(paths)} files)"
    return ", ".join(p.name for p in paths)


def cmd_render(args: argparse.Namespace) -> int:
    _needs_extra()
    from duziv_tools.animation import Failure, load
    from duziv_tools.render import render

    stems: Dict[str, str] = {}
    for path in args.files:
        stem = Path(path).stem
        if stem in stems and stems[stem] != path:
            raise UsageError(f"{stems[stem]} and {path} would write the same names; render them into separate folders")
        stems[stem] = path
    options = _render_options_of(args, _chosen_formats(args))
    _make_folder(args.out)
    failed = 0
    for path in args.files:
        try:
            written = render(load(path, args.palette), Path(args.out), Path(path).stem, options)
        except Failure as e:
            report(path, str(e))
            failed += 1
            continue
        except OSError as e:
            report(path, f"cannot write: {_os_text(e)}")
            failed += 1
            continue
        print(f"{path}: wrote {_names(written)} in {args.out}")
    return EXIT_FAILED if failed else EXIT_OK


def _os_text(e: OSError) -> str:
    from duziv_tools.animation import os_reason

    return os_reason(e)


def cmd_import(args: argparse.Namespace) -> int:
    _needs_extra()
    from duziv_tools.animation import Failure
    from duziv_tools.imports import AUTO, ImportPlan, PlanError, build

    plan = ImportPlan(
        images=list(args.images), palette=args.palette, out=args.out, nearest=args.nearest,
        offsets=args.offset or [], background=args.background, shadows=set(args.shadow),
        speed=args.speed, project=args.project, ms_per_speed=args.ms_per_speed,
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
        report(args.out, f"cannot write: {_os_text(e)}")
        return EXIT_FAILED
    for note in result.notes:
        print(f"{args.out}: {note}")
    if result.palette_written is not None:
        print(f"{args.out}: wrote palette {result.palette_written} ({result.colors} colours)")
    moved = ""
    if args.nearest or args.palette == AUTO:
        moved = f"; {result.moved} pixels moved to the nearest colour, worst distance {result.worst:.1f}"
    print(f"{args.out}: {result.frames} frames, palette stored as {result.location!r}, speed {result.speed}{moved}")
    return EXIT_OK


def cmd_recolor(args: argparse.Namespace) -> int:
    from duziv_tools.animation import Failure
    from duziv_tools.recolor import Recolor, recolor

    job = Recolor(
        file=args.file, out=args.out, palette=args.palette, swaps=list(args.swap), hue=args.hue,
        saturation=args.saturation, palette_out=args.palette_out, project=args.project,
    )
    try:
        palette_out, location = recolor(job)
    except Failure as e:
        report(e.path or args.file, str(e))
        return EXIT_FAILED
    except OSError as e:
        report(args.file, f"cannot write: {_os_text(e)}")
        return EXIT_FAILED
    print(f"{args.out}: saved with palette {palette_out} (stored as {location!r})")
    return EXIT_OK


def cmd_batch(args: argparse.Namespace) -> int:
    _needs_extra()
    from duziv_tools.batch import run_batch

    if not os.path.isdir(args.src):
        raise UsageError(f"{args.src}: not a folder")
    options = _render_options_of(args, _chosen_formats(args))
    _make_folder(args.out)
    return run_batch(Path(args.src), Path(args.out), options, jobs=args.jobs, resume=args.resume)


def cmd_preview(args: argparse.Namespace) -> int:
    _needs_extra()
    from duziv_tools.animation import Failure, load
    from duziv_tools.preview import write_preview
    from duziv_tools.render import Options

    options = Options(shadow_alpha=args.shadow_alpha, ms=args.ms, ms_per_speed=args.ms_per_speed, palette=args.palette)
    try:
        loaded = load(args.file, args.palette)
        args.out.parent.mkdir(parents=True, exist_ok=True)
        write_preview(loaded, args.out, options)
    except Failure as e:
        report(args.file, str(e))
        return EXIT_FAILED
    except OSError as e:
        report(args.file, f"cannot write: {_os_text(e)}")
        return EXIT_FAILED
    print(f"{args.file}: wrote {args.out}")
    return EXIT_OK


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    run: Callable[[argparse.Namespace], int] = args.run
    try:
        return run(args)
    except UsageError as e:
        print(f"oxa {args.command}: {e}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        print("oxa: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (oxa info | head): nothing more to say to it.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILED
    except ImportError as e:
        print(f"oxa: cannot import what {args.command} needs: {e}", file=sys.stderr)
        return EXIT_FAILED
    except Exception as e:  # a fault of oxa itself: still one line, never a traceback
        print(f"oxa: {args.command} failed: {type(e).__name__}: {e}", file=sys.stderr)
        return EXIT_FAILED
