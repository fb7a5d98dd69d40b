"""Moved to ``duziv_tools.pictures.registry``; this documented path keeps working."""
from duziv_tools.pictures.registry import *  # noqa: F401,F403
