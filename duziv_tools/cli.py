"""The ``oxa`` command line: look inside animations, render them, build them
from images, recolour them, convert whole folders, preview them in a browser.

Exit status: 0 when every input was handled, 1 when some input failed, 2 for
a usage error. Each failed input is one line on stderr, "oxa: <path>: <reason>";
the module's own "ERROR: " lines are repeated on stderr, escaped.
"""
from __future__ import annotations

import argparse
import os
import sys
import warnings
from typing import Callable, Optional, Sequence

from duziv_tools.loading.budget import add_option, default, using
from duziv_tools.commands import COMMANDS
from duziv_tools.commands.common import EXIT_FAILED, EXIT_USAGE, Parser, UsageError
from duziv_tools.disk.writing import remove_pending
from duziv_tools.disk.status import reset_status
from duziv_tools.disk.claims import Collision
from duziv_tools.disk.signals import keep_interrupts, terminate_on_sigterm
from duziv_tools.disk.paths import shown


def _version() -> str:
    try:
        import duziv
    except ImportError as e:
        return f"(duziv cannot be imported: {e})"
    return duziv.__version__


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
    for command in COMMANDS:
        command.add(sub)
    _every_command(sub, add_option)
    return parser


def _one_line(message: object, category: object, filename: str, lineno: int, file: object = None, line: object = None) -> None:
    # A library's warning, as one line without its source file and line.
    print(f"oxa: warning: {shown(message)}", file=sys.stderr)


def _every_command(sub: "argparse._SubParsersAction[Parser]", add: Callable[[argparse.ArgumentParser], None]) -> None:
    """``add`` to each parser that runs a command (``palette from`` as well as ``info``)."""
    for parser in dict.fromkeys(sub.choices.values()):
        nested = [a for a in parser._actions if isinstance(a, argparse._SubParsersAction)]
        if nested:
            for action in nested:
                _every_command(action, add)
        else:
            add(parser)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    run: Callable[[argparse.Namespace], int] = args.run
    terminate_on_sigterm()
    keep_interrupts()
    reset_status()
    warnings.showwarning = _one_line
    try:
        with using(args.max_memory or default()):
            return run(args)
    except (UsageError, Collision) as e:
        print(f"oxa {args.command}: {e}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        remove_pending()
        print("oxa: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (oxa info | head): nothing more to say to it.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILED
    except ImportError as e:
        print(f"oxa: cannot import what {args.command} needs: {shown(e)}", file=sys.stderr)
        return EXIT_FAILED
    except Exception as e:  # a fault of oxa itself: still one line, never a traceback
        print(f"oxa: {args.command} failed: {type(e).__name__}: {shown(e)}", file=sys.stderr)
        return EXIT_FAILED
