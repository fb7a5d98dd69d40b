"""Files: every write whole or absent, who may be written, status lines."""
