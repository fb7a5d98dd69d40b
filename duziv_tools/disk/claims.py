"""Who may be written in one run: no output lands on an input of another
kind or format, or on another output, whatever name or link reaches it."""
from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, Dict, Iterable, Optional, Tuple

from duziv_tools.disk.paths import PathLike, reaches_stdout, shown
from duziv_tools.disk.status import status_to_stderr


Identity = Tuple[Any, ...]


def identity(path: PathLike, real: Optional[Dict[bytes, bytes]] = None) -> Identity:
    """What a path names: (device, inode) through links for something that
    exists; the real parent folder plus the name for something that does not.
    ``real`` keeps folders already resolved."""
    raw = os.fsencode(path)
    try:
        st = os.stat(raw)
    except OSError:
        folder, name = os.path.split(os.path.abspath(raw))
        if real is None:
            return ("name", os.path.realpath(folder), name)
        if folder not in real:
            real[folder] = os.path.realpath(folder)
        return ("name", real[folder], name)
    return ("inode", st.st_dev, st.st_ino)


class Collision(Exception):
    """An output would land on an input or on another output: the whole run
    is refused before anything is written (exit status 2)."""


@dataclass
class Claim:
    path: PathLike  # shown only in a refusal
    kind: str  # "animation", "palette", "picture", "page", "image", "manifest"
    read_whole: bool = False
    # Within a kind, the file format (a palette's "gpl" or "pal"); None where
    # a kind has one format. Converting a .pal into GPL text over itself (a
    # hard link under another name, say) would leave a file its users cannot read.
    format: Optional[str] = None


class Claims:
    """The inputs and outputs of one run, so no output lands on an input of
    another kind or format, or on another output. An output of the same kind
    and format over an input read whole first is allowed: that is an edit in
    place. Outputs that reach standard output send the run's status lines to
    standard error (see ``status``)."""

    def __init__(self) -> None:
        self.inputs: Dict[Identity, Claim] = {}
        self.outputs: Dict[Identity, Claim] = {}
        self.folders: Dict[bytes, bytes] = {}

    def read(self, path: PathLike, kind: str, whole: bool = False, fmt: Optional[str] = None) -> None:
        self.inputs.setdefault(identity(path), Claim(path, kind, whole, fmt))

    def write(self, path: PathLike, kind: str, fmt: Optional[str] = None) -> Optional[str]:
        """Claim ``path`` as an output; the refusal when it is not free."""
        key = identity(path, self.folders)
        other = self.outputs.get(key)
        if other is not None:
            return f"{shown(path)}: would be written twice in one run (also as {shown(other.path)})"
        source = self.inputs.get(key)
        if source is not None and not (source.kind == kind and source.read_whole and source.format == fmt):
            what = kind if source.kind != kind or source.format == fmt else f"{kind} as {fmt}"
            return f"{shown(path)}: is the input {shown(source.path)}; writing the {what} there would destroy it"
        self.outputs[key] = Claim(path, kind, format=fmt)
        if reaches_stdout(path):
            status_to_stderr()
        return None

    def write_all(self, paths: Iterable[Tuple[PathLike, str]], fmt: Optional[str] = None) -> None:
        """Claim every output; Collision at the first that is not free."""
        for path, kind in paths:
            refusal = self.write(path, kind, fmt)
            if refusal is not None:
                raise Collision(refusal)
