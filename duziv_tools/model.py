"""Moved to ``duziv_tools.loading.load``; this documented path keeps working."""
from duziv_tools.loading.load import *  # noqa: F401,F403
from duziv_tools.disk.reading import read_regular as read_regular  # noqa: F401
from duziv_tools.failure import Failure as Failure  # noqa: F401
