"""Moved to ``duziv_tools.loading.structure``; this documented path keeps working."""
from duziv_tools.loading.structure import *  # noqa: F401,F403
