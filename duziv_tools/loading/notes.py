"""What an animation's source said that the file format cannot hold, kept in
a JSON file beside it: ``walk.oxa`` -> ``walk.oxa.json``.

The notes name the animation's bytes by their sha256: notes left beside a
file that was since replaced by a tool that does not know them describe
other frames, so they are ignored, and the reason kept. Needs only the
standard library.
"""
from __future__ import annotations

import hashlib
import json
import os
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

from duziv_tools.disk.paths import PathLike, reaches_stdout
from duziv_tools.disk.reading import parse_json, read_regular
from duziv_tools.disk.writing import write_bytes
from duziv_tools.failure import Failure

VERSION = 1
KEY = "oxa-notes"
SUFFIX = ".json"

@dataclass
class Notes:
    """One stored frame's entry per list; None where the source said nothing."""

    sha256: str = ""
    durations_ms: Optional[List[Optional[int]]] = None
    names: Optional[List[Optional[str]]] = None
    canvas: Optional[Tuple[int, int]] = None  # (w, h)
    origin: Tuple[int, int] = (0, 0)  # where the stored offsets' (0, 0) lies on the canvas
    loop: Optional[int] = None  # 0: for ever
    tags: List[Tuple[str, int, int]] = field(default_factory=list)  # (name, first, last) stored frames

    @property
    def said(self) -> bool:
        """True when the source said anything worth keeping."""
        return (
            self.durations_ms is not None or self.names is not None or self.canvas is not None
            or self.loop is not None or bool(self.tags)
        )

    def box(self) -> Optional[Tuple[int, int, int, int]]:
        """The canvas as (left, top, right, bottom) in the stored offsets' coordinates."""
        if self.canvas is None:
            return None
        left, top = -self.origin[0], -self.origin[1]
        return (left, top, left + self.canvas[0], top + self.canvas[1])

    def duration(self, index: int) -> Optional[int]:
        if self.durations_ms is None or not 0 <= index < len(self.durations_ms):
            return None
        return self.durations_ms[index]

    def name(self, index: int) -> Optional[str]:
        if self.names is None or not 0 <= index < len(self.names):
            return None
        return self.names[index]

    def as_json(self) -> Dict[str, Any]:
        out: Dict[str, Any] = {KEY: VERSION, "sha256": self.sha256}
        if self.durations_ms is not None:
            out["durations_ms"] = list(self.durations_ms)
        if self.names is not None:
            out["names"] = list(self.names)
        if self.canvas is not None:
            out["canvas"] = {"w": self.canvas[0], "h": self.canvas[1]}
            out["origin"] = {"x": self.origin[0], "y": self.origin[1]}
        if self.loop is not None:
            out["loop"] = self.loop
        if self.tags:
            out["tags"] = [{"name": n, "from": a, "to": b} for n, a, b in self.tags]
        return out

    def encoded(self, data: bytes) -> bytes:
        """The notes for an animation of bytes ``data``, as written."""
        self.sha256 = hashlib.sha256(data).hexdigest()
        return (json.dumps(self.as_json(), indent=1, ensure_ascii=False) + "\n").encode("utf-8")


def path_for(animation: PathLike) -> str:
    """The notes' name beside ``animation``."""
    return os.fsdecode(animation) + SUFFIX


def _whole(value: Any, low: int, high: int) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and low <= value <= high


def parse(raw: bytes, frames: int, digest: Optional[str] = None) -> Notes:
    """Notes from their bytes, for an animation of ``frames`` stored frames
    (and with ``digest``, of bytes with that sha256); ValueError with the
    reason for anything that does not read as notes for it."""
    doc = parse_json(raw)
    if not isinstance(doc, dict) or doc.get(KEY) != VERSION:
        raise ValueError(f'not notes: expected a JSON object with "{KEY}": {VERSION}')
    written = doc.get("sha256")
    if not isinstance(written, str):
        raise ValueError("no sha256")
    if digest is not None and written.lower() != digest:
        # Checked first: the rest describes other frames, whatever it holds.
        raise ValueError("written for other bytes than these (sha256 differs)")
    notes = Notes(sha256=written)
    durations = doc.get("durations_ms")
    if durations is not None:
        if not isinstance(durations, list) or len(durations) != frames:
            raise ValueError(f"durations_ms is not a list of {frames} durations, one per frame")
        if not all(d is None or _whole(d, 1, 0xFFFFFFFF) for d in durations):
            raise ValueError("durations_ms holds something that is not a whole number of milliseconds above 0")
        notes.durations_ms = durations
    names = doc.get("names")
    if names is not None:
        if not isinstance(names, list) or len(names) != frames or not all(n is None or isinstance(n, str) for n in names):
            raise ValueError(f"names is not a list of {frames} names, one per frame")
        notes.names = names
    canvas = doc.get("canvas")
    if canvas is not None:
        if not isinstance(canvas, dict) or not all(_whole(canvas.get(k), 1, 65535) for k in "wh"):
            raise ValueError("canvas is not {w, h} of 1 to 65535 pixels each")
        notes.canvas = (canvas["w"], canvas["h"])
        origin = doc.get("origin", {"x": 0, "y": 0})
        if not isinstance(origin, dict) or not all(_whole(origin.get(k), -0x10000, 0x10000) for k in "xy"):
            raise ValueError("origin is not {x, y}")
        notes.origin = (origin["x"], origin["y"])
    loop = doc.get("loop")
    if loop is not None:
        if not _whole(loop, 0, 0xFFFF):
            raise ValueError("loop is not a count of 0 to 65535")
        notes.loop = loop
    tags = doc.get("tags", [])
    if not isinstance(tags, list):
        raise ValueError("tags is not a list")
    for tag in tags:
        if not (isinstance(tag, dict) and isinstance(tag.get("name"), str)
                and _whole(tag.get("from"), 0, frames - 1) and _whole(tag.get("to"), tag.get("from", 0), frames - 1)):
            raise ValueError(f"a tag is not {{name, from, to}} within frames 0..{frames - 1}")
        notes.tags.append((tag["name"], tag["from"], tag["to"]))
    return notes


def read(animation: PathLike, digest: str, frames: int) -> Tuple[Optional[Notes], Optional[str]]:
    """The notes beside ``animation`` whose bytes have sha256 ``digest``:
    (notes, None), or (None, why they are ignored), or (None, None) when
    there are none."""
    path = path_for(animation)
    if not os.path.lexists(path):
        return None, None
    try:
        raw, _ = read_regular(path)
    except Failure as e:
        return None, f"notes {path}: {e}; ignored"
    try:
        return parse(raw, frames, digest), None
    except ValueError as e:
        return None, f"notes {path}: {e}; ignored"


def carried(notes: Optional[Notes], frames: int) -> Optional[Notes]:
    """Notes to carry to an animation of ``frames`` stored frames: the
    per-frame lists and tags only while they still fit the frames."""
    if notes is None:
        return None
    durations, names = notes.durations_ms, notes.names
    kept = Notes(
        durations_ms=list(durations) if durations is not None and len(durations) == frames else None,
        names=list(names) if names is not None and len(names) == frames else None,
        canvas=notes.canvas, origin=notes.origin, loop=notes.loop,
        tags=[t for t in notes.tags if t[2] < frames],
    )
    return kept if kept.said else None


def write(animation: PathLike, notes: Notes, data: bytes) -> str:
    """Write the notes for ``animation`` of bytes ``data``, whole or absent;
    returns their path."""
    path = path_for(animation)
    write_bytes(path, notes.encoded(data))
    return path


def carry(notes: Optional[Notes], frames: int, animation: PathLike) -> Optional[str]:
    """After ``animation`` (of ``frames`` stored frames) was written: the
    notes that still fit it written beside it with its new hash; returns
    their path, or None when there are none to carry or it is a stream."""
    kept = carried(notes, frames)
    if kept is None or reaches_stdout(animation):
        return None
    data, _ = read_regular(animation)
    return write(animation, kept, data)
