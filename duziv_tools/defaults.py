"""The named defaults every room shares, each spelled once: what a command
uses when its command line says nothing."""
from __future__ import annotations

DEFAULT_MS = 100  # a frame's duration when nothing says otherwise
SHADOW_ALPHA = 128  # how opaque shadow frames are drawn on a scene when nothing says otherwise
# The most pixels a scene, a frame or an imported image may have unless the
# command line says otherwise: everything is held whole while it is drawn.
MAX_PIXELS = 64_000_000
ALPHA_THRESHOLD = 128  # GIF: alpha at or above this is opaque unless the command line says otherwise
