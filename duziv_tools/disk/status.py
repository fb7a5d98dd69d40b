"""The run's status lines ("wrote ..."): on standard output, unless an
output of the run is a stream or standard output itself, whose bytes they
would mix with."""
from __future__ import annotations

import sys
from typing import Any, List


# Where status lines go: standard output, unless an output of this run is a
# stream or standard output itself, whose bytes they would mix with.
_status_stream: List[Any] = []


def status_to_stderr() -> None:
    _status_stream[:] = [sys.stderr]


def reset_status() -> None:
    _status_stream.clear()


def status(line: str) -> None:
    """One status line of the run ("wrote ..."), on standard output unless
    an output reaches it."""
    print(line, file=_status_stream[0] if _status_stream else sys.stdout)
