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
"""
