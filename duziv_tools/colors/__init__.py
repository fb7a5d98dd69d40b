"""Colours: palettes built from pictures, pixels matched to a palette, recolouring."""
