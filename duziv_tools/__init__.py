"""The `oxa` command line and the helpers behind it, built on the duziv
module and on ``_duziv_tools``, the library's private door, which reads,
paints, encodes and writes every animation file for them.

The package by job (each module imports what it needs; ``encode`` needs
nothing but the standard library, the picture modules Pillow and numpy, the
``cli`` extra):

- the command line: ``cli`` (``oxa`` itself), ``commands/`` (one module per
  command, its parser beside its handler), ``budget`` (``--max-memory``)
- the model of a load: ``model`` (what one load found, through the door),
  ``notes`` (what the source said beside the file), ``structure``
  (what ``oxa info`` prints), ``animation`` (``Animation``: numpy arrays and
  Pillow images; also ``duziv_tools.Animation``)
- pictures in: ``sources`` (stills, animated pictures, JSON atlases),
  ``atlases`` (the other atlas dialects), ``grids`` (grid sheets),
  ``imports`` (frames back into an animation)
- pictures out: ``formats`` (the registry of output formats and the named
  defaults), ``render`` (PNG, GIF, APNG, WebP, sheets), ``gif`` (small
  GIFs), ``indexed`` (palette PNGs), ``packing`` (sheet layouts),
  ``preview`` and ``gallery`` (HTML players)
- palettes and colours: ``palettes`` (palettes from pictures, other
  programs' formats), ``recolor``
- files: ``files`` (every write whole or absent, inputs never overwritten)
- whole folders: ``batch``
- ``encode``: a writer of animation and palette files in pure Python, the
  independent one the library's encoder is checked against
- ``pillow``: the Pillow plugin; importing it lets ``PIL.Image.open`` read
  animation files and ``save`` write them
"""
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from duziv_tools.loading.animation import Animation, AnimationFrame

__all__ = ["Animation", "AnimationFrame"]


def __getattr__(name: str) -> Any:
    # Imported on first use, so ``duziv_tools.encode`` stays free of the module.
    if name in __all__:
        from duziv_tools.loading import animation

        return getattr(animation, name)
    raise AttributeError(f"module 'duziv_tools' has no attribute {name!r}")
