"""Which kind of atlas an import input is, told by its content, not its
name (a JSON atlas, a text atlas of pages and regions, an XML
``TextureAtlas``, else a picture), and the pictures a text or XML atlas
names. Each dialect is read by a module of its own."""
from __future__ import annotations

import os
import stat
from typing import List

from duziv_tools.disk.paths import module_path
from duziv_tools.failure import Failure
from duziv_tools.foreign.text_atlas import text_pictures
from duziv_tools.foreign.xml_atlas import xml_pictures

JSON, TEXT, XML, PICTURE = "json", "text", "xml", "picture"
# Enough of a file to tell an atlas from a picture.
SNIFF = 4096
# The keys a text atlas's page or region lines carry: a first line followed
# by one of these is a page of such an atlas.
TEXT_KEYS = frozenset(
    ("size", "format", "filter", "repeat", "pma", "scale", "rotate", "xy", "bounds", "orig", "offset", "offsets", "index",
     "split", "pad")
)


def input_kind(path: str) -> str:
    """What an import input is, from its first bytes: JSON, TEXT or XML for
    an atlas, else PICTURE (the picture reader says what is wrong with a file
    that is neither). A name ending in .json is always read as JSON."""
    if path.lower().endswith(".json"):
        return JSON

    try:
        fd = os.open(module_path(path), os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return PICTURE
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return PICTURE
        head = os.read(fd, SNIFF)
    except OSError:
        return PICTURE
    finally:
        os.close(fd)
    if head.startswith(b"\xef\xbb\xbf"):
        head = head[3:]
    if b"\0" in head:
        return PICTURE
    start = head.lstrip(b" \t\r\n")[:1]
    if start == b"{":
        return JSON
    if start == b"<":
        return XML
    lines = [line.strip() for line in head.decode("utf-8", "replace").splitlines() if line.strip()]
    if len(lines) >= 2 and ":" not in lines[0] and lines[1].split(":", 1)[0].strip() in TEXT_KEYS and ":" in lines[1]:
        return TEXT
    return PICTURE


def atlas_pictures(path: str) -> List[str]:
    """The pictures a text or XML atlas names, as paths beside it; empty when
    it does not read (reading it says why)."""
    kind = input_kind(path)
    try:
        names = text_pictures(path) if kind == TEXT else xml_pictures(path) if kind == XML else []
    except Failure:
        return []
    return [os.path.join(os.path.dirname(path), n) for n in names if n and "\0" not in n]
