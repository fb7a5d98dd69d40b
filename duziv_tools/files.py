"""Moved to ``duziv_tools.disk.writing``; this documented path keeps working."""
from duziv_tools.disk.writing import *  # noqa: F401,F403
