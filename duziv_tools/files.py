"""Moved to ``duziv_tools.disk`` (``writing``, ``paths``, ``claims``,
``status``, ``signals``); this documented path keeps working."""
from duziv_tools.disk.claims import *  # noqa: F401,F403
from duziv_tools.disk.paths import *  # noqa: F401,F403
from duziv_tools.disk.signals import *  # noqa: F401,F403
from duziv_tools.disk.status import *  # noqa: F401,F403
from duziv_tools.disk.writing import *  # noqa: F401,F403
