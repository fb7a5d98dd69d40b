"""Moved to ``duziv_tools.loading.animation``; this documented path keeps working."""
from duziv_tools.loading.animation import *  # noqa: F401,F403
