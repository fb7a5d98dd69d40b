"""Moved to ``duziv_tools.pictures.render``; this documented path keeps working."""
from duziv_tools.pictures.render import *  # noqa: F401,F403
from duziv_tools.pictures.render import write_gif as write_gif, write_pngs as write_pngs  # noqa: F401  (named in the examples)
