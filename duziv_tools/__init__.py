"""The `oxa` command line and the helpers behind it, built on the duziv module.

Submodules (each imports what it needs; ``encode`` needs nothing but the
standard library, the rendering ones need Pillow and numpy, the ``cli`` extra):

- ``encode``: a pure-Python writer of animation and palette files
- ``animation``: loading with a reason when nothing loads, and palette lookup
- ``structure``: what ``oxa info`` prints
- ``render``: frames and scenes to PNG, GIF, APNG, WebP and sprite sheets
- ``imports``: RGBA images back into an animation
- ``recolor``: new colours, swapped indices, turned hues
- ``batch``: whole folders in parallel processes
- ``preview``: a self-contained HTML player
- ``cli``: the ``oxa`` command itself
- ``animation``: ``Animation``, an animation as numpy arrays and Pillow
  images (also ``duziv_tools.Animation``)
- ``pillow``: the Pillow plugin; importing it lets ``PIL.Image.open`` read
  animation files and ``save`` write them
"""
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from duziv_tools.animation import Animation, AnimationFrame

__all__ = ["Animation", "AnimationFrame"]


def __getattr__(name: str) -> Any:
    # Imported on first use, so ``duziv_tools.encode`` stays free of the module.
    if name in __all__:
        from duziv_tools import animation

        return getattr(animation, name)
    raise AttributeError(f"module 'duziv_tools' has no attribute {name!r}")
