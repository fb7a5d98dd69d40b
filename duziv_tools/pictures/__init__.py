"""Pictures out: the registry of output formats, the renderers, sheet layouts
and the HTML players."""
