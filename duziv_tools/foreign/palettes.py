"""Palette files in other programs' formats, and this project's: ``.pal``,
GIMP ``.gpl``, JASC-PAL text, Adobe ``.act`` colour tables, hex lists and
PNG swatches, one module each (reader and writer side by side), found by a
file's content first and its name second. Needs only the standard library
(PNG swatches need Pillow).
"""
from __future__ import annotations

import os
from typing import TYPE_CHECKING, Callable, Dict, List, Optional, Sequence

from duziv_tools.disk.paths import shown
from duziv_tools.foreign import act, gpl, hex_list, jasc, pal, png_swatch
from duziv_tools.foreign.act import ACT_COLORS
from duziv_tools.foreign.hex_list import HEX_LINE
from duziv_tools.foreign.pal import is_project_palette
from duziv_tools.foreign.palette_file import MAX_COLORS, Color, PaletteError, PaletteFile, text_of
from duziv_tools.foreign.png_swatch import PNG_SIGNATURE

if TYPE_CHECKING:
    from PIL import Image

# name -> what the user reads in messages
FORMAT_NAMES: Dict[str, str] = {
    "pal": "this project's palette",
    "gpl": "a GIMP palette (.gpl)",
    "jasc": "a JASC-PAL palette",
    "act": "an Adobe colour table (.act)",
    "hex": "a hex colour list",
    "png": "a PNG swatch",
}
FORMATS = tuple(FORMAT_NAMES)
EXTENSIONS: Dict[str, str] = {
    ".pal": "pal", ".gpl": "gpl", ".act": "act", ".hex": "hex", ".txt": "hex", ".png": "png",
}


def sniff(raw: bytes, name: str = "") -> Optional[str]:
    """The format of a palette file: from its content, then its extension;
    None when neither says."""
    if raw.startswith(PNG_SIGNATURE):
        return "png"
    text = text_of(raw)
    first = text.lstrip().split("\n", 1)[0].strip() if text is not None else ""
    if first == "GIMP Palette":
        return "gpl"
    if first == "JASC-PAL":
        return "jasc"
    if is_project_palette(raw):
        return "pal"
    if len(raw) in (ACT_COLORS, ACT_COLORS + 4):
        return "act"
    if text is not None:
        lines = hex_list.colour_lines(text)
        if lines and all(HEX_LINE.match(line) for line in lines):
            return "hex"
    return EXTENSIONS.get(os.path.splitext(name)[1].lower())


_BINARY: Dict[str, Callable[[bytes], PaletteFile]] = {"pal": pal.read, "act": act.read, "png": png_swatch.read}
_TEXT: Dict[str, Callable[[str], PaletteFile]] = {"gpl": gpl.read, "jasc": jasc.read, "hex": hex_list.read}
_WRITERS: Dict[str, Callable[[Sequence[Color], str], bytes]] = {
    "pal": pal.encode, "gpl": gpl.encode, "jasc": jasc.encode, "act": act.encode, "hex": hex_list.encode,
    "png": png_swatch.encode,
}


def parse_palette(raw: bytes, fmt: str) -> PaletteFile:
    """Colours of a palette file known to be ``fmt``; PaletteError when it is not."""
    if fmt in _BINARY:
        result = _BINARY[fmt](raw)
    else:
        text = text_of(raw)
        if text is None:
            raise PaletteError("not text")
        result = _TEXT[fmt](text)
    if not 1 <= len(result.colors) <= MAX_COLORS:
        raise PaletteError(f"holds {len(result.colors)} colours; a palette holds 1 to {MAX_COLORS}")
    return result


# The largest palette file read: 256 colours take a few KiB in any format,
# so a file above this is refused rather than read in part (where a long
# comment would hide every colour after it) or read whole at any size.
MAX_PALETTE_FILE = 16 << 20


def read_palette_bytes(path: str) -> bytes:
    """Every byte of a palette file; PaletteError for a folder, anything
    that is not a regular file (without waiting on a FIFO), or a file above
    MAX_PALETTE_FILE. OSError when it cannot be opened or read."""
    import stat

    fd = os.open(os.fsencode(path), os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise PaletteError("is a directory")
        if not stat.S_ISREG(st.st_mode):
            raise PaletteError("not a regular file")
        too_big = PaletteError(f"{st.st_size} bytes; a palette file is read up to {MAX_PALETTE_FILE >> 20} MiB")
        if st.st_size > MAX_PALETTE_FILE:
            raise too_big
        chunks: List[bytes] = []
        size = 0
        while True:
            chunk = os.read(fd, min(1 << 20, MAX_PALETTE_FILE + 1 - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
            if size > MAX_PALETTE_FILE:  # grew while it was read
                raise too_big
    finally:
        os.close(fd)
    return b"".join(chunks)


def read_palette(path: str, fmt: Optional[str] = None) -> PaletteFile:
    """A palette file of any known format (``fmt`` overrides the sniffing)."""
    raw = read_palette_bytes(path)
    if fmt is None:
        fmt = sniff(raw, os.fsdecode(path))
        if fmt is None:
            raise PaletteError("not a palette in any format this reads (" + ", ".join(FORMATS) + ")")
    return parse_palette(raw, fmt)


def foreign_palette(path: str) -> Optional[str]:
    """When ``path`` holds another program's palette, a one-line reason to
    refuse it where this project's palette is expected; else None (missing
    or unreadable files are left to whoever loads them)."""
    try:
        # Without blocking: a FIFO given as the palette is refused elsewhere.
        raw = read_palette_bytes(path)
    except (OSError, PaletteError):
        return None
    fmt = sniff(raw, "")
    if fmt is None or fmt == "pal":
        return None

    return (
        f"--palette {shown(path)} is {FORMAT_NAMES[fmt]}, not this project's palette; "
        f"convert it first: oxa palette convert {shown(path)} -o NEW.pal"
    )


# ---------------------------------------------------------------- writing


def output_format(name: str, to: Optional[str]) -> str:
    """The format to write: ``to`` when given, else the name's extension
    (``.pal`` is this project's palette)."""
    if to is not None:
        return to
    ext = os.path.splitext(name)[1].lower()
    if ext not in EXTENSIONS:
        raise PaletteError(f"cannot tell a format from {ext or 'no extension'!r}; give --to " + "|".join(FORMATS))
    return EXTENSIONS[ext]


def lost_alpha(colors: Sequence[Color], fmt: str) -> Optional[str]:
    """One line about the alpha ``fmt`` cannot carry, or None."""
    if fmt in ("pal", "hex", "png"):
        return None
    if fmt == "act":
        clear = [i for i, c in enumerate(colors) if c[3] == 0]
        partial = [i for i, c in enumerate(colors) if 0 < c[3] < 255]
        parts = []
        if len(clear) > 1:
            parts.append(f"{len(clear)} colours have alpha 0 and the table marks one (index {clear[0]})")
        if partial:
            parts.append(f"{len(partial)} colours with alpha between 1 and 254 are written opaque (first: index {partial[0]})")
        return "; ".join(parts) or None
    shaded = [i for i, c in enumerate(colors) if c[3] != 255]
    if shaded:
        return (
            f"{FORMAT_NAMES[fmt]} has no alpha: {len(shaded)} colours with alpha below 255 "
            f"are written opaque (first: index {shaded[0]})"
        )
    return None


def encode(colors: Sequence[Color], fmt: str, name: str = "oxa") -> bytes:
    """A palette file of ``fmt`` holding ``colors`` (1 to 256)."""
    if not 1 <= len(colors) <= MAX_COLORS:
        raise PaletteError(f"a palette holds 1 to {MAX_COLORS} colours, not {len(colors)}")
    if fmt not in _WRITERS:
        raise PaletteError(f"no format {fmt!r}; the formats are " + ", ".join(FORMATS))
    return _WRITERS[fmt](colors, name)


def trailing_repeats(colors: Sequence[Color]) -> int:
    """How many entries at the end repeat the last colour (the last included)."""
    count = 0
    for c in reversed(colors):
        if c != colors[-1]:
            break
        count += 1
    return count


def show_lines(colors: Sequence[Color]) -> List[str]:
    """Index, RGBA and hex per colour; the run of one colour that ends the
    palette (the fill a load adds, say) is one line with its count."""
    repeats = trailing_repeats(colors) if colors else 0
    listed = len(colors) - repeats + 1 if repeats > 1 else len(colors)
    lines = []
    for i, (r, g, b, a) in enumerate(colors[:listed]):
        index = f"{i:3d}" if i < listed - 1 or repeats <= 1 else f"{i}..{len(colors) - 1}"
        line = f"{index:>8}  {r:3d} {g:3d} {b:3d} {a:3d}  #{r:02x}{g:02x}{b:02x}{a:02x}"
        if i == listed - 1 and repeats > 1:
            line += f"  x{repeats}"
        lines.append(line)
    return lines


def swatch_picture(colors: Sequence[Color], cell: int = 16, columns: int = 16) -> "Image.Image":
    """A picture of the palette for eyes: ``cell``-pixel squares, ``columns``
    to a row, in index order, alpha kept."""
    from PIL import Image

    rows = (len(colors) + columns - 1) // columns
    picture = Image.new("RGBA", (columns * cell, max(1, rows) * cell), (0, 0, 0, 0))
    for i, c in enumerate(colors):
        x, y = (i % columns) * cell, (i // columns) * cell
        picture.paste(tuple(c), (x, y, x + cell, y + cell))
    return picture
