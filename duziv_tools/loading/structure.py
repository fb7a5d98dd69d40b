"""What an animation holds (``oxa info``), as a JSON-ready dict or as text."""
from __future__ import annotations

from typing import Any, Dict, List

from duziv_tools.disk.paths import shown
from duziv_tools.loading.load import Load
from duziv_tools.defaults import DEFAULT_MS
from duziv_tools.loading.notes import path_for


def info(load: Load, rows: bool = False) -> Dict[str, Any]:
    """Everything ``oxa info`` reports about one load."""
    pal = load.palette
    frames: List[Dict[str, Any]] = []
    for frame in load.frames:
        stored = load.rows(frame.index)
        entry: Dict[str, Any] = {
            "index": frame.index,
            "kind": frame.kind,
            "width": frame.width,
            "height": frame.height,
            "x_offset": frame.x_offset,
            "y_offset": frame.y_offset,
            "shadow": frame.kind == "shadow",
            "background": frame.kind == "background",
            "frame_size": frame.frame_size,
            "rows": len(stored),
            "runs": sum(len(row) for row in stored),
        }
        if rows:
            entry["row_runs"] = [[[offset, count, list(colors)] for offset, count, colors in row] for row in stored]
        frames.append(entry)
    return {
        "path": load.path,
        "frame_count": load.frame_count,
        "has_background": load.has_background,
        "speed": load.speed,
        "palette": {
            "location": pal.location,
            "location_size": pal.location_size,
            "override": pal.override,
            "path": pal.path,
            "tried": list(pal.tried),
            "stored_colors": pal.stored_colors,
            "colors": pal.colors,
            "problem": pal.problem,
        },
        "box": None if load.box is None else dict(zip(("left", "top", "right", "bottom"), load.box)),
        "notes": notes_info(load),
        "frames": frames,
        # A file cut short renders without a word from the module; say it here.
        "problems": ([] if load.truncation is None else [str(load.truncation)]) + list(load.problems),
        "truncated": None if load.truncation is None else str(load.truncation),
    }


def notes_info(load: Load) -> Dict[str, Any]:
    """What the notes beside the file give, and so where a render's canvas
    and timing come from."""
    notes = load.notes
    out: Dict[str, Any] = {"path": path_for(load.path), "found": notes is not None, "problem": load.notes_problem}
    if notes is not None:
        out.update({k: v for k, v in notes.as_json().items() if k not in ("oxa-notes", "sha256")})
    if notes is not None and notes.durations_ms is not None:
        out["timing"] = "notes"  # each frame's own duration
    else:
        out["timing"] = "one"  # --ms, else speed x --ms-per-speed, else DEFAULT_MS
        out["default_ms"] = DEFAULT_MS
    return out


def _notes_lines(notes: Dict[str, Any]) -> List[str]:
    if notes["problem"] is not None:
        lines = [f"  {shown(notes['problem'])}"]
    elif not notes["found"]:
        lines = ["  notes: none"]
    else:
        facts = []
        if "canvas" in notes:
            c, o = notes["canvas"], notes["origin"]
            facts.append(f"canvas {c['w']}x{c['h']}, offsets (0, 0) at ({o['x']}, {o['y']}) on it")
        if "names" in notes:
            facts.append(f"{sum(n is not None for n in notes['names'])} names")
        if "loop" in notes:
            facts.append("loops for ever" if notes["loop"] == 0 else f"plays {notes['loop']} times")
        if notes.get("tags"):
            facts.append("tags " + ", ".join(f"{shown(t['name'])} {t['from']}-{t['to']}" for t in notes["tags"]))
        lines = [f"  notes: {shown(notes['path'])}" + (": " + "; ".join(facts) if facts else "")]
    if notes["timing"] == "notes":
        shown_ms = ", ".join("-" if d is None else str(d) for d in notes["durations_ms"])
        lines.append(f"  timing: each frame's duration from the notes, ms: {shown_ms} (render --ms overrides)")
    else:
        lines.append(
            f"  timing: one duration for every frame: render --ms, or speed x --ms-per-speed, else {notes['default_ms']} ms"
        )
    return lines


def info_lines(report: Dict[str, Any], rows: bool = False) -> List[str]:
    """``info`` as text: the file, then indented facts; every name and stored
    text escaped, so nothing in a file can steer the terminal."""
    pal = report["palette"]
    lines = [f"{shown(report['path'])}:"]
    count = report["frame_count"]
    lines.append(
        f"  {count} frame{'' if count == 1 else 's'}"
        + (", the first is the background frame" if report["has_background"] else ", no background frame")
        + f"; speed {report['speed']}"
    )
    where = f"--palette {shown(pal['override'])}" if pal["override"] else f"location '{shown(pal['location'])}'"
    lines.append(f"  palette: {where} (field of {pal['location_size']} bytes)")
    if pal["problem"] is None:
        lines.append(f"    found {shown(pal['path'])}: {pal['stored_colors']} colours ({pal['colors']} after filling)")
    elif pal["path"] is not None:
        lines.append(f"    {shown(pal['path'])}: {shown(pal['problem'])}; {pal['colors']} colours in use")
    else:
        lines.append(f"    {shown(pal['problem'])}; {pal['colors']} colours in use")
    box = report["box"]
    notes = report["notes"]
    if "canvas" in notes:
        c, o = notes["canvas"], notes["origin"]
        lines.append(
            f"  canvas: {c['w']}x{c['h']} from the notes, at ({-o['x']}, {-o['y']}) in the frames' offsets "
            "(render --canvas-size overrides)"
        )
    if box is None:
        lines.append("  box: none (no frame has pixels)")
    else:
        width, height = box["right"] - box["left"], box["bottom"] - box["top"]
        lines.append(
            f"  box: {width}x{height} at ({box['left']}, {box['top']}), around every frame "
            f"(render --canvas-size {box['right']}x{box['bottom']} holds them all from (0, 0))"
            if box["left"] >= 0 and box["top"] >= 0 and "canvas" not in notes else
            f"  box: {width}x{height} at ({box['left']}, {box['top']}), around every frame"
        )
    lines.extend(_notes_lines(notes))
    for f in report["frames"]:
        lines.append(
            f"  {f['index']:>3} {f['kind']:<10} {f['width']}x{f['height']} at ({f['x_offset']}, {f['y_offset']}), "
            f"{f['rows']} rows, {f['runs']} runs, size field {f['frame_size']}"
        )
        for y, row in enumerate(f.get("row_runs", []) if rows else []):
            parts = [f"+{o}×{n}" + (" shadow" if f["shadow"] else f" {c}") for o, n, c in row]
            lines.append(f"      row {y}: " + "  ".join(parts))
    problems = report["problems"]
    lines.append("  render problems: " + ("none" if not problems else f"{len(problems)}"))
    lines.extend(f"    {shown(p)}" for p in problems)
    return lines
