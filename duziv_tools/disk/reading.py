"""Reading an input whole: a regular file's bytes (never blocking on a FIFO
or a device), and a JSON document held to what JSON allows."""
from __future__ import annotations

import json
import os
import stat
from typing import Any, Tuple

from duziv_tools.disk.paths import PathLike, module_path
from duziv_tools.failure import Failure


def read_regular(path: PathLike) -> Tuple[bytes, os.stat_result]:
    """The bytes of a regular file and its status; Failure for anything else,
    without blocking on a FIFO or a device."""
    raw = module_path(path)
    try:
        fd = os.open(raw, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError as e:
        if os.path.isdir(raw):
            raise Failure("is a directory") from None
        raise Failure(e.strerror or str(e)) from None
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise Failure("is a directory")
        if not stat.S_ISREG(st.st_mode):
            raise Failure("not a regular file")
        chunks = []
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    except OSError as e:
        raise Failure(e.strerror or str(e)) from None
    finally:
        os.close(fd)
    return b"".join(chunks), st


def _no_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a number JSON allows")


def parse_json(raw: bytes) -> Any:
    """A JSON document from bytes; ValueError, with the reason, for anything
    that is not one: bad UTF-8, NaN and Infinity, nesting too deep to follow.
    (A number too large for a float reads as infinity; where a whole number
    is wanted, ``_number`` refuses it.)"""
    try:
        doc = json.loads(raw.decode("utf-8-sig"), parse_constant=_no_constant)
    except RecursionError:
        raise ValueError("nested too deeply") from None
    except UnicodeDecodeError as e:
        raise ValueError(f"not UTF-8 text ({e.reason} at byte {e.start})") from None
    return doc
