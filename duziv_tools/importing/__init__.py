"""Frames back into an animation: where they come from (``sources``) and
the import itself (``plan``)."""
