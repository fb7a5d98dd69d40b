"""Moved to ``duziv_tools.colors.recolor``; this documented path keeps working."""
from duziv_tools.colors.recolor import *  # noqa: F401,F403
