"""The notes an import keeps: what its sources said that the file cannot
hold (durations, names, the canvas, the loop, frame tags)."""
from __future__ import annotations

from typing import Dict, List, Optional, Sequence, Tuple

from duziv_tools.importing.reading import Source
from duziv_tools.loading.notes import Notes


def from_sources(
    sources: Sequence[Source], frames: int, offsets: Sequence[Tuple[int, int]] = ()
) -> Tuple[Notes, List[str]]:
    """What the import's sources said, for its ``frames`` stored frames (in
    the sources' order), and lines saying what could not be kept."""
    said: List[str] = []
    notes = Notes()
    every = [f for s in sources for f in s.frames]
    if len(every) != frames:
        return notes, said
    if any(f.duration is not None for f in every):
        notes.durations_ms = [f.duration if f.duration is not None and f.duration > 0 else None for f in every]
    if any(f.name is not None for f in every):
        seen: Dict[str, int] = {}
        names: List[Optional[str]] = []
        for f in every:
            if f.name is not None and f.name in seen:
                said.append(f"name {f.name!r} is given twice; the second is dropped")
                names.append(None)
                continue
            if f.name is not None:
                seen[f.name] = 1
            names.append(f.name)
        notes.names = names
    canvases = {s.canvas for s in sources if s.canvas is not None}
    if len(canvases) == 1 and all(s.canvas is not None for s in sources):
        if len(set(offsets)) <= 1:
            notes.canvas = canvases.pop()
            if offsets:
                # Frames placed whole at X,Y: the canvas's corner is stored there.
                notes.origin = (-offsets[0][0], -offsets[0][1])
        else:
            said.append("the frames are placed at different --offset values; the source canvas is not kept")
    elif len(canvases) > 1:
        said.append("the inputs' canvases differ; none is kept")
    loops = {getattr(s, "loop", None) for s in sources} - {None}
    if len(loops) == 1:
        notes.loop = loops.pop()
    first = 0
    for s in sources:
        notes.tags += [(name, first + a, first + b) for name, a, b in s.tags]
        first += len(s.frames)
    return notes, said
