"""Moved to ``duziv_tools.pictures.registry``; this documented path keeps working."""
from duziv_tools.pictures.registry import *  # noqa: F401,F403
from duziv_tools.defaults import ALPHA_THRESHOLD as ALPHA_THRESHOLD, DEFAULT_MS as DEFAULT_MS  # noqa: F401
from duziv_tools.defaults import MAX_PIXELS as MAX_PIXELS, SHADOW_ALPHA as SHADOW_ALPHA  # noqa: F401
