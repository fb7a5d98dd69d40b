"""Moved to ``duziv_tools.foreign.palettes``; this documented path keeps working."""
from duziv_tools.foreign.palettes import *  # noqa: F401,F403
