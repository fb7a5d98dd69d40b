"""Palettes from images, and palettes in other programs' formats.

``build_palette`` makes a palette from RGBA pictures: every distinct visible
colour in the order it first appears when they fit, else a quantisation that
keeps alpha, with how far it moved pixels. The rest reads and writes palette
files: this project's ``.pal``, GIMP ``.gpl``, JASC-PAL text, Adobe ``.act``
colour tables, hex lists and PNG swatches, finding a file's format from its
content first and its name second.

Format reading and writing need only the standard library (PNG swatches need
Pillow); ``build_palette`` needs numpy.
"""
from __future__ import annotations

import io
import os
import re
import struct
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Dict, List, Optional, Sequence, Tuple, Type
from duziv_tools.disk.paths import shown

if TYPE_CHECKING:
    from PIL import Image

Color = Tuple[int, int, int, int]

MAX_COLORS = 256


def pillow_errors() -> Tuple[Type[BaseException], ...]:
    """What Pillow raises for a damaged or hostile picture: its decoders and
    plugins meet bad bytes with any of these (a short chunk, an index past a
    table, a tile outside the image, an APNG sequence out of order)."""
    from PIL import Image

    return (
        OSError, EOFError, ValueError, IndexError, KeyError, TypeError, struct.error, SyntaxError,
        ZeroDivisionError, OverflowError, Image.DecompressionBombError,
    )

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
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# A 772-byte table ends with its colour count and transparent index (big-endian);
# 0xFFFF as the index means none.
ACT_COLORS = 256 * 3
ACT_NO_TRANSPARENT = 0xFFFF


class PaletteError(Exception):
    """A palette file that cannot be read as the format it is taken for."""


# ---------------------------------------------------------------- formats


@dataclass
class PaletteFile:
    colors: List[Color]
    format: str  # a key of FORMAT_NAMES
    notes: List[str] = field(default_factory=list)  # what reading had to assume


def is_project_palette(raw: bytes) -> bool:
    """This project's palette by content: its first word, read as the colour
    count, gives exactly the file's size. (A 191- or 192-colour palette is
    768 or 772 bytes, the sizes of an Adobe table; this rule wins.)"""
    if len(raw) < 8:
        return False
    count = struct.unpack_from("<H", raw)[0]
    return bool(1 <= count <= MAX_COLORS and len(raw) == 4 + 4 * count)


def _text(raw: bytes) -> Optional[str]:
    if b"\0" in raw[:4096]:
        return None
    try:
        return raw.decode("utf-8-sig")
    except UnicodeDecodeError:
        return None


HEX_LINE = re.compile(r"^(?:#|0x)?([0-9a-fA-F]{6}|[0-9a-fA-F]{8})$")


def _hex_lines(text: str) -> List[str]:
    """The colour lines of a hex list: blank lines and ``;`` or ``//``
    comments aside."""
    lines = []
    for line in text.splitlines():
        line = line.split(";", 1)[0].split("//", 1)[0].strip()
        if line:
            lines.append(line)
    return lines


def sniff(raw: bytes, name: str = "") -> Optional[str]:
    """The format of a palette file: from its content, then its extension;
    None when neither says."""
    if raw.startswith(PNG_SIGNATURE):
        return "png"
    text = _text(raw)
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
        lines = _hex_lines(text)
        if lines and all(HEX_LINE.match(line) for line in lines):
            return "hex"
    return EXTENSIONS.get(os.path.splitext(name)[1].lower())


def _byte(text: str, what: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise PaletteError(f"{what}: {text!r} is not a number") from None
    if not 0 <= value <= 255:
        raise PaletteError(f"{what}: {value} is outside 0..255")
    return value


def _read_pal(raw: bytes) -> PaletteFile:
    if len(raw) < 4:
        raise PaletteError(f"{len(raw)} bytes: too short for a colour count")
    count = struct.unpack_from("<H", raw)[0]
    if not 1 <= count <= MAX_COLORS:
        raise PaletteError(f"invalid colour count: {count}")
    records = raw[4 : 4 + 4 * count]
    if len(records) < 4 * count:
        raise PaletteError(f"holds {len(records) // 4} of its {count} colours")
    notes = [] if len(raw) == 4 + 4 * count else [f"{len(raw) - 4 - 4 * count} bytes after the last colour ignored"]
    colors = [tuple(records[i : i + 4]) for i in range(0, len(records), 4)]
    return PaletteFile(colors, "pal", notes)  # type: ignore[arg-type]


def _read_gpl(text: str) -> PaletteFile:
    lines = text.splitlines()
    colors: List[Color] = []
    for number, line in enumerate(lines[1:], 2):
        stripped = line.strip()
        if not stripped or stripped.startswith("#") or re.match(r"^(Name|Columns)\s*:", stripped):
            continue
        parts = stripped.split()
        if len(parts) < 3:
            raise PaletteError(f"line {number}: a colour is R G B [name]")
        r, g, b = (_byte(p, f"line {number}") for p in parts[:3])
        colors.append((r, g, b, 255))
    return PaletteFile(colors, "gpl")


def _read_jasc(text: str) -> PaletteFile:
    lines = [line.strip() for line in text.splitlines()]
    if len(lines) < 3:
        raise PaletteError("a JASC-PAL file starts JASC-PAL, 0100, then the colour count")
    try:
        count = int(lines[2])
    except ValueError:
        raise PaletteError(f"line 3: {lines[2]!r} is not a colour count") from None
    body = [line for line in lines[3:] if line]
    if count != len(body):
        raise PaletteError(f"says {count} colours and holds {len(body)}")
    colors: List[Color] = []
    for number, line in enumerate(body, 4):
        parts = line.split()
        if len(parts) != 3:
            raise PaletteError(f"colour line {number}: a colour is R G B")
        r, g, b = (_byte(p, f"line {number}") for p in parts)
        colors.append((r, g, b, 255))
    return PaletteFile(colors, "jasc")


def _read_act(raw: bytes) -> PaletteFile:
    if len(raw) not in (ACT_COLORS, ACT_COLORS + 4):
        raise PaletteError(f"{len(raw)} bytes: an Adobe colour table is 768 or 772 bytes")
    count, transparent = MAX_COLORS, ACT_NO_TRANSPARENT
    if len(raw) == ACT_COLORS + 4:
        count, transparent = struct.unpack_from(">HH", raw, ACT_COLORS)
        if not 1 <= count <= MAX_COLORS:
            raise PaletteError(f"its colour count, {count}, is outside 1..256")
    colors: List[Color] = [
        (raw[3 * i], raw[3 * i + 1], raw[3 * i + 2], 0 if i == transparent else 255) for i in range(count)
    ]
    return PaletteFile(colors, "act")


def _read_hex(text: str) -> PaletteFile:
    colors: List[Color] = []
    for line in _hex_lines(text):
        match = HEX_LINE.match(line)
        if not match:
            raise PaletteError(f"{line!r} is not RRGGBB or RRGGBBAA")
        digits = match.group(1)
        value = bytes.fromhex(digits if len(digits) == 8 else digits + "ff")
        colors.append((value[0], value[1], value[2], value[3]))
    return PaletteFile(colors, "hex")


def _read_png(raw: bytes) -> PaletteFile:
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


def parse_palette(raw: bytes, fmt: str) -> PaletteFile:
    """Colours of a palette file known to be ``fmt``; PaletteError when it is not."""
    if fmt == "pal":
        result = _read_pal(raw)
    elif fmt == "act":
        result = _read_act(raw)
    elif fmt == "png":
        result = _read_png(raw)
    else:
        text = _text(raw)
        if text is None:
            raise PaletteError("not text")
        result = {"gpl": _read_gpl, "jasc": _read_jasc, "hex": _read_hex}[fmt](text)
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
    if fmt == "pal":
        out = bytearray(struct.pack("<HH", len(colors), 0))
        for c in colors:
            out += bytes(c)
        return bytes(out)
    if fmt == "gpl":
        # The name is one line of UTF-8 text: a newline in it would start a
        # colour line, a byte that is not UTF-8 would not encode.

        lines = ["GIMP Palette", f"Name: {shown(name)}", "Columns: 16", "#"]
        lines += [f"{r:3d} {g:3d} {b:3d}\t#{r:02x}{g:02x}{b:02x}" for r, g, b, _ in colors]
        return ("\n".join(lines) + "\n").encode("utf-8")
    if fmt == "jasc":
        lines = ["JASC-PAL", "0100", str(len(colors))] + [f"{r} {g} {b}" for r, g, b, _ in colors]
        return ("\r\n".join(lines) + "\r\n").encode("ascii")
    if fmt == "act":
        table = bytearray(ACT_COLORS)
        for i, (r, g, b, _) in enumerate(colors):
            table[3 * i : 3 * i + 3] = bytes((r, g, b))
        clear = [i for i, c in enumerate(colors) if c[3] == 0]
        if len(colors) == MAX_COLORS and not clear:
            return bytes(table)
        return bytes(table) + struct.pack(">HH", len(colors), clear[0] if clear else ACT_NO_TRANSPARENT)
    if fmt == "hex":
        alpha = any(c[3] != 255 for c in colors)
        return "".join(
            ("{:02x}{:02x}{:02x}{:02x}\n" if alpha else "{:02x}{:02x}{:02x}\n").format(*c) for c in colors
        ).encode("ascii")
    if fmt == "png":
        from PIL import Image

        buffer = io.BytesIO()
        Image.frombytes("RGBA", (len(colors), 1), b"".join(bytes(c) for c in colors)).save(buffer, format="PNG")
        return buffer.getvalue()
    raise PaletteError(f"no format {fmt!r}; the formats are " + ", ".join(FORMATS))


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
