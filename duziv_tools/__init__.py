"""The `oxa` command line and the helpers behind it, built on the duziv
module and on ``_duziv_tools``, the library's private door, which reads,
paints, encodes and writes every animation file for them.

The package by job, a folder a room (each module imports what it needs;
``encode`` needs nothing but the standard library, the picture modules
Pillow and numpy, the ``cli`` extra):

- the command line: ``cli`` (``oxa`` itself), ``commands/`` (one module per
  command, its parser beside its handler), ``batch`` (whole folders, in
  worker processes)
- ``loading/``, the model of a load through the door: ``load`` (what one
  load found), ``notes`` (what the source said beside the file),
  ``structure`` (what ``oxa info`` prints), ``budget`` (``--max-memory``),
  ``animation`` (``Animation``: numpy arrays and Pillow images; also
  ``duziv_tools.Animation``)
- ``importing/``, frames back into an animation: ``reading`` (one input
  read under ``--max-pixels``, the ``Source`` it gives), ``sources`` (which
  reader an input takes), ``source_notes`` (what the sources said, kept as
  notes), ``plan`` (the import itself)
- ``foreign/``, other programs' formats, reader and writer side by side:
  ``png`` (PNG and APNG read as frames), ``gif`` (small GIFs), ``palettes``
  (palette files: which format, read, write) over ``palette_file`` and one
  module a format (``pal``, ``gpl``, ``jasc``, ``act``, ``hex_list``,
  ``png_swatch``), ``json_atlas`` (this project's and the hash and array
  atlases), ``keyed_atlas`` (JSON keyed by picture), ``text_atlas``,
  ``xml_atlas``, ``atlas_sprites`` (what they share), ``atlases`` (which kind
  an input is), ``grids`` (grid sheets)
- ``colors/``: ``quantise`` (a palette from pictures), ``matching`` (pixels to
  a palette, dithering), ``source_palette`` (a source's own palette order),
  ``recolor``
- ``pictures/``, pictures out: ``registry`` (the output formats),
  ``canvas`` (the frames picked, the scene's box),
  ``render`` (PNG, GIF, APNG, WebP, sheets), ``indexed`` (palette PNGs),
  ``packing`` (sheet layouts), ``preview`` and ``gallery`` (HTML players)
- ``disk/``, files: ``writing`` (every write whole or absent), ``reading``
  (a regular file, a JSON document), ``paths`` (paths shown and handed
  over), ``claims`` (no output on an input), ``status`` (status lines),
  ``signals`` (SIGTERM and Ctrl-C)
- ``defaults``: the named defaults every room shares (durations, shadow
  alpha, the pixel cap, the GIF alpha threshold)
- ``failure``: ``Failure``, the one error every room raises for an input,
  and what Pillow raises for a picture it cannot read
- ``encode``: a writer of animation and palette files in pure Python, the
  independent one the library's encoder is checked against
- ``pillow``: the Pillow plugin; importing it lets ``PIL.Image.open`` read
  animation files and ``save`` write them
- ``model``, ``animation``, ``structure``, ``formats``, ``render``,
  ``recolor``, ``palettes``, ``files``: the documented paths of modules that
  moved into rooms, kept as they were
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
