"""Small pictures that cost their reader far more than their size: the
memory bench measures them and the memory tests hold the commands to them."""
from __future__ import annotations

import io
import struct
import zlib
from typing import Callable


def png(width: int, height: int, row: Callable[[int], bytes]) -> bytes:
    """An RGBA PNG whose rows come from ``row(y)``, compressed a row at a time."""
    packer = zlib.compressobj(9)
    data = bytearray()
    for y in range(height):
        data += packer.compress(b"\0" + row(y))
    data += packer.flush()

    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    head = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", bytes(data)) + chunk(b"IEND", b"")


def growing_gif(big: int) -> bytes:
    """A GIF on a 1x1 screen whose second frame is ``big`` x ``big``: a
    reader that grows its canvas at each frame only learns the size late."""
    from PIL import Image

    frame = Image.new("P", (big, big), 1)
    frame.putpalette([0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255])
    buffer = io.BytesIO()
    frame.save(buffer, format="GIF")
    raw = buffer.getvalue()
    table = 3 * (2 << (raw[10] & 7))
    head = bytearray(raw[: 13 + table])
    head[6:10] = struct.pack("<HH", 1, 1)
    rest = raw[13 + table :]
    codes = 4 | (0 << 3) | (5 << 6)  # clear, index 0, end: three 3-bit codes
    tiny = b"\x2c" + struct.pack("<HHHHB", 0, 0, 1, 1, 0) + bytes([2, 2, codes & 255, codes >> 8, 0])
    return bytes(head) + tiny + rest[rest.index(b"\x2c") :]
