"""What an animation holds (``oxa info``), as a JSON-ready dict or as text."""
from __future__ import annotations

from typing import Any, Dict, List

import duziv

from duziv_tools.animation import find_palette, render_problems, stored_location


def info(path: str, oxa: duziv.OxaF, palette: str = "", rows: bool = False) -> Dict[str, Any]:
    """Everything ``oxa info`` reports about one loaded file."""
    data = oxa.data()
    location = stored_location(data)
    source = find_palette(path, location, palette)
    frames: List[Dict[str, Any]] = []
    for index, frame in enumerate(data.frames):
        pixel_sets = frame.pixel_sets
        entry: Dict[str, Any] = {
            "index": index,
            "width": frame.width,
            "height": frame.height,
            "x_offset": frame.x_offset,
            "y_offset": frame.y_offset,
            "shadow": bool(frame.is_shadow),
            "background": bool(data.has_background) and index == 0,
            "frame_size": frame.frame_size,
            "rows": len(pixel_sets),
            "runs": sum(len(row.blocks) for row in pixel_sets),
        }
        if rows:
            entry["row_runs"] = [
                [[run.offset, run.color_count, run.colors] for run in row.blocks] for row in pixel_sets
            ]
        frames.append(entry)
    return {
        "path": path,
        "frame_count": data.info.frame_count,
        "has_background": bool(data.has_background),
        "speed": data.info.speed,
        "palette": {
            "location": location,
            "location_size": data.palette.location_size(),
            "override": palette or None,
            "path": source.path,
            "tried": source.tried,
            "stored_colors": source.stored_colors,
            "colors": len(data.palette.colors()),
            "problem": source.problem,
        },
        "frames": frames,
        "problems": render_problems(data),
    }


def info_lines(report: Dict[str, Any], rows: bool = False) -> list[str]:
    """``info`` as text: the file, then indented facts."""
    pal = report["palette"]
    lines = [f"{report['path']}:"]
    count = report["frame_count"]
    lines.append(
        f"  {count} frame{'' if count == 1 else 's'}"
        + (", the first is the background frame" if report["has_background"] else ", no background frame")
        + f"; speed {report['speed']}"
    )
    where = f"--palette {pal['override']}" if pal["override"] else f"location {pal['location']!r}"
    lines.append(f"  palette: {where} (field of {pal['location_size']} bytes)")
    if pal["problem"] is None:
        lines.append(f"    found {pal['path']}: {pal['stored_colors']} colours ({pal['colors']} after filling)")
    elif pal["path"] is not None:
        lines.append(f"    {pal['path']}: {pal['problem']}; {pal['colors']} colours in use")
    else:
        lines.append(f"    {pal['problem']}; {pal['colors']} colours in use")
    for f in report["frames"]:
        kind = "background" if f["background"] else "shadow" if f["shadow"] else "frame"
        lines.append(
            f"  {f['index']:>3} {kind:<10} {f['width']}x{f['height']} at ({f['x_offset']}, {f['y_offset']}), "
            f"{f['rows']} rows, {f['runs']} runs, size field {f['frame_size']}"
        )
        for y, row in enumerate(f.get("row_runs", []) if rows else []):
            parts = [f"+{o}×{n}" + (" shadow" if f["shadow"] else f" {c}") for o, n, c in row]
            lines.append(f"      row {y}: " + "  ".join(parts))
    problems = report["problems"]
    lines.append("  render problems: " + ("none" if not problems else f"{len(problems)}"))
    lines.extend(f"    {p}" for p in problems)
    return lines
