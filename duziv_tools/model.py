"""Moved to ``duziv_tools.loading.load``; this documented path keeps working."""
from duziv_tools.loading.load import *  # noqa: F401,F403
