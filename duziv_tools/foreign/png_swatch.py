"""PNG swatches: one pixel a colour, in index order. Needs Pillow, imported
when a swatch is read or written."""
from __future__ import annotations

import io
from typing import Sequence

from duziv_tools.failure import pillow_errors
from duziv_tools.foreign.palette_file import MAX_COLORS, Color, PaletteError, PaletteFile


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def read(raw: bytes) -> PaletteFile:
    from PIL import Image, UnidentifiedImageError

    try:
        with Image.open(io.BytesIO(raw)) as image:
            if image.width * image.height > MAX_COLORS:
                raise PaletteError(
                    f"{image.width}x{image.height} pixels; a swatch holds one pixel per colour, at most {MAX_COLORS}"
                )
            pixels = image.convert("RGBA").tobytes()
    except UnidentifiedImageError:
        raise PaletteError("not a PNG Pillow can read") from None
    except pillow_errors() as e:
        detail = str(e).strip() or type(e).__name__
        raise PaletteError(f"not a PNG Pillow can read: {detail}") from None
    return PaletteFile([tuple(pixels[i : i + 4]) for i in range(0, len(pixels), 4)], "png")  # type: ignore[misc]


def encode(colors: Sequence[Color], name: str = "oxa") -> bytes:
    from PIL import Image

    buffer = io.BytesIO()
    Image.frombytes("RGBA", (len(colors), 1), b"".join(bytes(c) for c in colors)).save(buffer, format="PNG")
    return buffer.getvalue()
