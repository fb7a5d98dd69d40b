"""The one error every room raises for an input it cannot handle: each
command shows it as one line, ``oxa: <path>: <reason>``."""
from __future__ import annotations

from typing import Optional


class Failure(Exception):
    """One input could not be handled; the message is the reason shown.

    ``path`` names the file at fault when it is not the input itself (the
    palette of an import, say)."""

    def __init__(self, reason: str, path: Optional[str] = None) -> None:
        super().__init__(reason)
        self.path = path
