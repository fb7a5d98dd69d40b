"""Paths as users see them and as the module takes them: shown safely on
one line, handed over as bytes, told regular or a stream."""
from __future__ import annotations

import os
import re
import stat
import sys
from typing import List, Optional, Union

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def os_reason(error: OSError) -> str:
    """'<file>: <strerror>' for an OS error, without Python's decorations."""
    text = error.strerror or str(error)
    if error.filename is not None:
        return f"{shown(error.filename)}: {text}"
    return text


_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def shown(value: object) -> str:
    """``value`` as text safe for a terminal: control characters (C0, DEL, C1,
    line and paragraph separators) escaped, bytes that are not UTF-8 shown as
    ``\\xNN``. Any path a user gave comes out readable and on one line."""
    if isinstance(value, (bytes, os.PathLike)):
        text = os.fsdecode(value)
    else:
        text = str(value)
    out: List[str] = []
    for ch in text:
        code = ord(ch)
        if 0xDC80 <= code <= 0xDCFF:  # a byte os.fsdecode could not decode
            out.append(f"\\x{code - 0xDC00:02x}")
        elif ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif code < 0x20 or 0x7F <= code < 0xA0:
            out.append(f"\\x{code:02x}")
        elif code in (0x2028, 0x2029) or 0xD800 <= code <= 0xDFFF:
            out.append(f"\\u{code:04x}")
        else:
            out.append(ch)
    return "".join(out)


def module_path(path: PathLike) -> bytes:
    """The path as the module is given it: bytes, so any name the file system
    holds works, and a bare name as ``./name``, so its own folder counts in
    the palette search (the module searches nothing for a bare name)."""
    raw = os.fsencode(path)
    if raw and not os.path.dirname(raw):
        return b"./" + raw
    return raw


# Names that reach an already open descriptor: a rename there would replace
# the link in /proc or /dev, never reach the file behind it.
_THROUGH = re.compile(rb"^/(dev/std(in|out|err)|dev/fd/|proc/[^/]+/fd/)")


def is_regular(path: PathLike) -> Optional[str]:
    """None for a regular file (through links), else why it is not one."""
    try:
        st = os.stat(os.fsencode(path))
    except OSError as e:
        return e.strerror or str(e)
    if stat.S_ISDIR(st.st_mode):
        return "is a directory"
    if not stat.S_ISREG(st.st_mode):
        return "not a regular file"
    return None


def reaches_stdout(path: PathLike) -> bool:
    """True when writing ``path`` may put bytes on standard output or on a
    stream: a name under /dev/std*, /dev/fd/ or /proc/*/fd/, anything that
    exists and is not a regular file or folder, or the very file (device and
    inode) standard output is."""
    raw = os.fsencode(path)
    if _THROUGH.match(os.path.abspath(raw)):
        return True
    try:
        st = os.stat(raw)
    except OSError:
        return False
    if not (stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode)):
        return True
    try:
        out = os.fstat(sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        return False
    return (out.st_dev, out.st_ino) == (st.st_dev, st.st_ino)
