"""The ``oxa`` commands, one module each: ``add(subparsers)`` registers the
command's parser beside its handler ``run(args) -> exit status``. A new
command is a new module listed here."""
from __future__ import annotations

from types import ModuleType
from typing import Tuple

from duziv_tools.commands import batch, import_, info, palette, preview, recolor, render

COMMANDS: Tuple[ModuleType, ...] = (info, render, import_, palette, recolor, batch, preview)
