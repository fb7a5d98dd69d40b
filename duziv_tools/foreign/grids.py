"""Sheets laid out as a grid of equal cells (``oxa import --grid``): no
atlas, only the cell size, the sheet's margin and the spacing between cells.
Needs numpy.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional, Tuple

from duziv_tools.failure import Failure
from duziv_tools.importing.sources import read_image
from duziv_tools.importing.reading import Source, SourceFrame, charge_decode
from duziv_tools.foreign.atlases import PICTURE, input_kind


@dataclass(frozen=True)
class Grid:
    width: int  # a cell's
    height: int
    margin: int = 0  # clear pixels on every edge of the sheet
    spacing: int = 0  # between neighbouring cells, on both axes
    count: Optional[int] = None  # stop after this many cells

    def cells(self, sheet_w: int, sheet_h: int) -> List[Tuple[int, int]]:
        """The top-left corner of every whole cell, row by row; cells that
        reach into the margin at the right or bottom are not cells."""
        def fits(size: int, cell: int) -> int:
            return max(0, (size - 2 * self.margin + self.spacing) // (cell + self.spacing))

        columns, rows = fits(sheet_w, self.width), fits(sheet_h, self.height)
        corners = [
            (self.margin + c * (self.width + self.spacing), self.margin + r * (self.height + self.spacing))
            for r in range(rows) for c in range(columns)
        ]
        return corners if self.count is None else corners[: self.count]


def read_grid(path: str, grid: Grid) -> Source:
    """The cells of one picture as frames, each cropped as imports crop
    (offsets counted from its cell's corner). Empty cells after the last
    one with pixels are left out; earlier ones are empty frames."""
    if input_kind(path) != PICTURE:
        raise Failure("an atlas, not a picture; --grid cuts one picture into cells", path)
    source = read_image(path)
    if len(source.frames) != 1:
        raise Failure(f"holds {len(source.frames)} frames; --grid cuts one picture into cells", path)
    sheet = source.frames[0].rgba
    height, width = sheet.shape[:2]
    corners = grid.cells(width, height)
    if not corners:
        raise Failure(
            f"the {width}x{height} picture holds no whole {grid.width}x{grid.height} cell "
            f"(margin {grid.margin}, spacing {grid.spacing})", path,
        )
    cells = [sheet[y : y + grid.height, x : x + grid.width] for x, y in corners]
    filled = [n for n, cell in enumerate(cells) if cell[..., 3].any()]
    cells = cells[: filled[-1] + 1] if filled else []
    # Each cell is copied out so that the sheet can be let go.
    charge_decode(len(cells) * grid.width * grid.height)
    frames = [SourceFrame(cell.copy()) for cell in cells]
    return Source(path, frames, canvas=(grid.width, grid.height))
