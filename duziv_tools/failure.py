"""The one error every room raises for an input it cannot handle: each
command shows it as one line, ``oxa: <path>: <reason>``; and what Pillow
raises for a picture it cannot read, which the rooms turn into one."""
from __future__ import annotations

import struct
from typing import Optional, Tuple, Type


class Failure(Exception):
    """One input could not be handled; the message is the reason shown.

    ``path`` names the file at fault when it is not the input itself (the
    palette of an import, say)."""

    def __init__(self, reason: str, path: Optional[str] = None) -> None:
        super().__init__(reason)
        self.path = path


def pillow_errors() -> Tuple[Type[BaseException], ...]:
    """What Pillow raises for a damaged or hostile picture: its decoders and
    plugins meet bad bytes with any of these (a short chunk, an index past a
    table, a tile outside the image, an APNG sequence out of order)."""
    from PIL import Image

    return (
        OSError, EOFError, ValueError, IndexError, KeyError, TypeError, struct.error, SyntaxError,
        ZeroDivisionError, OverflowError, Image.DecompressionBombError,
    )
