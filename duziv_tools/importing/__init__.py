"""Frames back into an animation: one input read under the caps
(``reading``), which reader an input takes (``sources``), and the import
itself (``plan``)."""
