"""Moved to ``duziv_tools.foreign.palettes``; this documented path keeps working."""
from duziv_tools.foreign.palettes import *  # noqa: F401,F403
from duziv_tools.foreign.palette_file import MAX_COLORS as MAX_COLORS, Color as Color  # noqa: F401
from duziv_tools.foreign.palette_file import PaletteError as PaletteError, PaletteFile as PaletteFile  # noqa: F401
