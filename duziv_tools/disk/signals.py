"""Ctrl-C and SIGTERM end a run the same way: every ``finally`` runs, so no
write is left half done, and no interrupt is reported as a fault."""
from __future__ import annotations

import signal
import sys
from typing import Any


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised like Ctrl-C so the same cleanup runs."""


def _on_sigterm(signum: int, frame: Any) -> None:
    raise Terminated()


def terminate_on_sigterm() -> None:
    """SIGTERM unwinds like SIGINT: every ``finally`` runs, no temporary file
    is left behind."""
    signal.signal(signal.SIGTERM, _on_sigterm)


def keep_interrupts() -> None:
    """Ctrl-C and SIGTERM are not reported from a callback.

    An interrupt that lands in a callback the interpreter cannot raise from (a
    weak reference's, a finaliser, as imports run them) is dropped by the
    interpreter, which prints it with a traceback. The batch's parent ends its
    workers itself and a second Ctrl-C reaches the parent anyway, so only the
    report goes: the user asked to stop and is not shown a fault."""
    previous = sys.unraisablehook
    if getattr(previous, "keeps_interrupts", False):
        return

    def hook(unraisable: Any) -> None:
        if not isinstance(unraisable.exc_value, KeyboardInterrupt):
            previous(unraisable)

    setattr(hook, "keeps_interrupts", True)
    sys.unraisablehook = hook
